#pragma once
// Runs small tasks at given instants on one thread of its own: delayed OSC replies, beat pushes,
// held-back MIDI confirmations. Tasks must be short; they run in time order.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "sim_clock.hpp"

namespace livesim {

class TimerQueue {
 public:
  TimerQueue(const SimClock& clock, std::string thread_name);
  ~TimerQueue();  // drops what has not run yet
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  TimerQueue(TimerQueue&&) = delete;
  TimerQueue& operator=(TimerQueue&&) = delete;

  void post_at(std::int64_t due_us, std::function<void()> task);  // any thread

 private:
  struct Entry {
    std::int64_t due_us;
    std::uint64_t order;
    std::function<void()> task;
    bool operator>(const Entry& other) const {
      return due_us != other.due_us ? due_us > other.due_us : order > other.order;
    }
  };
  void _run();

  const SimClock& _clock;
  std::string _thread_name;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> _entries;
  std::uint64_t _next_order = 0;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace livesim
