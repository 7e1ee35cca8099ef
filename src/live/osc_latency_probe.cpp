/*
 * Measures how long a tempo query takes to come back and how the reply arrivals fall within a 100
 * ms cycle. Probes run one after another on the calling thread, by count or until a deadline, and
 * collect their results in one shared record. The round trips are then sorted for median and
 * extremes, while the arrival times go to the circular statistics. Unanswered probes count as
 * attempts but add no sample.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "core/wall_clock.hpp"
#include "live/osc_addresses.hpp"
#include "live/osc_client.hpp"

namespace gigrail::live {

namespace {

constexpr double MIN_PROBE_DURATION_S = 0.1;
constexpr double TICK_PERIOD_MS = 100.0;  // AbletonOSC's processing cycle

// The two vectors grow together, one entry per answered probe; attempts also counts the time-outs.
struct ProbeSamples {
  std::vector<double> round_trips_ms;
  std::vector<double> receive_times_s;
  int attempts = 0;
};

// One probe query; the tempo read has no side effect on the set.
void probe_once(AbletonOSCClient& client, double timeout_s, ProbeSamples& samples) {
  // The steady clock times the round trip, so a system clock adjustment cannot distort it; the
  // wall clock is used only for the arrival stamp.
  const auto sent_at = std::chrono::steady_clock::now();
  const auto reply = client.query(TEMPO_GET_ADDRESS, {}, timeout_s);
  const auto received_at = std::chrono::steady_clock::now();
  ++samples.attempts;
  if (!reply) return;
  samples.round_trips_ms.push_back(std::chrono::duration<double, std::milli>(received_at - sent_at).count());
  samples.receive_times_s.push_back(wall_clock_seconds());
}

void pause(double pause_s) {
  if (pause_s > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(pause_s));
}

// Needs a sorted, non-empty vector. For 4, 6, 9, 11 the middle index is 2 and the result is (6 +
// 9) / 2 = 7.5.
double median_of_sorted(const std::vector<double>& sorted) {
  const std::size_t middle = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[middle];
  return (sorted[middle - 1] + sorted[middle]) / 2.0;
}

}  // namespace

RoundTripLatency measure_round_trip_latency(AbletonOSCClient& client, int samples, double timeout_s,
                                            std::optional<double> duration_seconds,
                                            const LatencyProgress& progress_callback, double pause_s) {
  ProbeSamples probe;
  if (duration_seconds) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(std::max(MIN_PROBE_DURATION_S, *duration_seconds)));
    // The deadline is checked only between probes, so the last one may run past it by its time-out
    // and the pause.
    while (std::chrono::steady_clock::now() < deadline) {
      probe_once(client, timeout_s, probe);
      if (progress_callback) {
        const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The ratio uses the requested duration, not the raised minimum: a request of 0.05 s
        // probes for 0.1 s and reports 1 from halfway on. Zero or less reports 1 without dividing.
        const double ratio = *duration_seconds > 0.0 ? std::min(1.0, elapsed_s / *duration_seconds) : 1.0;
        progress_callback(probe.attempts, ratio);
      }
      pause(pause_s);
    }
  } else {
    const int attempts = std::max(1, samples);
    for (int i = 0; i < attempts; ++i) {
      probe_once(client, timeout_s, probe);
      if (progress_callback) progress_callback(probe.attempts, std::nullopt);
      pause(pause_s);
    }
  }

  RoundTripLatency result;
  result.samples_total = probe.attempts;
  // Leaves the median empty and keeps the code below from reading an empty vector.
  if (probe.round_trips_ms.empty()) return result;
  std::sort(probe.round_trips_ms.begin(), probe.round_trips_ms.end());
  result.median_ms = median_of_sorted(probe.round_trips_ms);
  result.min_ms = probe.round_trips_ms.front();
  result.max_ms = probe.round_trips_ms.back();
  result.samples_ok = static_cast<int>(probe.round_trips_ms.size());
  std::tie(result.tick_phase_resultant_length, result.tick_phase_ms) =
      _circular_phase_stats(probe.receive_times_s, TICK_PERIOD_MS);
  return result;
}

// Places each time as an angle on a circle of one period and averages the unit vectors, so phases
// on both sides of the wrap stay close. With a 100 ms period, 95 and 5 average to 0, not 50, with
// a length of about 0.95. Equal phases give length 1, evenly spread ones about 0.
std::pair<double, double> _circular_phase_stats(const std::vector<double>& timestamps_seconds, double period_ms) {
  // The negated comparison also turns away a NaN period.
  if (timestamps_seconds.empty() || !(period_ms > 0.0)) return {0.0, 0.0};
  constexpr double TWO_PI = 2.0 * std::numbers::pi;
  double cosine_sum = 0.0;
  double sine_sum = 0.0;
  for (const double t : timestamps_seconds) {
    double phase_ms = std::fmod(t * 1000.0, period_ms);
    // fmod keeps the sign of its input: -30 becomes 70.
    if (phase_ms < 0.0) phase_ms += period_ms;
    const double angle = phase_ms / period_ms * TWO_PI;
    cosine_sum += std::cos(angle);
    sine_sum += std::sin(angle);
  }
  const double count = static_cast<double>(timestamps_seconds.size());
  const double mean_cosine = cosine_sum / count;
  const double mean_sine = sine_sum / count;
  const double resultant_length = std::sqrt(mean_cosine * mean_cosine + mean_sine * mean_sine);
  double mean_angle = std::atan2(mean_sine, mean_cosine);
  // atan2 returns angles from -pi to pi; a quarter turn backwards becomes three quarters forward,
  // or 75 ms of 100.
  if (mean_angle < 0.0) mean_angle += TWO_PI;
  double mean_phase_ms = mean_angle / TWO_PI * period_ms;
  if (mean_phase_ms >= period_ms) mean_phase_ms -= period_ms;  // rounding can land exactly on the period
  return {resultant_length, mean_phase_ms};
}

}  // namespace gigrail::live
