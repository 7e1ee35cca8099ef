#pragma once
#include <chrono>

namespace gigrail::engine {

// Seconds on the steady clock, for waits and ages inside the engine (never a wall-clock time).
inline double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace gigrail::engine
