// gigrail-livesim: the stand-in for Live + AbletonOSC + the GigrailMIDI remote script (README.md).

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <random>

#include "control_channel.hpp"
#include "core/thread_name.hpp"
#include "midi_script.hpp"
#include "osc_server.hpp"
#include "playhead_thread.hpp"
#include "sim_log.hpp"
#include "sim_options.hpp"
#include "simulator.hpp"

// Builds the simulator and its OSC, MIDI and control sides, then sleeps until SIGINT or SIGTERM.
// Options come first, then the set, clock, trace and faults, which the simulator is built on, and
// last the parts that hold a reference to the simulator. Locals are destroyed in reverse order, so
// those parts go before the simulator they use. The exit code is 2 for bad options, an unreadable
// set or an unwritable trace, and 3 when the OSC or control side cannot start; a failed MIDI side
// is only logged.
int main(int argc, char** argv) {
  using namespace livesim;
  // Every thread inherits the blocked set; the main thread alone waits for the end signal.
  sigset_t end_signals;
  sigemptyset(&end_signals);
  sigaddset(&end_signals, SIGINT);
  sigaddset(&end_signals, SIGTERM);
  // Must come before the first thread is created. A blocked signal that arrives during startup
  // stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);
  gigrail::set_current_thread_name("LivesimMain");

  std::string error;
  bool help = false;
  auto options = parse_sim_options(argc, argv, error, help);
  if (!options) {
    if (help) {
      std::fputs(USAGE_TEXT, stdout);
      return 0;
    }
    std::fprintf(stderr, "gigrail-livesim: %s\n%s", error.c_str(), USAGE_TEXT);
    return 2;
  }

  if (options->exit_with_parent) {
    // The parent is read before and after prctl, because a parent that dies before the request is
    // in place triggers no signal.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // SIGTERM is the ordinary end below, trace flushed
    if (getppid() != parent) return 0;  // the parent was already gone
  }

  LiveSet set;
  if (!options->set_path.empty()) {
    auto loaded = load_live_set_file(options->set_path, error);
    if (!loaded) {
      log_line("cannot load the set: " + error);
      return 2;
    }
    set = std::move(*loaded);
  }

  const SimClock clock;
  TraceWriter trace(options->trace_path);
  if (!options->trace_path.empty() && !trace.is_open()) {
    log_line("cannot write the trace " + options->trace_path);
    return 2;
  }
  // Seed 0 means "draw one". The OSC side gets the seed and the faults get seed + 1, so the two do
  // not start from the same value.
  const std::uint32_t seed = options->seed != 0 ? options->seed : std::random_device{}();
  options->osc.seed = seed;
  // The option holds a duration until here, as the clock did not exist when it was parsed. 5000000
  // at clock time 1200 becomes the instant 5001200.
  if (options->faults.silent_until_us) *options->faults.silent_until_us += clock.now_us();
  Faults faults(options->faults, seed + 1);
  Simulator simulator(clock, trace, faults, set);

  std::unique_ptr<MidiScript> midi;
  if (options->midi) {
    midi = std::make_unique<MidiScript>(simulator, MidiScriptSettings{});
    if (midi->start()) {
      // Registered only after a successful start, so the reset in the other branch leaves no
      // listener with a dangling pointer.
      simulator.set_stop_listener([script = midi.get()](std::int64_t t_us) { script->on_transport_stopped(t_us); });
    } else {
      log_line("no MIDI side: " + midi->last_error());
      midi.reset();
    }
  }
  OscServer osc(simulator, options->osc);
  if (!osc.start()) {
    log_line(osc.last_error());
    return 3;
  }
  PlayheadThread playhead(simulator, osc);
  ControlChannel control(simulator, osc, midi.get(), options->control_port);
  if (!control.start()) {
    log_line(control.last_error());
    return 3;
  }
  log_line("ready: OSC on 127.0.0.1:" + std::to_string(options->osc.command_port) + ", replies to port " +
           std::to_string(options->osc.reply_port) + ", control on 127.0.0.1:" + std::to_string(options->control_port) +
           (midi ? ", MIDI waiting for \"Gigrail\" and \"Gigrail Reply\"" : ", no MIDI"));

  int received = 0;
  sigwait(&end_signals, &received);
  log_line("stopping");
  return 0;
}
