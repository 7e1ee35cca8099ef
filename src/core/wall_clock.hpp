#pragma once
#include <chrono>

namespace gigrail {

// Wall-clock time as seconds since the epoch, the unit every timestamp of the program uses.
inline double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace gigrail
