// What following a show costs, and where the plain automatic stop lands, against gigrail-livesim.
//
// 1. CPU and memory: the headless program follows a playing show for `seconds`; its CPU time per minute of
//    show and its peak RSS, beside a reference run in this program: a bare poller making the one position
//    query per 50 ms that the engine cannot do without.
// 2. Landing of the automatic stop (OSC path, fixed lead): `song_ends` songs at 120 bpm, Live restarted after
//    each stop; the stop position from the simulator's trace against the song end, in ms.
//
// Usage (own network namespace: the fixed ports 11000/11001):
//   scripts/isolated-test --netns -- engine_show_bench [seconds=60] [song_ends=20]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/event_queue.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "live/osc_addresses.hpp"
#include "live/osc_client.hpp"
#include "livesim_harness.hpp"
#include "natural_order_tablets.hpp"
#include "outputs/output_manager.hpp"

// Runs two measurements in turn, each with its own simulator process. main first sets the home and
// JACK variables, because both the engine in this process and the spawned program take their
// environment from here. The cost part compares a child process, whose figures come from /proc,
// with a poller measured by getrusage; the landing part runs an EngineThread here and reads stop
// positions from the simulator's trace. The first LiveSim sits in an inner scope, so it is
// destroyed before the landing part creates the second.
extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double BPM = 120.0;
// 500 ms per beat at 120 bpm: a landing 0.02 beat off is 10 ms off.
constexpr double MS_PER_BEAT = 60000.0 / BPM;

// Song i starts at i * beats_per_song and END_LIVE closes the last one: two songs of 4 beats give
// cues at 0, 4 and 8.
json show_set(int songs, double beats_per_song) {
  json cues = json::array();
  for (int i = 0; i < songs; ++i)
    cues.push_back({{"name", "Song " + std::to_string(i + 1)}, {"position", i * beats_per_song}});
  cues.push_back({{"name", "END_LIVE"}, {"position", songs * beats_per_song}});
  return {{"tempo", BPM}, {"cue_points", cues}, {"clip_trigger_quantization", 4}};
}

struct LiveSim {
  explicit LiveSim(const json& set)
      : trace_path(dir.path() / "trace.jsonl"),
        process({LIVESIM_EXECUTABLE, "--trace", trace_path.string(), "--seed", "7", "--no-midi", "--tick-ms", "20"},
                dir.path() / "livesim.log") {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The set can be loaded only once the simulator answers, so ask for its state until it does. A
    // process that has exited ends the wait at once, one that stays silent ends it after 10 s.
    while (!control.request({{"cmd", "state"}}, 0.2))
      if (!process.running() || Clock::now() > deadline) throw std::runtime_error("the simulator did not start");
    control.command({{"cmd", "load_set"}, {"set", set}});
    trace = std::make_unique<livesim_test::TraceReader>(trace_path);
  }
  // The order of these members matters: the trace path is built from the directory and the process
  // from both. Destruction runs the other way, so the reader and the process go before the
  // directory that holds their files.
  livesim_test::TempDir dir;
  std::filesystem::path trace_path;
  livesim_test::SimProcess process;
  livesim_test::ControlClient control;
  std::unique_ptr<livesim_test::TraceReader> trace;
};

double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself hold spaces or parentheses,
  // so splitting starts after the last ')' and its space. values[0] is therefore field 3, and
  // indexes 11 and 12 are fields 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(values.at(11)) + std::stod(values.at(12))) / ticks;  // utime, stime
}

double peak_rss_mb_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The kernel gives this line in kB; stod skips the blanks before the number and stops at the
  // unit, so 51200 kB comes back as 50.0. The line exists only while the process has its memory,
  // hence the call before the kill.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// User plus system time of all the threads of this process, so whatever a client does on threads
// of its own is counted too.
double self_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The bare minimum: one position query every 50 ms, nothing decided.
double reference_cpu_seconds(double seconds) {
  gigrail::live::AbletonOSCClient osc;
  if (!osc.start_listening()) throw std::runtime_error("reply port: " + osc.last_error());
  // Taken after the reply port is open, so the set-up of the client stays out of the figure.
  const double before = self_cpu_seconds();
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    osc.query(gigrail::live::CURRENT_SONG_TIME_GET_ADDRESS, {}, 1.0);
    // The pause begins when the query has returned: a reply that takes 10 ms makes this pass 60 ms
    // long.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return self_cpu_seconds() - before;
}

struct ProgramFigures {
  double cpu_seconds = 0.0;
  double peak_rss_mb = 0.0;
};

ProgramFigures headless_program(double seconds, const std::filesystem::path& home) {
  const std::string home_variable = "GIGRAIL_HOME=" + home.string();
  // The new home goes in first and the inherited one is dropped, so the child sees a single
  // definition. The rest is copied, including the JACK settings made in main.
  std::vector<std::string> environment_text = {home_variable};
  for (char** entry = environ; *entry; ++entry)
    if (!std::string(*entry).starts_with("GIGRAIL_HOME=")) environment_text.emplace_back(*entry);
  std::vector<char*> environment;
  // These pointers lead into the strings of environment_text, which must not grow or go away
  // before the spawn.
  for (auto& text : environment_text) environment.push_back(text.data());
  environment.push_back(nullptr);
  std::string program = GIGRAIL_EXECUTABLE;
  std::string option = "--headless";
  char* arguments[] = {program.data(), option.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, and 0 for success.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environment.data()) != 0)
    throw std::runtime_error("cannot start the program");
  posix_spawn_file_actions_destroy(&actions);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up, not counted
  const double before = cpu_seconds_of(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Both readings are made while the program still runs; the CPU figure is the difference over the
  // window, the RSS the peak since its start.
  ProgramFigures figures{cpu_seconds_of(pid) - before, peak_rss_mb_of(pid)};
  kill(pid, SIGTERM);
  // Waits until the program has really ended, so it no longer runs when the landing part starts
  // its own engine.
  waitpid(pid, nullptr, 0);
  return figures;
}

std::vector<double> landing_errors_ms(int song_ends) {
  constexpr double BEATS_PER_SONG = 4.0;
  // One song more than the ends measured, so that the last of them is followed by another song and
  // not by END_LIVE.
  const int songs = song_ends + 1;
  LiveSim live(show_set(songs, BEATS_PER_SONG));
  std::vector<std::string> order;
  for (int i = 0; i < songs; ++i) order.push_back("Song " + std::to_string(i + 1));
  // The engine is given references to these objects and a pointer to the tablets, so they are
  // declared before it and outlive it.
  gigrail::testing::NaturalOrderTablets tablets(std::move(order));
  gigrail::EventQueue queue;
  gigrail::outputs::OutputManager outputs;
  gigrail::live::AbletonOSCClient osc;
  gigrail::engine::EngineThread engine(outputs, queue, osc, gigrail::engine::AUTO_STOP_LEAD_BEATS, &tablets);
  engine.start();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up: quantization, marker refresh
  live.control.command({{"cmd", "play"}});

  std::vector<double> errors;
  for (int i = 0; i < song_ends; ++i) {
    // Only a stop past the middle of song i counts. For the second song that means beyond beat 6,
    // which rules out the first song's stop near beat 4, still in the trace.
    const auto stop = live.trace->wait_for("transport_stop", 10.0, [&](const json& e) {
      return e["position"].get<double>() > (i + 0.5) * BEATS_PER_SONG;
    });
    if (!stop) throw std::runtime_error("no automatic stop at song end " + std::to_string(i + 1));
    // Negative means early: a stop at beat 3.97 for an end at 4 gives -15 ms.
    errors.push_back(((*stop)["position"].get<double>() - (i + 1) * BEATS_PER_SONG) * MS_PER_BEAT);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The operator's PLAY: a restart from Live's own transport this soon would look like a STOP that failed.
    engine.handle_play_request();
  }
  engine.stop();
  engine.wait_until_finished(3.0);
  return errors;
}

// Nearest rank on a sorted copy, so the caller's list keeps its song order for the final print.
// With 20 values, share 0.5 picks index 10, 0.9 index 17 and 1.0 index 19.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(share * (values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int song_ends = argc > 2 ? std::atoi(argv[2]) : 20;
  try {
    livesim_test::TempDir home;
    ::setenv("GIGRAIL_HOME", home.path().c_str(), 1);
    // The simulator runs without its MIDI side: keep the engines' MIDI link down so their STOPs go by OSC.
    ::setenv("JACK_DEFAULT_SERVER", "gigrail-no-midi", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    {
      LiveSim live(show_set(2, 100000.0));  // one song longer than the run
      live.control.command({{"cmd", "play"}});
      const double reference = reference_cpu_seconds(seconds);
      const ProgramFigures program = headless_program(seconds, home.path());
      // Scales to one minute of show: a run of 30 s has its CPU seconds doubled.
      const double per_minute = 60.0 / seconds;
      std::printf("following a playing show for %.0f s (one pass per 50 ms):\n", seconds);
      std::printf("  headless program: %.3f s CPU per minute of show (%.3f %% of one core), peak RSS %.1f MB\n",
                  program.cpu_seconds * per_minute, program.cpu_seconds / seconds * 100.0, program.peak_rss_mb);
      std::printf("  bare 50 ms poller (reference): %.3f s CPU per minute; ratio program/reference %.2f\n",
                  reference * per_minute, reference > 0.0 ? program.cpu_seconds / reference : 0.0);
    }
    const std::vector<double> errors = landing_errors_ms(song_ends);
    std::printf("plain automatic stop, %d song ends at 120 bpm (stop position minus song end, ms):\n", song_ends);
    std::printf("  min %.1f  median %.1f  p90 %.1f  max %.1f\n", percentile(errors, 0.0), percentile(errors, 0.5),
                percentile(errors, 0.9), percentile(errors, 1.0));
    std::printf("  all:");
    for (double error : errors) std::printf(" %.1f", error);
    std::printf("\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "engine_show_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
