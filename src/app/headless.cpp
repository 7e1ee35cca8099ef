/*
 * Runs one host session without a window: it wires the console and API together, starts the
 * simulator when the demo is requested and nothing answers, then starts the engine and waits for a
 * stop signal.
 */
#include "app/headless.hpp"

#include <csignal>
#include <memory>

#include "app/app_api.hpp"
#include "app/demo_live.hpp"
#include "app/headless_console.hpp"

namespace gigrail {

namespace {
constexpr double LIVE_PROBE_TIMEOUT_S = 1.0;
}

int run_headless(const CommandLine& command_line) {
  // Block the stop signals in every thread the host starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto console = std::make_shared<HeadlessConsole>();
  AppAPI api;
  api.set_page(console);
  console->handle_engine_event("ready", api.get_ready_info());

  // Declared after api and console, so on every return path its destructor runs before theirs. On
  // a clean stop, stop_engine() has already returned by then.
  DemoLive demo;
  if (command_line.demo && !live_answers(LIVE_PROBE_TIMEOUT_S)) {
    if (!demo.start()) {
      console->handle_engine_event("demo", {{"started", false}, {"error", demo.last_error()}});
      return 1;
    }
    console->handle_engine_event("demo", {{"started", true}});
  }

  const nlohmann::json started = api.start_engine();
  console->handle_engine_event("start_engine", started);
  if (!started.value("success", false)) return 1;

  int received = 0;
  sigwait(&stop_signals, &received);
  api.stop_engine();
  return 0;
}

}  // namespace gigrail
