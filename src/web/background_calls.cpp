/*
 * Gives each call its own thread and keeps that thread listed until a later run or join_all joins
 * it.
 */
#include "web/background_calls.hpp"

#include <atomic>

#include "core/thread_name.hpp"

namespace gigrail {

BackgroundCalls::~BackgroundCalls() { join_all(); }

void BackgroundCalls::run(const std::string& thread_name, std::function<void()> call) {
  std::list<Call> finished;
  std::lock_guard lock(_mutex);
  for (auto it = _calls.begin(); it != _calls.end();) {
    // Taken before the splice, which moves the node, and the iterator to it, into the other list.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), _calls, it);
    it = next;
  }
  Call started;
  started.thread = std::thread([thread_name, call = std::move(call), done = started.done] {
    set_current_thread_name(thread_name);
    try {
      call();
    } catch (...) {
      // A failed request must not end the process; the host logs its own failures.
    }
    done->store(true);
  });
  _calls.push_back(std::move(started));
  for (auto& call : finished) call.thread.join();
}

void BackgroundCalls::join_all() {
  std::list<Call> calls;
  {
    std::lock_guard lock(_mutex);
    // Taking the list out lets the joins below run without the lock, so run is not held up by
    // them.
    calls.swap(_calls);
  }
  for (auto& call : calls) {
    if (call.thread.joinable()) call.thread.join();
  }
}

}  // namespace gigrail
