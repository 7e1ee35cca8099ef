/*
 * One thread blocks in wait() until start() or abort() sets _woken, which stays set, so a signal
 * given before the wait begins is not lost.
 */
#include "engine/play_start_gate.hpp"

#include <chrono>

namespace gigrail::engine {

void PlayStartGate::start() {
  std::lock_guard lock(_mutex);
  if (_aborted) return;
  _started = true;
  _woken = true;
  _woken_changed.notify_all();
}

void PlayStartGate::abort() {
  std::lock_guard lock(_mutex);
  if (!_started) _aborted = true;
  _woken = true;
  _woken_changed.notify_all();
}

bool PlayStartGate::wait(double timeout_s) {
  std::unique_lock lock(_mutex);
  // True covers both outcomes: the caller asks started() or aborted() which one happened.
  return _woken_changed.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return _woken; });
}

bool PlayStartGate::started() const {
  std::lock_guard lock(_mutex);
  return _started;
}

bool PlayStartGate::aborted() const {
  std::lock_guard lock(_mutex);
  return _aborted;
}

}  // namespace gigrail::engine
