#pragma once
// The simulator's truth: one JSON line per event, {"t_us": wall-clock µs, "event": name, "position": beats, ...},
// written by a thread of its own so that no caller (the MIDI callback included) waits on the disk.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace livesim {

class TraceWriter {
 public:
  // An empty path keeps no trace. False from is_open() when the file cannot be created.
  explicit TraceWriter(const std::string& path);
  ~TraceWriter();  // writes what is queued, then closes
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;
  TraceWriter(TraceWriter&&) = delete;
  TraceWriter& operator=(TraceWriter&&) = delete;

  bool is_open() const { return _file.is_open(); }
  // Any thread; never blocks on I/O. `fields` (an object) is merged after the three common keys.
  void record(std::int64_t t_us, const std::string& event, double position_beats,
              const nlohmann::json& fields = nlohmann::json::object());

 private:
  void _run();

  std::ofstream _file;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::string> _lines;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace livesim
