#pragma once
// Named threads for calls that may block for seconds (a play request waits through its pre-roll), so they do
// not hold up the events queued behind them. Finished threads are joined when the next call starts.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace gigrail {

class BackgroundCalls {
 public:
  BackgroundCalls() = default;
  ~BackgroundCalls();  // joins every call still running
  BackgroundCalls(const BackgroundCalls&) = delete;
  BackgroundCalls& operator=(const BackgroundCalls&) = delete;
  BackgroundCalls(BackgroundCalls&&) = delete;
  BackgroundCalls& operator=(BackgroundCalls&&) = delete;

  // Runs `call` on a new thread named `thread_name`; an exception it throws is swallowed. Any thread.
  void run(const std::string& thread_name, std::function<void()> call);
  // Waits for every call started so far. Never from one of the calls.
  void join_all();

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex _mutex;
  std::list<Call> _calls;
};

}  // namespace gigrail
