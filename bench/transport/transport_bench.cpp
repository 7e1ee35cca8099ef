// Repositioning and jumps against gigrail-livesim (AbletonOSC's 100 ms tick), the MIDI link up against the
// MIDI link down, side by side in one program:
//   - a tap while stopped: the audible burst (time Live plays during the repositioning, from the trace) and the
//     final error against the song's start;
//   - a tap while playing: the delay from the tap to Live's jump (from the trace).
// Run it under scripts/isolated-test --netns --jack. Arguments: taps (default 50), jumps (default 20).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_harness.hpp"

namespace {

using gigrail::engine::EngineRun;
using gigrail::engine::FakeTablets;
using gigrail::engine::LiveSim;
using gigrail::engine::show_set;
using nlohmann::json;

// Each mode starts a simulator and an engine, taps songs while stopped, then starts playback and
// taps again. The engine is driven through its own requests, while the results come from the
// simulator's side: event times from its trace and the position from its control state. Wall-clock
// stamps taken around each tap select the trace events that belong to it, so both must use the
// same microsecond clock. The MIDI mode has to run first, because the environment is then changed
// for the whole process to cut that link.
const std::vector<std::string> SONGS = {"S1", "S2", "S3", "S4"};
constexpr double SONG_BEATS = 16.0;
constexpr double MS_PER_BEAT = 500.0;  // 120 bpm

// The jump list can be shorter than the number of jumps asked for, since a jump that never shows
// up in the trace adds no entry.
struct Figures {
  std::vector<double> burst_ms;
  std::vector<double> error_beats;
  std::vector<double> jump_delay_ms;
  int unproven = 0;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank: with 50 values, p95 is index 47 (47.05) and the median is index
  // 25, the upper of the two middle values.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * (values.size() - 1) + 0.5))];
}

// Playing time between `from_us` and `to_us`: each start paired with the first stop after it.
double playing_ms(LiveSim& live, std::int64_t from_us, std::int64_t to_us) {
  const auto starts = live.trace->events("transport_start");
  const auto stops = live.trace->events("transport_stop");
  double total_us = 0.0;
  for (const json& start : starts) {
    const std::int64_t started = start["t_us"];
    // Only the start has to lie inside the window; its stop may come later and the stretch still
    // counts in full.
    if (started < from_us || started > to_us) continue;
    for (const json& stop : stops) {
      const std::int64_t stopped = stop["t_us"];
      // Taking the first match relies on the trace listing stops in time order. A start at
      // 1,000,000 us with a stop at 1,040,000 us adds 40 ms.
      if (stopped >= started) {
        total_us += static_cast<double>(stopped - started);
        break;
      }
    }
  }
  return total_us / 1000.0;
}

Figures run_mode(bool midi, int taps, int jumps) {
  Figures figures;
  LiveSim live(show_set(SONGS, SONG_BEATS), midi ? std::vector<std::string>{} : std::vector<std::string>{"--no-midi"});
  FakeTablets tablets(SONGS);
  // Created after the tablets it points to, so it is destroyed before them.
  EngineRun run(&tablets);
  if (!gigrail::engine::connected(run)) throw std::runtime_error("the engine did not connect");
  // An engine connection alone does not prove the MIDI link, so this waits up to 3 s for the
  // simulator to report its input open; otherwise the figures could come from the wrong path.
  if (midi && !gigrail::engine::eventually(
                  [&] { return live.control.state()["midi"]["input_open"] == true; }, 3.0))
    throw std::runtime_error("the simulator never saw the engine's MIDI ports");

  // Neighbouring entries differ, also from the last back to the first, so every tap asks for a
  // different song than the one before.
  const std::string order[] = {"S3", "S2", "S4", "S1"};
  for (int tap = 0; tap < taps; ++tap) {
    const std::string& song = order[tap % 4];
    // The digit in the name gives the song's place: "S3" is index 2, so it starts at beat 32. This
    // works only for one-digit names and songs of equal length laid end to end.
    const double target = SONG_BEATS * (song[1] - '1');
    // Taken before the trigger, so that a very quick reaction still falls inside the window.
    const std::int64_t before = livesim_test::wall_us();
    run.engine->notify_manual_trigger(song);
    live.trace->wait_for("transport_stop", 1.0, [&](const json& e) { return e["t_us"] >= before; });
    const std::int64_t after = livesim_test::wall_us();
    figures.burst_ms.push_back(playing_ms(live, before, after));
    const double error = live.control.state()["position"].get<double>() - target;
    figures.error_beats.push_back(error);
    // Landing exactly on the start counts as unproven too. For S3, beat 32.25 is accepted (error
    // 0.25), while 32.0 and 31.9 are both counted.
    if (error < 0.008 || error > 1.5) ++figures.unproven;
  }

  run.engine->handle_play_request();
  for (int jump = 0; jump < jumps; ++jump) {
    const std::string& song = order[jump % 4];
    const std::int64_t before = livesim_test::wall_us();
    run.engine->notify_manual_trigger(song);
    const auto landed = live.trace->wait_for("cue_jump", 2.0, [&](const json& e) { return e["t_us"] >= before; });
    if (landed) figures.jump_delay_ms.push_back(((*landed)["t_us"].get<std::int64_t>() - before) / 1000.0);
    // At 120 bpm this is 1.4 beats, so the next tap comes while the 16-beat song is still playing.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  run.engine->handle_stop_request();
  return figures;
}

void print(const char* name, const Figures& f) {
  std::printf("%s:\n", name);
  std::printf("  tap while stopped (%zu): burst median %.0f ms, p95 %.0f ms; final error median %+.3f beats "
              "(%.0f ms), p95 %+.3f beats, outside [0.008, 1.5]: %d\n",
              f.burst_ms.size(), percentile(f.burst_ms, 0.5), percentile(f.burst_ms, 0.95),
              percentile(f.error_beats, 0.5), percentile(f.error_beats, 0.5) * MS_PER_BEAT,
              percentile(f.error_beats, 0.95), f.unproven);
  std::printf("  tap while playing (%zu): tap to jump median %.1f ms, p95 %.1f ms (landing exactly on the cue)\n",
              f.jump_delay_ms.size(), percentile(f.jump_delay_ms, 0.5), percentile(f.jump_delay_ms, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const int taps = argc > 1 ? std::atoi(argv[1]) : 50;
  const int jumps = argc > 2 ? std::atoi(argv[2]) : 20;
  try {
    livesim_test::TempDir home;
    ::setenv("GIGRAIL_HOME", home.path().c_str(), 1);
    // Copied into a string now, because the variable is overwritten before the OSC run and the
    // message at the end needs the original value.
    const std::string jack_server = std::getenv("JACK_DEFAULT_SERVER") ? std::getenv("JACK_DEFAULT_SERVER") : "";
    const Figures midi = run_mode(true, taps, jumps);
    // The MIDI link down: no JACK server to be found.
    ::setenv("JACK_DEFAULT_SERVER", "gigrail-no-midi", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const Figures osc = run_mode(false, taps, jumps);
    std::printf("repositioning and jumps, AbletonOSC tick 100 ms, 120 bpm\n");
    print("MIDI link up", midi);
    print("OSC only", osc);
    // The small floor avoids a division by zero when the OSC median is 0, as it is when no taps
    // were made.
    std::printf("burst ratio MIDI/OSC (median): %.2f\n",
                percentile(midi.burst_ms, 0.5) / std::max(1e-9, percentile(osc.burst_ms, 0.5)));
    if (jack_server.empty()) std::printf("(no private JACK server: run under scripts/isolated-test --jack)\n");
    // The status reflects only the final positions after taps while stopped; missing jumps do not
    // change it. Exceptions, such as a failed connection, give 2.
    return midi.unproven + osc.unproven == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "transport_bench: %s\n", error.what());
    return 2;
  }
}
