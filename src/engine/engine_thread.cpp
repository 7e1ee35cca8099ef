/*
 * Carries one engine run from start to end on its own thread: start-up, passes until the stop flag
 * is set, then the steps that give Live its settings back. Start-up builds the show model, starts
 * the housekeeping thread and activates the first song; if the first marker refresh fails, it
 * releases Live itself and no pass runs. Beat pushes and stop() both wake the engine's waits
 * through one shared signal. The remaining methods keep the active song and trusted position and
 * start helper threads, which the destructor joins.
 */
#include "engine/engine_thread.hpp"

#include <chrono>
#include <exception>

#include "core/crash_hooks.hpp"
#include "core/settings.hpp"
#include "core/wall_clock.hpp"
#include "engine/engine_constants.hpp"
#include "engine/log_format.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

using nlohmann::json;

namespace {

std::optional<double> number_setting(const json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Skips items that are not numbers and keeps the newest ones, taken to be at the end: with `keep`
// 3, [1, 2, 3, 4, 5] becomes [3, 4, 5]. The size test matters because a shorter list would put the
// end of the erased range before its beginning.
std::vector<double> number_list_setting(const json& settings, const char* key, std::size_t keep) {
  std::vector<double> values;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_array()) return values;
  for (const auto& item : *it)
    if (item.is_number()) values.push_back(item.get<double>());
  if (values.size() > keep) values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(keep));
  return values;
}

json markers_payload(const show::MarkerList& markers) {
  // Created as an array so that a set without markers is sent as [] and not as null.
  json list = json::array();
  for (const auto& marker : markers) list.push_back({{"name", marker->name}, {"position_beats", marker->position_beats}});
  return list;
}

}  // namespace

EngineThread::EngineThread(outputs::OutputManager& output_manager, EventQueue& event_queue,
                           live::AbletonOSCClient& osc_client, std::optional<double> auto_stop_lead_beats,
                           EngineWebControl* web_control_server, ltc::LTCPositionSource* ltc_position_source)
    : _output_manager(output_manager),
      _event_queue(event_queue),
      _osc_client(osc_client),
      _web_control_server(web_control_server),
      _ltc_position_source(ltc_position_source),
      _last_osc_success_at(steady_seconds()),
      _last_osc_success_wall(wall_clock_seconds()) {
  if (auto_stop_lead_beats) _auto_stop.emplace(*auto_stop_lead_beats);
  // Set before any beat callback is registered, because the callback reads this pointer without
  // taking the signal's mutex.
  _beat_signal->server = web_control_server;
  const json settings = load_settings();
  _midi_stop_latency_ms = number_setting(settings, "midi_stop_latency_ms");
  _midi_position_latency_samples_ms =
      number_list_setting(settings, "midi_position_latency_samples_ms", LATENCY_SAMPLES_KEPT);
  _midi_position_latency_ms = number_setting(settings, "midi_position_latency_ms");
  _stop_latency_offset_ms = number_setting(settings, "stop_latency_offset_ms").value_or(0.0);
  // Only a JSON boolean true enables it; 1 or "true" leaves it off.
  auto tts = settings.find("tts_enabled");
  _tts_enabled = tts != settings.end() && tts->is_boolean() && tts->get<bool>();
  if (_ltc_position_source && LTC_FALLBACK_SHADOW_ENABLED)
    _ltc_fallback_shadow = std::make_unique<ltc::LTCFallbackShadow>(*_ltc_position_source);
}

// Clears the meter link first, so a meter reply that takes its mutex later finds null. The engine
// thread is joined before the housekeeping thread because start-up creates the latter on the
// engine thread.
EngineThread::~EngineThread() {
  {
    std::lock_guard lock(_meter_link->mutex);
    _meter_link->engine = nullptr;
  }
  stop();
  if (_thread.joinable()) _thread.join();
  if (_housekeeping_thread.joinable()) _housekeeping_thread.join();
  std::vector<std::thread> background;
  {
    // Swaps the list out so that no join happens under this mutex, which a helper needs if it
    // calls `_start_background`.
    std::lock_guard lock(_background_mutex);
    background.swap(_background_threads);
  }
  for (auto& thread : background)
    if (thread.joinable()) thread.join();
}

void EngineThread::start() {
  // The thread stays joinable after its run has ended, so a second call does nothing even then.
  if (_thread.joinable()) return;
  _thread = std::thread([this] {
    run_guarded("EngineThread", [this] { run(); });
    std::lock_guard lock(_finished_mutex);
    _finished = true;
    _finished_changed.notify_all();
  });
}

void EngineThread::stop() {
  _stop_flag = true;
  // Setting the flag under the mutex means a waiter that has just tested its condition cannot miss
  // the wake-up. The signal's stop flag is not cleared here, so later waits return at once.
  std::lock_guard lock(_beat_signal->mutex);
  _beat_signal->stop = true;
  _beat_signal->wake.notify_all();
}

bool EngineThread::wait_until_finished(double timeout_s) {
  // An engine that was never started counts as finished.
  if (!_thread.joinable()) return true;
  std::unique_lock lock(_finished_mutex);
  return _finished_changed.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return _finished; });
}

std::shared_ptr<show::MarkerEngine> EngineThread::marker_engine() const {
  std::lock_guard lock(_engine_mutex);
  return _engine;
}

void EngineThread::run() {
  // A failed start-up has already released Live, so the end steps are skipped and the last status
  // sent remains "error".
  if (!_start_up()) return;
  while (!_stopping()) _run_pass();
  _run_end_steps();
}

bool EngineThread::_start_up() {
  _osc_client.start_listening();
  _wait(STARTUP_SETTLE_S);
  _startup_survey_deadline = steady_seconds() + STARTUP_SURVEY_WINDOW_S;

  // The call stands first so that the MIDI link is set up even when MIDI jumps are disabled by the
  // constant.
  if (_enable_midi_stop_at_startup() && MIDI_JUMP_WHILE_PLAYING_ENABLED) {
    _refresh_jump_mapping();
    _log("🧪 JUMP par MIDI actif pendant la lecture (expérimental) -- comparer au chemin OSC habituel via les logs "
         "[diag-detail][MIDI JUMP].");
  }

  if (_auto_stop) {
    // A quantized STOP or jump would land on the next bar instead of now.
    auto quantization = _osc_client.query(live::QUANTIZATION_GET_ADDRESS, {}, QUANTIZATION_TIMEOUT_S);
    // Without an answer nothing is saved, so quantization is neither changed now nor restored at
    // the end.
    if (quantization && !quantization->empty()) {
      _saved_quantization = quantization->front();
      _osc_client.send(live::QUANTIZATION_SET_ADDRESS, {live::QUANTIZATION_NONE});
      _log("Quantification globale désactivée le temps du show (était : " + osc_value_text(*_saved_quantization) +
           ").");
    }
  }

  _osc_client.send(live::METRONOME_SET_ADDRESS, {1});
  _clear_stale_live_loop_at_startup();

  {
    std::lock_guard lock(_engine_mutex);
    _engine = std::make_shared<show::MarkerEngine>(_osc_client);
  }

  if (_web_control_server) {
    // The callback holds a weak pointer instead of `this`, since it may still be called once the
    // engine is gone; the lock then fails and the beat is dropped.
    std::weak_ptr<BeatSignal> weak_signal = _beat_signal;
    _osc_client.add_callback(std::string(live::BEAT_ADDRESS), [weak_signal](const live::OscArguments& arguments) {
      auto signal = weak_signal.lock();
      if (!signal) return;
      // A first argument of 1 is a downbeat; another value, or no argument, flashes as an ordinary
      // beat.
      const bool downbeat = !arguments.empty() && live::osc_as_integer(arguments.front()) == 1;
      try {
        signal->server->flash_beat(downbeat);
      } catch (...) {
        // A tablet push that fails must not cost the engine its wake-up.
      }
      std::lock_guard lock(signal->mutex);
      signal->beat = true;
      signal->wake.notify_all();
    });
    _osc_client.send(live::BEAT_START_LISTEN_ADDRESS);
  }

  _housekeeping_thread = std::thread([this] { run_guarded("InfosTabletteBackground", [this] { _housekeeping_loop(); }); });

  // Null means the refresh failed. An empty list is a successful connection: the engine goes on
  // with no active song.
  auto markers = _engine->refresh_markers();
  if (!markers) {
    _event_queue.put("status", "error");
    _log("Erreur de connexion : " + _engine->last_error());
    // Nothing else will run: give Live its quantization back and free the reply port for the next start.
    _release_live();
    return false;
  }
  _event_queue.put("markers_updated", markers_payload(*markers));
  _event_queue.put("status", "connected");
  _preload_announcements();

  if (auto countin_track = _engine->countin_track_index()) {
    _osc_client.send(live::TRACK_MUTE_SET_ADDRESS, {*countin_track, 1});
    // Must agree with the mute just sent, because `_force_countin_muted` sends nothing while this
    // flag is true.
    _countin_muted = true;
  }

  if (!markers->empty()) {
    const show::MarkerPtr first = markers->front();
    _set_active_marker(first);
    _mark_trusted_position(first->position_beats);
    _suppress_until_playing = true;
    _dispatch(first);
    // No answer leaves the survey to the loop's later checks: it moves the playhead, so it needs Live stopped.
    if (_query_is_playing(PLAYING_STATE_TIMEOUT_S) == false) {
      // Held for the whole survey, so an operator's PLAY waits instead of starting Live while the
      // playhead is being moved.
      std::lock_guard lock(_transport_lock);
      _run_deferred_startup_survey(first);
    }
  }
  return true;
}

void EngineThread::_run_end_steps() {
  _release_live();
  _event_queue.put("status", "stopped");
}

void EngineThread::_release_live() {
  if (_saved_quantization) _osc_client.send(live::QUANTIZATION_SET_ADDRESS, {*_saved_quantization});
  if (_web_control_server) {
    _osc_client.send(live::BEAT_STOP_LISTEN_ADDRESS);
    std::lock_guard lock(_meter_lock);
    _meter_subscribers.clear();
  }
  _osc_client.stop_listening();
  _close_midi_link();
}

// A beat that arrived before the call ends the wait at once, and several beats since the last call
// count as one, because the flag is cleared on the way out.
void EngineThread::_wait(double seconds) {
  std::unique_lock lock(_beat_signal->mutex);
  _beat_signal->wake.wait_for(lock, std::chrono::duration<double>(seconds),
                              [this] { return _beat_signal->beat || _beat_signal->stop; });
  _beat_signal->beat = false;
}

// Resets what was armed or scheduled for the previous song. A null marker leaves no song active.
void EngineThread::_set_active_marker(const show::MarkerPtr& marker) {
  _engine->set_current_marker(marker);
  if (_auto_stop) _auto_stop->reset_arming();
  _auto_armed_sections.clear();
  _precise_cue_scheduled_for.reset();
  // Setting the same song again keeps its loop; a different song or null switches it off in Live
  // and on the tablets.
  if (_active_loop && (!marker || _active_loop->song_name != marker->name)) {
    _active_loop.reset();
    _osc_client.send(live::LOOP_SET_ADDRESS, {0});
    if (_web_control_server) _web_control_server->set_loop_state(nullptr);
  }
}

void EngineThread::_mark_trusted_position(double t) { _last_trusted_position = TrustedPosition{t, steady_seconds()}; }

bool EngineThread::_is_plausible_position(double t, double tolerance_beats) const {
  return is_plausible_position(t, _last_trusted_position, steady_seconds(), _last_known_tempo, tolerance_beats);
}

void EngineThread::_dispatch(const show::MarkerPtr& marker) {
  if (marker) _output_manager.dispatch(*marker);
}

void EngineThread::_log(const std::string& line) { _event_queue.put("log", line); }

// Null means no usable answer and must not be read as "stopped"; callers compare with false or
// test for null first.
std::optional<bool> EngineThread::_query_is_playing(double timeout_s) {
  auto reply = _osc_client.query(live::IS_PLAYING_GET_ADDRESS, {}, timeout_s);
  if (!reply || reply->empty()) return std::nullopt;
  return live::osc_is_true(reply->front());
}

// Finished helpers stay in the list until the destructor joins them, which is what lets a body use
// `this`.
void EngineThread::_start_background(const std::string& name, std::function<void()> body) {
  std::lock_guard lock(_background_mutex);
  _background_threads.emplace_back([name, body = std::move(body)] { run_guarded(name, body); });
}

}  // namespace gigrail::engine
