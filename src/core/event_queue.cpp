/*
 * A locked deque: producers add at the back and wake one waiter, the consumer takes from the
 * front.
 */
#include "core/event_queue.hpp"

namespace gigrail {

void EventQueue::put(std::string kind, nlohmann::json payload) {
  {
    std::lock_guard lock(_mutex);
    _events.push_back({std::move(kind), std::move(payload)});
  }
  _not_empty.notify_one();
}

std::optional<Event> EventQueue::wait_pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  // The predicate is tested before waiting and after each wake-up, so a spurious one returns
  // nothing early.
  if (!_not_empty.wait_for(lock, timeout, [this] { return !_events.empty(); })) return std::nullopt;
  Event event = std::move(_events.front());
  _events.pop_front();
  return event;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(_mutex);
  return _events.size();
}

}  // namespace gigrail
