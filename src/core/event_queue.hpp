#pragma once
// The one channel from the engine and background components to the operator's page.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gigrail {

struct Event {
  std::string kind;
  nlohmann::json payload;
};

// Unbounded FIFO; any thread may put, one poll thread takes.
class EventQueue {
 public:
  void put(std::string kind, nlohmann::json payload);
  // The oldest event, or nothing once `timeout` has passed with the queue empty.
  std::optional<Event> wait_pop(std::chrono::milliseconds timeout);
  std::size_t size() const;

 private:
  mutable std::mutex _mutex;
  std::condition_variable _not_empty;
  std::deque<Event> _events;
};

}  // namespace gigrail
