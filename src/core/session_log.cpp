/*
 * Formats a timestamped line, rotates the log if it has grown too large, then appends the line,
 * all under one mutex so that no thread can write while another is renaming files. Failures stay
 * inside: file errors are ignored and exceptions are caught.
 */
#include "core/session_log.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "core/paths.hpp"

namespace gigrail {

namespace {

std::mutex session_log_mutex;

std::filesystem::path generation_path(const std::filesystem::path& current, int generation) {
  return current.string() + "." + std::to_string(generation);
}

void rotate_when_full(const std::filesystem::path& current) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(current, error);
  // A missing file also lands here through `error`, as there is nothing to rotate; a file of
  // exactly the limit is still appended to.
  if (error || size <= SESSION_LOG_ROTATE_BYTES) return;
  // Goes from the oldest down so that no generation is overwritten before it has moved: .2
  // replaces .3, .1 becomes .2, and the current file then becomes .1.
  for (int generation = SESSION_LOG_GENERATIONS; generation > 1; --generation) {
    const std::filesystem::path older = generation_path(current, generation - 1);
    if (std::filesystem::exists(older, error)) std::filesystem::rename(older, generation_path(current, generation), error);
  }
  std::filesystem::rename(current, generation_path(current, 1), error);
}

}  // namespace

std::string format_session_log_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past even before the epoch, which keeps the milliseconds within 0 to
  // 999: -0.25 s gives second -1 and 750 ms.
  const auto whole_seconds = floor<seconds>(time);
  const auto milliseconds_part = duration_cast<milliseconds>(floor<milliseconds>(time) - whole_seconds).count();
  const std::time_t as_time_t = system_clock::to_time_t(whole_seconds);
  std::tm local{};
  localtime_r(&as_time_t, &local);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(milliseconds_part));
  return text;
}

void _append_session_log(std::string_view text) {
  try {
    // The clock is read under the lock so that the lines of all threads stay in time order.
    std::lock_guard lock(session_log_mutex);
    std::string line = format_session_log_time(std::chrono::system_clock::now());
    line += ' ';
    line += text;
    line += '\n';
    const std::filesystem::path current = _app_support_dir() / SESSION_LOG_FILE_NAME;
    rotate_when_full(current);
    // Opened and closed for each line, so the text leaves the stdio buffer at once and no handle
    // of this function is open during a rename.
    if (std::FILE* file = std::fopen(current.c_str(), "ab")) {
      std::fwrite(line.data(), 1, line.size(), file);
      std::fclose(file);
    }
  } catch (...) {
    // logging must never reach into the caller
  }
}

}  // namespace gigrail
