#pragma once
// Human-readable log lines on standard error; the trace file is the machine-readable record.

#include <string_view>

namespace livesim {

void log_line(std::string_view text);  // any thread

}  // namespace livesim
