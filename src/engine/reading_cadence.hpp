#pragma once
#include <cstddef>
#include <deque>
#include <optional>

namespace gigrail::engine {

// How far apart fresh position readings arrive. AbletonOSC answers a query on its processing tick, so while
// Live plays the engine sees its position in steps of that tick (about 100 ms), whatever its own poll rate.
class ReadingCadence {
 public:
  static constexpr std::size_t INTERVALS_KEPT = 9;
  // A longer gap is a pause in the readings (Live silent, a transport sequence holding the loop), not the cadence.
  static constexpr double LONGEST_INTERVAL_S = 0.5;

  void observe(double read_at_s);
  void forget();
  // Median of the recent intervals; none before the first interval.
  std::optional<double> interval_s() const;

 private:
  std::optional<double> _last_read_at;
  std::deque<double> _intervals;
};

}  // namespace gigrail::engine
