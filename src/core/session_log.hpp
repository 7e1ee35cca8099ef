#pragma once
// The persistent session log: every journal line, timestamped, in "session.log" of the per-user folder with
// three older generations "session.log.1" (newest) to "session.log.3".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace gigrail {

inline constexpr std::string_view SESSION_LOG_FILE_NAME = "session.log";
// The current file is rotated before a line is added once it is larger than this.
inline constexpr std::uintmax_t SESSION_LOG_ROTATE_BYTES = 2097152;
inline constexpr int SESSION_LOG_GENERATIONS = 3;

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, the milliseconds truncated (never rounded up into the next second).
std::string format_session_log_time(std::chrono::system_clock::time_point time);

// Appends "<time> <text>\n" (text in UTF-8), rotating first when the file is too large. Never throws; a line
// that cannot be written is lost. Any thread.
void _append_session_log(std::string_view text);

}  // namespace gigrail
