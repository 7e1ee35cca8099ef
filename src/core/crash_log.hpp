#pragma once
// "crash.log" of the per-user folder: one record per exception that nobody handled.

#include <cstdint>
#include <string_view>

namespace gigrail {

inline constexpr std::string_view CRASH_LOG_FILE_NAME = "crash.log";
// A crash log larger than this is deleted before the next record, so a crash loop cannot fill the disk.
inline constexpr std::uintmax_t CRASH_LOG_MAX_BYTES = 2097152;

// "linux", "darwin" or "win32".
std::string_view platform_identifier();

// Appends a blank line, "--- {kind} -- {local time, ISO, to the second} -- v{version} -- {platform} ---" and
// `description` (one or more lines). Never throws. Any thread.
void _log_crash(std::string_view kind, std::string_view description);

}  // namespace gigrail
