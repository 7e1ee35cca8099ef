/*
 * Converts measured latencies into a lead in beats (ms / 1000 * tempo / 60, capped at
 * MAX_STOP_LEAD_BEATS), and keeps and summarises the sample windows such latencies come from.
 */
#include "engine/precise_timing.hpp"

#include <algorithm>
#include <cmath>

#include "engine/engine_constants.hpp"

namespace gigrail::engine {

double stop_lead_beats(bool midi_mode, std::optional<double> midi_latency_ms, std::optional<double> osc_latency_ms,
                       double offset_ms, std::optional<double> tempo) {
  if (!midi_mode && !osc_latency_ms) return AUTO_STOP_LEAD_BEATS;
  if (!tempo || *tempo == 0.0) return midi_mode ? 0.0 : AUTO_STOP_LEAD_BEATS;
  // OSC mode without a measurement has already returned, so the dereference is valid. The offset
  // applies to OSC mode only.
  const double effective_ms =
      midi_mode ? midi_latency_ms.value_or(0.0) : std::max(*osc_latency_ms, OSC_STOP_LATENCY_FLOOR_MS) + offset_ms;
  // A negative offset larger than the latency gives no lead instead of a negative one.
  const double total_ms = std::max(0.0, effective_ms);
  // 40 ms at 120 BPM gives 0.08 beat.
  return std::min(total_ms / 1000.0 * *tempo / 60.0, MAX_STOP_LEAD_BEATS);
}

double position_jump_lead_beats(std::optional<double> tempo, const std::vector<double>& latency_window_ms) {
  if (!tempo || latency_window_ms.empty()) return 0.0;
  const double slowest_ms = *std::max_element(latency_window_ms.begin(), latency_window_ms.end());
  return std::min(std::max(0.0, slowest_ms) / 1000.0 * *tempo / 60.0, MAX_STOP_LEAD_BEATS);
}

// The default rounding mode rounds halves to even.
double anchor_beat(double estimated_beats) { return std::nearbyint(estimated_beats); }

// Sorts its own copy, so the caller's window keeps its arrival order, which push_latency_sample()
// relies on to drop the oldest from the front.
double latency_median(std::vector<double> window_ms) {
  std::sort(window_ms.begin(), window_ms.end());
  const std::size_t middle = window_ms.size() / 2;
  if (window_ms.size() % 2 == 1) return window_ms[middle];
  return (window_ms[middle - 1] + window_ms[middle]) / 2.0;
}

void push_latency_sample(std::vector<double>& window_ms, double sample_ms, int kept) {
  window_ms.push_back(sample_ms);
  while (window_ms.size() > static_cast<std::size_t>(kept)) window_ms.erase(window_ms.begin());
}

}  // namespace gigrail::engine
