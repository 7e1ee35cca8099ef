#pragma once
// Measures, without ever acting, how accurate the timecode fallback would be if Live fell silent now: keeps
// frozen copies of past calibrations (anchors), compares what each predicts with the position Live reports,
// grouped by anchor age, and gives one journal line per minute of measurement.

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ltc/ltc_position_source.hpp"

namespace gigrail::ltc {

struct LTCShadowSummary {
  int ticks = 0;         // measuring instants of the class
  double median_ms = 0;  // median of absolute errors
  double max_ms = 0;     // largest absolute error
  double bias_ms = 0;    // median of signed errors; positive: the fallback would be ahead (a stop too early)
};

// Engine thread only; no lock. The source must outlive the shadow.
class LTCFallbackShadow {
 public:
  using Clock = std::function<double()>;  // wall-clock epoch seconds, the same clock as the source's

  static constexpr std::array<double, 2> AGE_EDGES_S = {10.0, 60.0};
  static constexpr int FAMILY_COUNT = 3;  // anchors under 10 s, 10 to 60 s, 60 s and over
  static constexpr double SAMPLE_PERIOD_S = 0.5;
  static constexpr double SETTLE_S = 1.5;
  static constexpr double SIGNAL_MAX_AGE_S = 0.5;
  static constexpr double ANCHOR_EVERY_S = 10.0;
  static constexpr double ANCHOR_KEEP_S = 300.0;
  static constexpr double REPORT_PERIOD_S = 60.0;
  static constexpr double FLUSH_MIN_S = 20.0;
  static constexpr int MIN_TICKS = 8;
  static constexpr double STILL_FRACTION = 0.2;
  static constexpr double JUMP_BEATS = 1.0;
  static constexpr double MAX_GAP_S = 5.0;
  static constexpr std::size_t MAX_SAMPLES = 6000;

  explicit LTCFallbackShadow(const LTCPositionSource& source, Clock clock = {});
  LTCFallbackShadow(const LTCFallbackShadow&) = delete;
  LTCFallbackShadow& operator=(const LTCFallbackShadow&) = delete;

  // Called right after LTCPositionSource::calibrate with the same position and tempo and the active song's
  // name. Answers a "[ltc] Précision du repli LTC ..." journal line when a report is due, else std::nullopt.
  // Odd data (absent or non-finite tempo, tempo <= 0, non-finite position) restarts the measure.
  std::optional<std::string> observe(double position_beats, std::optional<double> tempo_bpm,
                                     const std::optional<std::string>& marker_key);

  // The measurement window of one age class (0 to FAMILY_COUNT - 1); std::nullopt below MIN_TICKS instants.
  std::optional<LTCShadowSummary> summary(int family) const;

 private:
  struct Anchor {
    LTCCalibration calibration;
    double frozen_at;
  };

  void restart(double now);
  void measure(double now, double elapsed_s, double ltc_seconds, double position_beats, double tempo_bpm);
  std::optional<std::string> report();

  const LTCPositionSource& _source;
  Clock _clock;
  std::optional<double> _last_observed_at;
  std::optional<double> _last_position_beats;
  double _settle_until = 0.0;
  bool _still = false;
  std::optional<std::string> _song_key;
  std::deque<Anchor> _anchors;  // oldest first
  std::array<std::deque<double>, FAMILY_COUNT> _errors_ms;
  std::array<int, FAMILY_COUNT> _ticks{};
  double _measured_s = 0.0;
};

// Median of the values; the mean of the two middle values for an even count; 0 for none.
double median_of(std::vector<double> values);

}  // namespace gigrail::ltc
