/*
 * Builds the whole line first, then writes and flushes it under one lock, keeping threads' lines
 * apart.
 */
#include "sim_log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace livesim {

void log_line(std::string_view text) {
  static std::mutex mutex;
  const std::string line = "livesim: " + std::string(text) + "\n";
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace livesim
