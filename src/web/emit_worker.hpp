#pragma once
// The thread "ÉmissionsTempsRéel": beats and meter levels are only queued by their producers (the OSC listener,
// the audio thread) and sent from here, so a burst of them never delays those threads.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace gigrail {

class EmitWorker {
 public:
  // `send(event, payload, latest_key)` runs on the worker thread; its exceptions are swallowed (a lost beat or
  // level is corrected by the next one). Starts the thread.
  explicit EmitWorker(std::function<void(const std::string&, const nlohmann::json&, const std::string&)> send);
  ~EmitWorker();
  EmitWorker(const EmitWorker&) = delete;
  EmitWorker& operator=(const EmitWorker&) = delete;
  EmitWorker(EmitWorker&&) = delete;
  EmitWorker& operator=(EmitWorker&&) = delete;

  // Any thread; never blocks on the network.
  void enqueue(std::string event, nlohmann::json payload, std::string latest_key);
  // Queues the stop marker behind what is queued and waits at most `timeout_s` for the thread. Idempotent.
  // True when the thread ended in time.
  bool stop(double timeout_s);

 private:
  struct Item {
    bool stop = false;
    std::string event;
    nlohmann::json payload;
    std::string latest_key;
  };
  void run();

  std::function<void(const std::string&, const nlohmann::json&, const std::string&)> _send;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _ended_signal;
  std::deque<Item> _queue;
  bool _stopping = false;
  bool _ended = false;
  std::thread _thread;
};

}  // namespace gigrail
