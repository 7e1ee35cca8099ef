/*
 * Sends queued items one at a time, in order, on a single thread. enqueue adds at the back, run
 * takes from the front, and stop puts a marker behind them, so what was queued earlier is sent
 * before the thread ends. _mutex guards the queue and both flags.
 */
#include "web/emit_worker.hpp"

#include <chrono>

#include "core/thread_name.hpp"

namespace gigrail {

EmitWorker::EmitWorker(std::function<void(const std::string&, const nlohmann::json&, const std::string&)> send)
    : _send(std::move(send)), _thread([this] { run(); }) {}

EmitWorker::~EmitWorker() {
  stop(2.0);
  // A send still stuck past the bounded wait must not outlive this object's members.
  if (_thread.joinable()) _thread.join();
}

void EmitWorker::enqueue(std::string event, nlohmann::json payload, std::string latest_key) {
  {
    std::lock_guard lock(_mutex);
    // Once stopping, items are dropped, so none lands behind the marker.
    if (_stopping) return;
    _queue.push_back(Item{false, std::move(event), std::move(payload), std::move(latest_key)});
  }
  _wake.notify_one();
}

bool EmitWorker::stop(double timeout_s) {
  std::unique_lock lock(_mutex);
  if (!_stopping) {
    _stopping = true;
    _queue.push_back(Item{true, {}, {}, {}});
    _wake.notify_one();
  }
  const bool ended = _ended_signal.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return _ended; });
  lock.unlock();
  if (ended && _thread.joinable()) _thread.join();
  return ended;
}

void EmitWorker::run() {
  set_current_thread_name("ÉmissionsTempsRéel");
  for (;;) {
    Item item;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this] { return !_queue.empty(); });
      // Moved out under the lock and sent without it, so a slow send does not block enqueue.
      item = std::move(_queue.front());
      _queue.pop_front();
    }
    if (item.stop) break;
    try {
      _send(item.event, item.payload, item.latest_key);
    } catch (...) {
    }
  }
  std::lock_guard lock(_mutex);
  _ended = true;
  _ended_signal.notify_all();
}

}  // namespace gigrail
