/*
 * Builds the whole record in memory first, then appends it under a mutex, so records from
 * different threads of this process do not mix.
 */
#include "core/crash_log.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "core/paths.hpp"
#include "core/version.hpp"

namespace gigrail {

namespace {

std::mutex crash_log_mutex;

std::string local_iso_time_to_second() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

std::string_view platform_identifier() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

void _log_crash(std::string_view kind, std::string_view description) {
  try {
    std::string record = "\n--- ";
    record += kind;
    record += " -- " + local_iso_time_to_second() + " -- v";
    record += PROGRAM_VERSION;
    record += " -- ";
    record += platform_identifier();
    record += " ---\n";
    record += description;
    // The header makes the record non-empty, so back() is valid even for an empty description.
    if (record.back() != '\n') record += '\n';

    std::lock_guard lock(crash_log_mutex);
    const std::filesystem::path path = _app_support_dir() / CRASH_LOG_FILE_NAME;
    std::error_code error;
    // The error_code form does not throw for a missing file, so the first record simply skips the
    // size test. A log of exactly 2,097,152 bytes is kept; one byte more and it is deleted.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > CRASH_LOG_MAX_BYTES) std::filesystem::remove(path, error);
    // Append mode creates the file when it is missing or was just removed.
    if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
      std::fwrite(record.data(), 1, record.size(), file);
      std::fclose(file);
    }
  } catch (...) {
    // the crash log is the last resort; it has nowhere to report its own failure
  }
}

}  // namespace gigrail
