// gigrail-livesim under load: AbletonOSC tick lateness, MIDI STOP handling latency (note sent -> stop traced)
// and song-time drift over a long run, with no load (the reference) and with 200 queries per second, side by
// side in one run. Usage: livesim_bench [drift_seconds=60] [stop_cycles=40]; run it isolated:
//   scripts/isolated-test --netns --jack -- build/bench/livesim/livesim_bench

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "livesim_harness.hpp"

namespace {

using gigrail::live::OscValue;
using livesim_test::json;
using livesim_test::SimSession;

// One send every 5 ms; spread over the six queries of QueryLoad, about 33 of each per second.
constexpr double QUERY_RATE_HZ = 200.0;
constexpr double BPM = 120.0;

struct Summary {
  double median = 0.0, p99 = 0.0, max = 0.0;
  // Tells a summary of nothing, whose figures are all 0, from a real measurement of 0.
  std::size_t count = 0;
};

Summary summarise(std::vector<double> values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  // The upper of the two middle values when the count is even: index 20 of 40.
  s.median = values[values.size() / 2];
  // With the default 40 cycles this is index 39, the maximum itself; p99 and max can differ only
  // from 101 values on.
  s.p99 = values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * 0.99))];
  s.max = values.back();
  return s;
}

struct ScenarioResult {
  Summary tick_lateness_ms;
  Summary stop_latency_ms;      // STOP note sent -> transport_stop traced
  Summary note_latency_ms;      // STOP note sent -> note traced as received
  Summary confirmation_rtt_ms;  // STOP note sent -> confirmation received by the program's side
  double drift_ms = 0.0;        // traced position against the wall clock after the long run
  // Half the time between sending the state request and getting its answer: how far the drift
  // reading may be off.
  double drift_bracket_ms = 0.0;
  std::size_t queries_sent = 0;
  std::size_t replies = 0;
};

// 200 queries a second over a spread of addresses, as a busy program with tablets would send them.
class QueryLoad {
 public:
  // When off, no thread is started and sent() stays 0, so both scenarios run the same code. The
  // peer is held by reference and must outlive this object.
  QueryLoad(livesim_test::OscPeer& osc, bool on) : _osc(osc) {
    if (on) _thread = std::thread([this] { _run(); });
  }
  // The flag is looked at once per period, so the join normally waits about 5 ms at most. In the
  // reference run there is nothing to join.
  ~QueryLoad() {
    _stopping = true;
    if (_thread.joinable()) _thread.join();
  }
  std::size_t sent() const { return _sent; }

 private:
  void _run() {
    const std::vector<std::pair<std::string, gigrail::live::OscArguments>> queries = {
        {"/live/song/get/current_song_time", {}},
        {"/live/song/get/is_playing", {}},
        {"/live/song/get/tempo", {}},
        {"/live/track/get/output_meter_level", {OscValue{std::int32_t{1}}}},
        {"/live/track/get/volume", {OscValue{std::int32_t{1}}}},
        {"/live/song/get/cue_points", {}},
    };
    const auto period = std::chrono::duration<double>(1.0 / QUERY_RATE_HZ);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t k = 0; !_stopping; ++k) {
      const auto& [address, arguments] = queries[k % queries.size()];
      _osc.send(address, arguments);
      ++_sent;
      // The schedule advances from the previous due time and not from now, so delays do not add
      // up: a send 2 ms late is followed by a wait of 3 ms, and the mean rate holds.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  }
  livesim_test::OscPeer& _osc;
  std::atomic<bool> _stopping{false};
  std::atomic<std::size_t> _sent{0};
  std::thread _thread;
};

std::vector<double> tick_lateness_ms(livesim_test::TraceReader& trace) {
  std::map<std::int64_t, std::int64_t> first_applied;  // tick -> first message applied
  for (const auto& e : trace.events("osc_applied")) {
    const auto tick = e["tick_us"].get<std::int64_t>();
    const auto t = e["t_us"].get<std::int64_t>();
    auto [it, inserted] = first_applied.emplace(tick, t);
    if (!inserted) it->second = std::min(it->second, t);
  }
  std::vector<double> lateness;
  for (const auto& [tick, t] : first_applied) lateness.push_back(static_cast<double>(t - tick) / 1000.0);
  return lateness;
}

ScenarioResult run_scenario(bool loaded, double drift_seconds, int stop_cycles) {
  json set = livesim_test::basic_set();
  set["tempo"] = BPM;
  // At 120 bpm END_LIVE is 50000 s away, so playback does not reach it in a run of ordinary
  // length.
  set["cue_points"] = json::array({{{"name", "A"}, {"position", 0}}, {{"name", "END_LIVE"}, {"position", 100000}}});
  SimSession session(set, {"--tick-ms", "100"}, true);
  ScenarioResult result;
  {
    // Lives in this inner block so that its destructor ends the sending before the replies are
    // counted.
    QueryLoad load(*session.osc, loaded);
    // A light probe keeps the tick measured in the reference run too.
    std::atomic<bool> probing{true};
    // At 37 ms apart, two or three probes fall within each 100 ms tick.
    std::thread probe([&] {
      while (probing) {
        session.osc->send("/live/song/get/tempo");
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
      }
    });

    session.control.command({{"cmd", "play"}});
    const auto start = session.trace->wait_for("transport_start", 2.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(drift_seconds));
    std::int64_t sent_us = 0, answered_us = 0;
    const auto state = session.control.request({{"cmd", "state"}}, 2.0, &sent_us, &answered_us);
    if (start && state) {
      // The position is taken as read midway between request and answer, and compared with where
      // playback from the traced start should be by then. The difference is in beats: 0.001 beat
      // is 0.5 ms. An answer after 400 us leaves a bracket of 0.2 ms.
      const double expected = livesim_test::expected_position(*start, (sent_us + answered_us) / 2, BPM);
      result.drift_ms = ((*state)["position"].get<double>() - expected) * 60.0 / BPM * 1000.0;
      result.drift_bracket_ms = static_cast<double>(answered_us - sent_us) / 2000.0;
    }
    // Ends the long playback, so that each cycle below begins with a play of its own.
    session.control.command({{"cmd", "stop"}});

    std::vector<double> stop_ms, note_ms, rtt_ms;
    for (int cycle = 0; cycle < stop_cycles; ++cycle) {
      session.control.command({{"cmd", "play"}, {"continue", true}});
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      // Zero point of the three latencies and also the filter of the waits below: the trace still
      // holds the events of earlier cycles, whose times are smaller.
      const std::int64_t note_us = session.midi->send_command(0, 60);
      const auto stop = session.trace->wait_for("transport_stop", 1.0, [&](const json& e) { return e["t_us"] >= note_us; });
      const auto received = session.trace->wait_for("midi_note_received", 1.0, [&](const json& e) {
        return e["t_us"] >= note_us && e["note"] == 60 && e["kind"] == "note_on";
      });
      const auto confirmation = session.midi->wait_note_on(0, 61, note_us, 1.0);
      // A cycle whose event did not come within 1 s adds no sample, so an n below stop_cycles in
      // the report shows how many were lost.
      if (stop) stop_ms.push_back(static_cast<double>((*stop)["t_us"].get<std::int64_t>() - note_us) / 1000.0);
      if (received) note_ms.push_back(static_cast<double>((*received)["t_us"].get<std::int64_t>() - note_us) / 1000.0);
      if (confirmation) rtt_ms.push_back(static_cast<double>(confirmation->t_us - note_us) / 1000.0);
    }
    probing = false;
    probe.join();
    // The load's own queries only; the probe's are not in this number, though their replies are in
    // the total below.
    result.queries_sent = load.sent();
    result.stop_latency_ms = summarise(stop_ms);
    result.note_latency_ms = summarise(note_ms);
    result.confirmation_rtt_ms = summarise(rtt_ms);
  }
  // Three ticks of 100 ms, time for the last queries to be applied and answered before trace and
  // replies are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  result.tick_lateness_ms = summarise(tick_lateness_ms(*session.trace));
  // The same six addresses as in QueryLoad: one added there must be added here, or its replies go
  // uncounted.
  for (const char* address : {"/live/song/get/current_song_time", "/live/song/get/is_playing", "/live/song/get/tempo",
                              "/live/track/get/output_meter_level", "/live/track/get/volume", "/live/song/get/cue_points"})
    result.replies += session.osc->received_on(address).size();
  return result;
}

// Each pair reads reference / loaded. The ratio is printed as 0 when the reference median is 0,
// which avoids dividing by it.
void print_summary(const char* label, const Summary& reference, const Summary& loaded) {
  std::printf("%-34s median %7.3f / %7.3f   p99 %7.3f / %7.3f   max %7.3f / %7.3f   (n=%zu / %zu)  ratio(median) %.2f\n",
              label, reference.median, loaded.median, reference.p99, loaded.p99, reference.max, loaded.max,
              reference.count, loaded.count, reference.median > 0 ? loaded.median / reference.median : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double drift_seconds = argc > 1 ? std::stod(argv[1]) : 60.0;
  const int stop_cycles = argc > 2 ? std::stoi(argv[2]) : 40;
  try {
    std::printf("gigrail-livesim bench: %g s of playback at %g bpm, %d STOP cycles; figures reference / with %g queries/s\n",
                drift_seconds, BPM, stop_cycles, QUERY_RATE_HZ);
    // One after the other, each with a session of its own, so neither run disturbs the other's
    // figures.
    const ScenarioResult reference = run_scenario(false, drift_seconds, stop_cycles);
    const ScenarioResult loaded = run_scenario(true, drift_seconds, stop_cycles);
    print_summary("tick lateness (ms)", reference.tick_lateness_ms, loaded.tick_lateness_ms);
    print_summary("MIDI STOP note -> stop traced (ms)", reference.stop_latency_ms, loaded.stop_latency_ms);
    print_summary("MIDI note -> note traced (ms)", reference.note_latency_ms, loaded.note_latency_ms);
    print_summary("STOP -> confirmation back (ms)", reference.confirmation_rtt_ms, loaded.confirmation_rtt_ms);
    std::printf("song-time drift after %g s (ms)      %+8.4f / %+8.4f   (reading bracket +-%.3f / +-%.3f ms)\n",
                drift_seconds, reference.drift_ms, loaded.drift_ms, reference.drift_bracket_ms, loaded.drift_bracket_ms);
    std::printf("load: %zu queries sent, %zu replies received (probe included)\n", loaded.queries_sent, loaded.replies);
    // Only the loaded run is judged. The drift limit is widened by the reading's own uncertainty:
    // with a bracket of 0.2 ms, up to 1.2 ms passes. A miss exits with 1, an exception with 2.
    const bool ok = std::abs(loaded.drift_ms) < 1.0 + loaded.drift_bracket_ms && loaded.stop_latency_ms.count > 0 &&
                    loaded.replies >= loaded.queries_sent;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "livesim_bench: %s\n", e.what());
    return 2;
  }
}
