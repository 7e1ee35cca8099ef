/*
 * Keeps the latest gaps between readings in a sliding window and reports their median, so one late
 * reading hardly shifts the result.
 */
#include "engine/reading_cadence.hpp"

#include <vector>

#include "engine/precise_timing.hpp"

namespace gigrail::engine {

void ReadingCadence::observe(double read_at_s) {
  if (_last_read_at) {
    const double interval = read_at_s - *_last_read_at;
    if (interval > 0.0 && interval <= LONGEST_INTERVAL_S) {
      _intervals.push_back(interval);
      if (_intervals.size() > INTERVALS_KEPT) _intervals.pop_front();
    }
  }
  // Updated even when the gap was refused, so the next interval starts from this reading.
  _last_read_at = read_at_s;
}

// Keeps the intervals; only the gap across the interruption goes uncounted.
void ReadingCadence::forget() { _last_read_at.reset(); }

std::optional<double> ReadingCadence::interval_s() const {
  if (_intervals.empty()) return std::nullopt;
  return latency_median(std::vector<double>(_intervals.begin(), _intervals.end()));
}

}  // namespace gigrail::engine
