#pragma once
// Keeps the playhead moving between requests: every millisecond it brings the transport up to date (so that
// loop wraps and quantized jumps are traced promptly) and hands the beats crossed to the OSC side.

#include <atomic>
#include <thread>

#include "osc_server.hpp"
#include "simulator.hpp"

namespace livesim {

class PlayheadThread {
 public:
  PlayheadThread(Simulator& simulator, OscServer& osc);
  ~PlayheadThread();
  PlayheadThread(const PlayheadThread&) = delete;
  PlayheadThread& operator=(const PlayheadThread&) = delete;
  PlayheadThread(PlayheadThread&&) = delete;
  PlayheadThread& operator=(PlayheadThread&&) = delete;

 private:
  void _run();

  Simulator& _simulator;
  OscServer& _osc;
  std::atomic<bool> _stopping{false};
  std::thread _thread;
};

}  // namespace livesim
