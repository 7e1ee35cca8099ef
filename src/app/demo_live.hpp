#pragma once
// The demo: when no Live answers on this machine, the bundled Live simulator plays the demo show.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace gigrail {

// True when something answers the cue-point query on AbletonOSC's port within timeout_s, or when the
// reply port is held by another program (starting a simulator would not help then; the engine start
// reports the busy port).
bool live_answers(double timeout_s);

class DemoLive {
 public:
  DemoLive() = default;
  ~DemoLive();  // ends the simulator it started
  DemoLive(const DemoLive&) = delete;
  DemoLive& operator=(const DemoLive&) = delete;
  DemoLive(DemoLive&&) = delete;
  DemoLive& operator=(DemoLive&&) = delete;

  // Starts the simulator on the demo show and waits until it answers. False with last_error() otherwise.
  bool start();
  const std::string& last_error() const { return _last_error; }

 private:
  void end_simulator();

  pid_t _pid = -1;
  std::string _last_error;
};

}  // namespace gigrail
