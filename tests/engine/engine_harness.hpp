#pragma once
// What the engine tests share: the simulator as a process, the tablets' side of the web-control server, the
// outputs' side, and one engine start as the host makes it. The including test defines LIVESIM_EXECUTABLE.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_queue.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "eventually.hpp"
#include "isolated_settings_test.hpp"
#include "livesim_harness.hpp"
#include "outputs/output_manager.hpp"
#include "outputs/web_control_output.hpp"

namespace gigrail::engine {

using nlohmann::json;

// Every event the engine queues, kept in order; lets a test wait for one.
class EventRecorder {
 public:
  explicit EventRecorder(EventQueue& queue) : _queue(queue), _thread([this] { _drain(); }) {}
  ~EventRecorder() {
    _stop = true;
    _thread.join();
  }

  bool wait_for(const std::function<bool(const Event&)>& match, double timeout_s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
      return std::any_of(_events.begin(), _events.end(), match);
    });
  }
  bool wait_for_log(const std::string& prefix, double timeout_s) {
    return wait_for([&](const Event& e) { return is_log_starting(e, prefix); }, timeout_s);
  }
  int count_logs(const std::string& prefix) {
    std::lock_guard lock(_mutex);
    return static_cast<int>(std::count_if(_events.begin(), _events.end(),
                                          [&](const Event& e) { return is_log_starting(e, prefix); }));
  }
  std::vector<json> payloads(const std::string& kind) {
    std::lock_guard lock(_mutex);
    std::vector<json> found;
    for (const auto& e : _events)
      if (e.kind == kind) found.push_back(e.payload);
    return found;
  }
  std::string journal() {
    std::lock_guard lock(_mutex);
    std::string text;
    for (const auto& e : _events) text += e.kind + ": " + e.payload.dump() + "\n";
    return text;
  }
  static bool is_log_starting(const Event& e, const std::string& prefix) {
    return e.kind == "log" && e.payload.is_string() && e.payload.get<std::string>().starts_with(prefix);
  }

 private:
  void _drain() {
    while (!_stop) {
      auto event = _queue.wait_pop(std::chrono::milliseconds(20));
      if (!event) continue;
      std::lock_guard lock(_mutex);
      _events.push_back(std::move(*event));
      _changed.notify_all();
    }
  }

  EventQueue& _queue;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Event> _events;
  std::thread _thread;
};

// The tablets' side of the web-control server: their setlist order and chain flags, and what they were told.
class FakeTablets : public EngineWebControl, public outputs::ActiveMarkerBoard {
 public:
  explicit FakeTablets(std::vector<std::string> order, std::set<std::string> chained = {})
      : _order(std::move(order)), _chained(std::move(chained)) {}

  bool is_chained(const std::string& song) override {
    if (std::chrono::steady_clock::now() < fail_chain_reads_until.load()) throw std::runtime_error("setlist illisible");
    std::lock_guard lock(_mutex);
    return _chained.contains(song);
  }
  std::optional<std::string> get_next_visible_marker(const std::string& song) override {
    std::lock_guard lock(_mutex);
    auto it = std::find(_order.begin(), _order.end(), song);
    if (it == _order.end() || it + 1 == _order.end()) return std::nullopt;
    return *(it + 1);
  }
  void flash_beat(bool) override { ++beats; }
  void set_ableton_unresponsive(bool flag) override {
    std::lock_guard lock(_mutex);
    _unresponsive_pushes.push_back(flag);
  }
  void set_loop_state(const json&) override {}
  void start_preroll(double beats, std::optional<double>, const std::string& song) override {
    std::lock_guard lock(_mutex);
    _prerolls.push_back({song, beats});
  }
  void set_active_marker(const std::string& name) override {
    std::lock_guard lock(_mutex);
    _active.push_back(name);
  }
  std::optional<std::string> get_previous_visible_marker(const std::string& song) override {
    std::lock_guard lock(_mutex);
    auto it = std::find(_order.begin(), _order.end(), song);
    if (it == _order.end() || it == _order.begin()) return std::nullopt;
    return *(it - 1);
  }
  std::vector<std::string> get_visible_order() override {
    std::lock_guard lock(_mutex);
    return _order;
  }
  void set_tempo(std::optional<double> bpm) override { _record("tempo", bpm ? json(*bpm) : json()); }
  void set_next_marker_info(const std::optional<std::string>& next, std::optional<double> seconds,
                            const std::optional<std::string>& previous) override {
    _record("next_marker_info", {{"next", next ? json(*next) : json()},
                                 {"seconds", seconds ? json(*seconds) : json()},
                                 {"previous", previous ? json(*previous) : json()}});
  }
  void set_metronome_state(std::optional<bool> on) override { _record("metronome", on ? json(*on) : json()); }
  void set_marker_progress(std::optional<double> percent) override {
    _record("progress", percent ? json(*percent) : json());
  }
  void set_music_remaining(std::optional<double> seconds) override {
    _record("music_remaining", seconds ? json(*seconds) : json());
  }
  void set_marker_durations(const json& durations) override { _record("marker_durations", durations); }
  void set_foreign_loop(bool flag) override { _record("foreign_loop", flag); }
  void set_calibration_status(bool active) override { _record("calibration_status", active); }
  // Section cues, matched as the server matches them: by song, section name and start within 0.1 beat.
  void set_section_cue(const std::string& song, const std::string& source, double start, SectionCueTarget target) {
    std::lock_guard lock(_mutex);
    _cues.emplace_back(SectionKey{song, source, start}, std::move(target));
  }
  std::optional<SectionCueTarget> get_section_cue(const std::string& song, const std::string& source,
                                                  double start) override {
    std::lock_guard lock(_mutex);
    const auto cue = _find_cue(song, source, start);
    return cue == _cues.end() ? std::nullopt : std::optional<SectionCueTarget>(cue->second);
  }
  void clear_section_cue(const std::string& song, const std::string& source, double start, bool notify) override {
    std::lock_guard lock(_mutex);
    const auto cue = _find_cue(song, source, start);
    if (cue != _cues.end()) _cues.erase(cue);
    _cleared_cues.push_back({{"song", song}, {"section", source}, {"notify", notify}});
  }
  std::vector<json> cleared_cues() {
    std::lock_guard lock(_mutex);
    return _cleared_cues;
  }
  // The display pushes of one kind ("tempo", "next_marker_info", "foreign_loop"...), in order.
  std::vector<json> pushes(const std::string& kind) {
    std::lock_guard lock(_mutex);
    std::vector<json> found;
    for (const auto& [k, value] : _pushes)
      if (k == kind) found.push_back(value);
    return found;
  }

  std::vector<std::string> active() {
    std::lock_guard lock(_mutex);
    return _active;
  }
  std::vector<std::pair<std::string, double>> prerolls() {
    std::lock_guard lock(_mutex);
    return _prerolls;
  }
  std::vector<bool> unresponsive_pushes() {
    std::lock_guard lock(_mutex);
    return _unresponsive_pushes;
  }
  std::atomic<int> beats{0};
  std::atomic<std::chrono::steady_clock::time_point> fail_chain_reads_until{};

 private:
  std::mutex _mutex;
  std::vector<std::string> _order;
  std::set<std::string> _chained;
  std::vector<std::string> _active;
  std::vector<bool> _unresponsive_pushes;
  std::vector<std::pair<std::string, double>> _prerolls;
  std::vector<std::pair<std::string, json>> _pushes;
  using SectionCues = std::vector<std::pair<SectionKey, SectionCueTarget>>;
  SectionCues _cues;
  std::vector<json> _cleared_cues;

  SectionCues::iterator _find_cue(const std::string& song, const std::string& source, double start) {
    return std::find_if(_cues.begin(), _cues.end(), [&](const auto& cue) {
      const auto& [cue_song, cue_source, cue_start] = cue.first;
      return cue_song == song && cue_source == source && std::fabs(cue_start - start) <= 0.1;
    });
  }

  void _record(const std::string& kind, json value) {
    std::lock_guard lock(_mutex);
    _pushes.emplace_back(kind, std::move(value));
  }
};

// Songs of `beats_per_song` beats at 120 bpm (2 beats a second), then END_LIVE.
json show_set(const std::vector<std::string>& songs, double beats_per_song) {
  json cues = json::array();
  double position = 0.0;
  for (const auto& song : songs) {
    cues.push_back({{"name", song}, {"position", position}});
    position += beats_per_song;
  }
  cues.push_back({{"name", "END_LIVE"}, {"position", position}});
  return {{"tempo", 120}, {"cue_points", cues}, {"clip_trigger_quantization", 4}};
}

// The simulator without the program's OSC peer: the engine's own client takes the reply port (and, when the
// simulator has its MIDI side, the engine's own MIDI ports are the ones it plays the remote script on).
using LiveSim = livesim_test::SimulatedLive;

// Records what the engine dispatched, whether or not a tablet server exists.
class DispatchRecorder : public outputs::OutputTarget {
 public:
  DispatchRecorder() : OutputTarget("enregistreur") {}
  void send_marker(const show::Marker& marker) override {
    std::lock_guard lock(_mutex);
    _names.push_back(marker.name);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(_mutex);
    return _names;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _names;
};

// One engine start as the host makes it.
struct EngineRun {
  explicit EngineRun(FakeTablets* tablets, ltc::LTCPositionSource* timecode = nullptr) {
    outputs.add_target(dispatched);
    if (tablets) outputs.add_target(std::make_shared<outputs::WebControlOutput>(*tablets));
    engine = std::make_unique<EngineThread>(outputs, queue, osc, AUTO_STOP_LEAD_BEATS, tablets, timecode);
    engine->start();
  }
  ~EngineRun() { stop(); }
  void stop() {
    if (!engine) return;
    engine->stop();
    EXPECT_TRUE(engine->wait_until_finished(3.0));
    engine.reset();
  }
  std::string current_song() {
    auto model = engine->marker_engine();
    auto current = model ? model->current_marker() : nullptr;
    return current ? current->name : "";
  }

  EventQueue queue;
  EventRecorder events{queue};
  std::shared_ptr<DispatchRecorder> dispatched = std::make_shared<DispatchRecorder>();
  outputs::OutputManager outputs;
  live::AbletonOSCClient osc;
  std::unique_ptr<EngineThread> engine;
};

using gigrail::testing::eventually;
using EngineTest = gigrail::testing::IsolatedSettingsTest;
using EngineTestWithoutMidi = gigrail::testing::IsolatedSettingsWithoutMidiTest;

// The engine's MIDI ports are open and the simulator's remote script has found them (it looks every 100 ms).
inline bool midi_wired(LiveSim& live) {
  return eventually(
      [&] {
        const json midi = live.control.state()["midi"];
        return midi["input_open"] == true && midi["output_open"] == true;
      },
      5.0);
}

inline bool connected(EngineRun& run, double timeout_s = 8.0) {
  return run.events.wait_for([](const Event& e) { return e.kind == "status" && e.payload == "connected"; }, timeout_s);
}

// With Live stopped at the start, the engine first surveys every song (the playhead visits each one, then goes
// back to the first song through one playback repositioning). A test that watches Live's transport from a
// quiet start waits for that, then looks only at the simulator's events that follow.
inline bool surveyed(EngineRun& run, LiveSim& live, double timeout_s = 15.0) {
  if (!run.events.wait_for_log("Curseur repositionné sur '", timeout_s)) return false;
  live.trace->forget_so_far();
  return true;
}

// Connected with its MIDI stop mode on and wired to the simulator's script, then surveyed.
inline void start_in_midi_mode(EngineRun& run, LiveSim& live) {
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("STOP par MIDI actif.", 2.0)) << run.events.journal();
  ASSERT_TRUE(midi_wired(live));
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
}

}  // namespace gigrail::engine
