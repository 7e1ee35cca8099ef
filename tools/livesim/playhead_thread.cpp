/*
 * Advances the simulator about every millisecond on its own thread and passes the crossed beats
 * on; the simulator and server must outlive it.
 */
#include "playhead_thread.hpp"

#include <chrono>

#include "core/thread_name.hpp"

namespace livesim {

namespace {
constexpr auto PLAYHEAD_STEP = std::chrono::milliseconds(1);
}

PlayheadThread::PlayheadThread(Simulator& simulator, OscServer& osc)
    : _simulator(simulator), _osc(osc), _thread([this] { _run(); }) {}

PlayheadThread::~PlayheadThread() {
  _stopping = true;
  _thread.join();
}

void PlayheadThread::_run() {
  gigrail::set_current_thread_name("LivesimPlayhead");
  auto next = std::chrono::steady_clock::now();
  while (!_stopping) {
    _osc.push_beats(_simulator.advance_playhead());
    next += PLAYHEAD_STEP;
    const auto now = std::chrono::steady_clock::now();
    // After a stall the schedule restarts from now, instead of running the missed steps in a
    // burst.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace livesim
