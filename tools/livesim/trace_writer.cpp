/*
 * Callers turn events into text on their own thread and only queue it under the mutex. One worker
 * swaps the whole queue out and writes it with the mutex released, so a slow disk holds up no
 * caller. Destruction raises a flag, and the worker empties the queue before it is joined.
 */
#include "trace_writer.hpp"

#include "core/thread_name.hpp"

namespace livesim {

TraceWriter::TraceWriter(const std::string& path) {
  if (path.empty()) return;
  _file.open(path, std::ios::out | std::ios::trunc);
  if (_file) _thread = std::thread([this] { _run(); });
}

TraceWriter::~TraceWriter() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

void TraceWriter::record(std::int64_t t_us, const std::string& event, double position_beats,
                         const nlohmann::json& fields) {
  if (!_file.is_open()) return;
  nlohmann::json line = {{"t_us", t_us}, {"event", event}, {"position", position_beats}};
  line.update(fields);
  // Invalid UTF-8 becomes a replacement character here; the default strict handler would throw out
  // of record().
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::lock_guard lock(_mutex);
    _lines.push_back(std::move(text));
  }
  _wake.notify_one();
}

void TraceWriter::_run() {
  gigrail::set_current_thread_name("LivesimTrace");
  std::unique_lock lock(_mutex);
  while (true) {
    _wake.wait(lock, [this] { return _stopping || !_lines.empty(); });
    std::deque<std::string> batch;
    batch.swap(_lines);
    const bool stopping = _stopping;
    lock.unlock();
    for (const auto& text : batch) _file << text << '\n';
    _file.flush();  // tests read the file while the simulator runs
    lock.lock();
    // Lines queued during the write keep the loop going for one more batch.
    if (stopping && _lines.empty()) return;
  }
}

}  // namespace livesim
