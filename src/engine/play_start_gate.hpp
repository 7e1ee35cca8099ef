#pragma once
// The rendezvous that lets a standby's prepared PLAY wait for the primary's start signal.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace gigrail::engine {

// new -> started (start()) or aborted (abort() before any start); both final, never both. Any thread.
class PlayStartGate {
 public:
  explicit PlayStartGate(std::optional<std::string> play_id = std::nullopt) : _play_id(std::move(play_id)) {}
  PlayStartGate(const PlayStartGate&) = delete;
  PlayStartGate& operator=(const PlayStartGate&) = delete;

  // Gives the start signal and wakes the waiter; nothing once aborted.
  void start();
  // Cancels unless already started; always wakes the waiter.
  void abort();
  // Blocks until woken or `timeout_s` has passed; true when woken.
  bool wait(double timeout_s);

  bool started() const;
  bool aborted() const;
  const std::optional<std::string>& play_id() const { return _play_id; }

 private:
  const std::optional<std::string> _play_id;
  mutable std::mutex _mutex;
  std::condition_variable _woken_changed;
  bool _started = false;
  bool _aborted = false;
  bool _woken = false;
};

}  // namespace gigrail::engine
