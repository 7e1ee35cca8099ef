#pragma once
// The simulator's one clock: wall-clock microseconds (CLOCK_REALTIME read once at start-up) carried forward
// by the steady clock, so song positions computed from it never jump when the system clock is adjusted,
// while the trace stays comparable with the wall-clock times the program and the tests take.

#include <chrono>
#include <cstdint>

namespace livesim {

class SimClock {
 public:
  SimClock()
      : _steady_origin(std::chrono::steady_clock::now()),
        _wall_origin_us(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()) {}

  std::int64_t now_us() const { return to_us(std::chrono::steady_clock::now()); }

  std::int64_t to_us(std::chrono::steady_clock::time_point t) const {
    return _wall_origin_us + std::chrono::duration_cast<std::chrono::microseconds>(t - _steady_origin).count();
  }

  std::chrono::steady_clock::time_point to_steady(std::int64_t us) const {
    return _steady_origin + std::chrono::microseconds(us - _wall_origin_us);
  }

 private:
  std::chrono::steady_clock::time_point _steady_origin;
  std::int64_t _wall_origin_us;
};

}  // namespace livesim
