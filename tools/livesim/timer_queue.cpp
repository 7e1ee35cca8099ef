/*
 * Keeps tasks in a heap ordered by due time, then by posting order, and runs them one at a time on
 * its own thread, which sleeps until the earliest is due or a post wakes it.
 */
#include "timer_queue.hpp"

#include "core/thread_name.hpp"

namespace livesim {

TimerQueue::TimerQueue(const SimClock& clock, std::string thread_name)
    : _clock(clock), _thread_name(std::move(thread_name)), _thread([this] { _run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  // Waits for a task in progress to finish.
  _thread.join();
}

void TimerQueue::post_at(std::int64_t due_us, std::function<void()> task) {
  {
    std::lock_guard lock(_mutex);
    _entries.push({due_us, _next_order++, std::move(task)});
  }
  _wake.notify_one();
}

void TimerQueue::_run() {
  gigrail::set_current_thread_name(_thread_name);
  std::unique_lock lock(_mutex);
  while (!_stopping) {
    if (_entries.empty()) {
      _wake.wait(lock);
      continue;
    }
    const std::int64_t due_us = _entries.top().due_us;
    if (_clock.now_us() < due_us) {
      // A post may bring an earlier entry, so the loop looks at the top again after each wake-up.
      _wake.wait_until(lock, _clock.to_steady(due_us));
      continue;
    }
    // top() is const, hence the cast; the ordering does not read the task, and the entry is popped
    // at once.
    std::function<void()> task = std::move(const_cast<Entry&>(_entries.top()).task);
    _entries.pop();
    // Unlocked so that a task can itself call post_at.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace livesim
