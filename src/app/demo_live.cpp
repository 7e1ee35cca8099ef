/*
 * Starts the Live simulator as a child process with the demo set, waits until it answers OSC
 * queries, and ends it again. The process id ties the steps together: it is positive only while
 * there is a child to signal and reap, and goes back to -1 once that child is gone.
 */
#include "app/demo_live.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "live/osc_addresses.hpp"
#include "live/osc_client.hpp"

extern char** environ;

namespace gigrail {

namespace {
constexpr double SIMULATOR_READY_TIMEOUT_S = 10.0;
constexpr double READY_PROBE_TIMEOUT_S = 0.5;
}  // namespace

// Also true when the probe cannot open its own listener, in which case no query is sent.
bool live_answers(double timeout_s) {
  live::AbletonOSCClient probe;
  if (!probe.start_listening()) return true;
  const bool answered = probe.query(live::CUE_POINTS_GET_ADDRESS, {}, timeout_s).has_value();
  probe.stop_listening();
  return answered;
}

DemoLive::~DemoLive() { end_simulator(); }

bool DemoLive::start() {
  const std::string set_path = _resource_path({"demo", "demo_show.json"}).string();
  const std::string log_path = (_app_support_dir() / "livesim_demo.log").string();
  std::vector<std::string> arguments = {GIGRAIL_LIVESIM_EXECUTABLE, "--set", set_path};
  std::vector<char*> argv;
  // These pointers lead into the strings of arguments, which must not change until the spawn is
  // done.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The simulator's own lines go to a log file: standard output belongs to the headless event lines.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Follows the open, so that stderr joins stdout in the log file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The simulator must not inherit the host's blocked stop signals.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // Returns the error number itself, hence strerror(spawned) below and not errno.
  const int spawned = posix_spawn(&_pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    _pid = -1;
    _last_error = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(SIMULATOR_READY_TIMEOUT_S);
  // The probe's timeout paces the loop: 10 s at 0.5 s each makes about 20 tries.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      _last_error = "the Live simulator ended at once (see " + log_path + ")";
      return false;
    }
    if (live_answers(READY_PROBE_TIMEOUT_S)) return true;
  }
  end_simulator();
  _last_error = "the Live simulator did not answer within 10 s (see " + log_path + ")";
  return false;
}

void DemoLive::end_simulator() {
  // Guards the kill: a pid of -1 would signal every process the user may signal.
  if (_pid <= 0) return;
  ::kill(_pid, SIGTERM);
  // Up to 100 checks 20 ms apart, about 2 s, before SIGKILL.
  for (int waited_ms = 0; waited_ms < 2000; waited_ms += 20) {
    if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
      _pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(_pid, SIGKILL);
  ::waitpid(_pid, nullptr, 0);
  _pid = -1;
}

}  // namespace gigrail
