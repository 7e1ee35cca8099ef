// Where the automatic stop lands at the end of a song, against gigrail-livesim: the position at which Live
// stopped (the simulator's trace) minus the song end, in ms at the song's tempo. Three ways of stopping side by
// side in one run, each over the same sets and the same simulated Live:
//   midi      the precise stop by MIDI, its lead from the measured MIDI stop latency (calibrated first);
//   osc       no MIDI link: the polling stop by OSC, its lead from the measured OSC latency (calibrated first);
//   baseline  no MIDI link, no calibration: the polling stop with the fixed lead.
// Live: AbletonOSC's tick every 100 ms, beat pushes 3 ms + 0..2 ms late; MIDI through the private jackd
// (64-frame period: about 1 ms one way). One set per tempo, songs of a little over 4 s; each song after a stop
// starts from Live's own transport, at a random phase of the tick.
//
// Usage (own network namespace for the fixed ports 11000/11001, a private jackd for the MIDI mode):
//   scripts/isolated-test --netns --jack -- auto_stop_landing_bench [song_ends=40] [modes=midi,osc,baseline]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/event_queue.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "livesim_harness.hpp"
#include "natural_order_tablets.hpp"
#include "outputs/output_manager.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double SURVEY_TIMEOUT_S = 60.0;
// After a stop, its verification (0.5 s after the STOP, then one query on the next tick) ends before the next
// song starts: a Live that plays again by then would look like a STOP that failed.
constexpr auto AFTER_STOP_PAUSE = std::chrono::milliseconds(1000);
const char* const NO_JACK_SERVER = "gigrail-no-midi";
constexpr int TICK_US = 100000;  // the simulator's --tick-ms

struct Tempo {
  double bpm;
  double beats_per_song;  // a little over 4 s: each song end is inside the precise window once the song plays
};
const std::vector<Tempo> TEMPOS = {{90.0, 6.0}, {120.0, 8.0}, {174.0, 12.0}};

enum class Mode { midi, osc, baseline };
std::string mode_name(Mode mode) {
  return mode == Mode::midi ? "midi" : mode == Mode::osc ? "osc" : "baseline";
}

json show_set(const Tempo& tempo, int songs) {
  json cues = json::array();
  for (int i = 0; i < songs; ++i)
    cues.push_back({{"name", "Song " + std::to_string(i + 1)}, {"position", i * tempo.beats_per_song}});
  cues.push_back({{"name", "END_LIVE"}, {"position", songs * tempo.beats_per_song}});
  return {{"tempo", tempo.bpm}, {"cue_points", cues}, {"clip_trigger_quantization", 4}};
}

struct LiveSim {
  LiveSim(const json& set, bool with_midi)
      : trace_path(dir.path() / "trace.jsonl"), process(command_line(trace_path, with_midi), dir.path() / "livesim.log") {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!control.request({{"cmd", "state"}}, 0.2))
      if (!process.running() || Clock::now() > deadline) throw std::runtime_error("the simulator did not start");
    control.command({{"cmd", "load_set"}, {"set", set}});
    trace = std::make_unique<livesim_test::TraceReader>(trace_path);
  }
  static std::vector<std::string> command_line(const std::filesystem::path& trace_path, bool with_midi) {
    std::vector<std::string> arguments = {LIVESIM_EXECUTABLE, "--trace",         trace_path.string(), "--seed",
                                          "7",                "--tick-ms",       "100",               "--beat-delay-ms",
                                          "3",                "--beat-jitter-ms", "2"};
    if (!with_midi) arguments.push_back("--no-midi");
    return arguments;
  }
  livesim_test::TempDir dir;
  std::filesystem::path trace_path;
  livesim_test::SimProcess process;
  livesim_test::ControlClient control;
  std::unique_ptr<livesim_test::TraceReader> trace;
};

// The engine's journal lines, kept so the run can wait for one and count outcomes.
class Journal {
 public:
  explicit Journal(gigrail::EventQueue& queue) : _queue(queue), _thread([this] { _drain(); }) {}
  ~Journal() {
    _stop = true;
    _thread.join();
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool wait_for(const std::string& prefix, double timeout_s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return _count(prefix) > 0; });
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(_mutex);
    return _count(prefix);
  }
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::lock_guard lock(_mutex);
    std::vector<std::string> found;
    std::copy_if(_lines.begin(), _lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.starts_with(prefix); });
    return found;
  }
  std::string last(const std::string& prefix) {
    std::lock_guard lock(_mutex);
    for (auto it = _lines.rbegin(); it != _lines.rend(); ++it)
      if (it->starts_with(prefix)) return *it;
    return "";
  }
  std::string tail(std::size_t count) {
    std::lock_guard lock(_mutex);
    std::string text;
    for (std::size_t k = _lines.size() > count ? _lines.size() - count : 0; k < _lines.size(); ++k)
      text += "  " + _lines[k] + "\n";
    return text;
  }

 private:
  int _count(const std::string& prefix) const {
    return static_cast<int>(
        std::count_if(_lines.begin(), _lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
  }
  void _drain() {
    while (!_stop) {
      auto event = _queue.wait_pop(std::chrono::milliseconds(20));
      if (!event || event->kind != "log" || !event->payload.is_string()) continue;
      std::lock_guard lock(_mutex);
      _lines.push_back(event->payload.get<std::string>());
      _changed.notify_all();
    }
  }

  gigrail::EventQueue& _queue;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
  std::thread _thread;
};

// The calibration's result line; a calibration that measured nothing is shown with the journal's reason, and the
// run goes on with the lead the engine then uses.
std::string calibration_line(Journal& journal, const std::string& prefix) {
  if (journal.wait_for(prefix, 1.0)) return journal.last(prefix);
  return "NOT MEASURED, the engine went on without it:\n" + journal.tail(6);
}

struct RunFigures {
  std::vector<double> errors_ms;  // signed: stop position minus song end
  std::string calibration;        // the calibration's journal line, if any
  int precise_sent = 0;           // "[MIDI] Arrêt précis ..." lines
  std::vector<std::string> precise_abandoned;  // "[diag] Déclenchement MIDI précis ..." lines
  int stops_by_midi = 0;
  int stop_resends = 0;  // a verification found Live still playing and stopped it again
};

// One engine start against one set: `song_ends` songs played one after the other, each stopped automatically.
RunFigures landing_run(Mode mode, const Tempo& tempo, int song_ends, const std::string& jack_server) {
  livesim_test::TempDir home;  // nothing measured by an earlier run reaches this one
  ::setenv("GIGRAIL_HOME", home.path().c_str(), 1);
  ::setenv("JACK_DEFAULT_SERVER", mode == Mode::midi ? jack_server.c_str() : NO_JACK_SERVER, 1);

  const int songs = song_ends + 1;
  const double ms_per_beat = 60000.0 / tempo.bpm;
  LiveSim live(show_set(tempo, songs), mode == Mode::midi);
  std::vector<std::string> order;
  for (int i = 0; i < songs; ++i) order.push_back("Song " + std::to_string(i + 1));
  gigrail::testing::NaturalOrderTablets tablets(std::move(order));
  gigrail::EventQueue queue;
  Journal journal(queue);
  gigrail::outputs::OutputManager outputs;
  gigrail::live::AbletonOSCClient osc;
  gigrail::engine::EngineThread engine(outputs, queue, osc, gigrail::engine::AUTO_STOP_LEAD_BEATS, &tablets);
  engine.start();
  const auto fail = [&](const std::string& what) {
    engine.stop();
    engine.wait_until_finished(3.0);
    return std::runtime_error(mode_name(mode) + " at " + std::to_string(static_cast<int>(tempo.bpm)) +
                              " bpm: " + what + "\nlast journal lines:\n" + journal.tail(15));
  };

  if (!journal.wait_for("Curseur repositionné sur '", SURVEY_TIMEOUT_S)) throw fail("no start-up survey");
  if (engine.midi_stop_mode_active() != (mode == Mode::midi))
    throw fail(mode == Mode::midi ? "the MIDI stop mode is off (no JACK server?)" : "the MIDI stop mode is on");
  RunFigures figures;
  if (mode == Mode::midi) {
    engine._calibrate_midi_stop_latency();
    figures.calibration = calibration_line(journal, "Latence MIDI mesurée");
  } else if (mode == Mode::osc) {
    engine._calibrate_stop_latency();
    figures.calibration = calibration_line(journal, "Latence OSC mesurée");
  }
  std::this_thread::sleep_for(AFTER_STOP_PAUSE);
  live.trace->forget_so_far();

  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase_us(0, TICK_US - 1);
  for (int i = 0; i < song_ends; ++i) {
    const double song_end = (i + 1) * tempo.beats_per_song;
    // The next song starts from Live's own transport at a random instant: AbletonOSC's tick runs on its own
    // clock, and a PLAY sent by OSC would start every song on a tick, locking each song end to one tick phase.
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
    live.control.command({{"cmd", "play"}, {"continue", true}});
    const auto stop = live.trace->wait_for("transport_stop", tempo.beats_per_song * ms_per_beat / 1000.0 + 5.0,
                                           [&](const json& e) {
                                             return e["position"].get<double>() > song_end - tempo.beats_per_song / 2;
                                           });
    if (!stop) throw fail("no automatic stop at the end of song " + std::to_string(i + 1));
    figures.errors_ms.push_back(((*stop)["position"].get<double>() - song_end) * ms_per_beat);
    if ((*stop)["source"] == "midi") ++figures.stops_by_midi;
    std::this_thread::sleep_for(AFTER_STOP_PAUSE);
    live.trace->forget_so_far();
  }
  figures.precise_sent = journal.count("[MIDI] Arrêt précis");
  figures.stop_resends = journal.count("⚠️ STOP (");
  figures.precise_abandoned = journal.lines_starting("[diag] Déclenchement MIDI précis");
  engine.stop();
  engine.wait_until_finished(3.0);
  return figures;
}

struct Summary {
  std::size_t count = 0;
  double median = 0.0, p95 = 0.0, max = 0.0, mean_signed = 0.0;
};

double percentile(const std::vector<double>& sorted, double share) {
  const auto index = std::min(sorted.size() - 1, static_cast<std::size_t>(share * (sorted.size() - 1) + 0.5));
  return sorted[index];
}

Summary summarise(const std::vector<double>& signed_errors) {
  std::vector<double> magnitudes;
  double sum = 0.0;
  for (double error : signed_errors) {
    magnitudes.push_back(std::abs(error));
    sum += error;
  }
  std::sort(magnitudes.begin(), magnitudes.end());
  return {magnitudes.size(), percentile(magnitudes, 0.5), percentile(magnitudes, 0.95), magnitudes.back(),
          sum / static_cast<double>(signed_errors.size())};
}

std::vector<Mode> parse_modes(const std::string& text) {
  std::vector<Mode> modes;
  std::stringstream list(text);
  for (std::string name; std::getline(list, name, ',');) {
    if (name == "midi") modes.push_back(Mode::midi);
    else if (name == "osc") modes.push_back(Mode::osc);
    else if (name == "baseline") modes.push_back(Mode::baseline);
    else throw std::runtime_error("unknown mode '" + name + "' (midi, osc, baseline)");
  }
  return modes;
}

std::string verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  const int song_ends = argc > 1 ? std::atoi(argv[1]) : 40;
  try {
    const std::vector<Mode> modes = parse_modes(argc > 2 ? argv[2] : "midi,osc,baseline");
    if (song_ends < 1) throw std::runtime_error("song_ends must be at least 1");
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    const std::string jack_server = server ? server : "default";
    ::setenv("JACK_NO_START_SERVER", "1", 1);

    std::map<Mode, std::map<double, Summary>> by_tempo;
    std::map<Mode, Summary> overall;
    for (Mode mode : modes) {
      std::vector<double> all;
      for (const Tempo& tempo : TEMPOS) {
        const RunFigures run = landing_run(mode, tempo, song_ends, jack_server);
        by_tempo[mode][tempo.bpm] = summarise(run.errors_ms);
        all.insert(all.end(), run.errors_ms.begin(), run.errors_ms.end());
        std::printf(
            "%-8s %3.0f bpm: %zu ends, %d stopped by MIDI, precise sends %d, precise abandons %zu, STOP re-sends %d\n",
            mode_name(mode).c_str(), tempo.bpm, run.errors_ms.size(), run.stops_by_midi, run.precise_sent,
            run.precise_abandoned.size(), run.stop_resends);
        for (const std::string& line : run.precise_abandoned) std::printf("         %s\n", line.c_str());
        if (!run.calibration.empty()) std::printf("         calibration: %s\n", run.calibration.c_str());
        std::printf("         signed errors (ms):");
        for (double error : run.errors_ms) std::printf(" %.1f", error);
        std::printf("\n");
        std::fflush(stdout);
      }
      overall[mode] = summarise(all);
    }

    std::printf("\nautomatic-stop landing |stop position - song end| in ms (tick 100 ms, beat push 3+0..2 ms):\n");
    std::printf("%-8s %-5s %5s %8s %8s %8s %12s %16s\n", "mode", "bpm", "ends", "median", "p95", "max", "mean(signed)",
                "baseline/mode p95");
    const bool have_baseline = overall.contains(Mode::baseline);
    const auto row = [&](Mode mode, const std::string& bpm, const Summary& s, std::optional<double> baseline_p95) {
      std::string ratio = "-";
      if (baseline_p95 && s.p95 > 0.0) ratio = std::to_string(*baseline_p95 / s.p95).substr(0, 6) + "x";
      std::printf("%-8s %-5s %5zu %8.2f %8.2f %8.2f %12.2f %16s\n", mode_name(mode).c_str(), bpm.c_str(), s.count,
                  s.median, s.p95, s.max, s.mean_signed, ratio.c_str());
    };
    for (Mode mode : modes) {
      for (const Tempo& tempo : TEMPOS) {
        std::optional<double> baseline_p95;
        if (have_baseline) baseline_p95 = by_tempo[Mode::baseline][tempo.bpm].p95;
        row(mode, std::to_string(static_cast<int>(tempo.bpm)), by_tempo[mode][tempo.bpm], baseline_p95);
      }
      row(mode, "all", overall[mode], have_baseline ? std::optional<double>(overall[Mode::baseline].p95) : std::nullopt);
    }

    std::printf("\ntargets (over all ends of a mode):\n");
    const double baseline_p95 = have_baseline ? overall[Mode::baseline].p95 : 0.0;
    if (overall.contains(Mode::midi)) {
      const Summary& s = overall[Mode::midi];
      std::printf("  midi: median < 2 ms %s, p95 < 5 ms %s", verdict(s.median < 2.0).c_str(),
                  verdict(s.p95 < 5.0).c_str());
      if (have_baseline) std::printf(", >= 5x better than baseline at p95 %s", verdict(baseline_p95 >= 5.0 * s.p95).c_str());
      std::printf("\n");
    }
    if (overall.contains(Mode::osc)) {
      const Summary& s = overall[Mode::osc];
      std::printf("  osc: p95 < 60 ms %s", verdict(s.p95 < 60.0).c_str());
      if (have_baseline) std::printf(", >= 5x better than baseline at p95 %s", verdict(baseline_p95 >= 5.0 * s.p95).c_str());
      std::printf("\n");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "auto_stop_landing_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
