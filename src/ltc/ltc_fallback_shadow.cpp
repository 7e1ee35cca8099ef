/*
 * Scores the timecode extrapolation against the positions Live reports while it still answers.
 * Each sampled observe passes a series of gates (usable input, no long gap, movement, no jump,
 * settling over, recent signal) before the held anchors are compared with the reported position.
 * An interruption calls restart, which drops the anchors but leaves errors, ticks and measured
 * seconds alone, so one report can span several stretches of playback.
 */
#include "ltc/ltc_fallback_shadow.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/wall_clock.hpp"

namespace gigrail::ltc {

namespace {

constexpr double BIAS_SIDE_MS = 0.5;
constexpr std::array<const char*, LTCFallbackShadow::FAMILY_COUNT> FAMILY_LABELS = {
    "depuis moins de 10 s", "depuis 10 à 60 s", "depuis plus de 60 s"};

int family_of_age(double age_s) {
  int family = 0;
  // An age equal to an edge goes to the older class: 9.9 s gives 0, 10 s gives 1 and 60 s gives 2.
  while (family < static_cast<int>(LTCFallbackShadow::AGE_EDGES_S.size()) &&
         age_s >= LTCFallbackShadow::AGE_EDGES_S[family]) {
    ++family;
  }
  return family;
}

// One decimal below 10 ms in absolute value, whole milliseconds otherwise.
std::string format_ms(double milliseconds) {
  char text[64];
  std::snprintf(text, sizeof text, std::fabs(milliseconds) < 10.0 ? "%.1f" : "%.0f", milliseconds);
  return text;
}

std::string class_text(int family, const LTCShadowSummary& summary) {
  std::string side = summary.bias_ms >= BIAS_SIDE_MS    ? "repli en avance"
                     : summary.bias_ms <= -BIAS_SIDE_MS ? "repli en retard"
                                                        : "repli sans biais";
  if (std::fabs(summary.bias_ms) >= BIAS_SIDE_MS) {
    side += " de " + format_ms(std::fabs(summary.bias_ms)) + " ms";
  }
  return std::string("si Ableton se taisait ") + FAMILY_LABELS[family] + " : écart médian " +
         format_ms(summary.median_ms) + " ms, max " + format_ms(summary.max_ms) + " ms (" + side + ")";
}

}  // namespace

// Works on its own copy because nth_element reorders it. Nothing before the upper middle is then
// greater than it, so the largest value of that part is the lower middle: {4, 1, 3, 2} has upper
// 3, lower 2 and median 2.5.
double median_of(std::vector<double> values) {
  if (values.empty()) {
    return 0.0;
  }
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + middle, values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) {
    return upper;
  }
  const double lower = *std::max_element(values.begin(), values.begin() + middle);
  return (lower + upper) / 2.0;
}

LTCFallbackShadow::LTCFallbackShadow(const LTCPositionSource& source, Clock clock)
    : _source(source), _clock(clock ? std::move(clock) : Clock(&wall_clock_seconds)) {}

std::optional<std::string> LTCFallbackShadow::observe(double position_beats, std::optional<double> tempo_bpm,
                                                      const std::optional<std::string>& marker_key) {
  const double now = _clock();
  // A clock that stepped back is let through, so that the check further down restarts the measure
  // instead of waiting for the old time to return.
  if (_last_observed_at && now >= *_last_observed_at && now - *_last_observed_at < SAMPLE_PERIOD_S) {
    return std::nullopt;
  }
  // Copied before being overwritten; the new sample is stored even if a later gate rejects it, so
  // the next advance spans one sampling step.
  const std::optional<double> previous_at = _last_observed_at;
  const std::optional<double> previous_position = _last_position_beats;
  _last_observed_at = now;
  _last_position_beats = position_beats;

  if (!std::isfinite(position_beats) || !tempo_bpm || !std::isfinite(*tempo_bpm) || *tempo_bpm <= 0.0) {
    _last_position_beats.reset();
    restart(now);
    return std::nullopt;
  }
  const double tempo = *tempo_bpm;
  if (!previous_at || !previous_position || now < *previous_at || now - *previous_at > MAX_GAP_S) {
    restart(now);
    return std::nullopt;
  }
  const double elapsed_s = now - *previous_at;
  const double advance = position_beats - *previous_position;
  // Half a second at 120 BPM should advance 1 beat; less than 0.2 beat then counts as still.
  const double expected = elapsed_s * tempo / 60.0;

  if (std::fabs(advance) < STILL_FRACTION * expected) {
    std::optional<std::string> line;
    // Only the first still sample can flush, so a pause reports 20 s or more of measurement once,
    // without waiting for the full minute.
    if (!_still && _measured_s >= FLUSH_MIN_S) {
      line = report();
    }
    _still = true;
    restart(now);
    return line;
  }
  // The interval that ends a pause may be partly still, so it only starts the settling time.
  if (_still) {
    _still = false;
    restart(now);
    return std::nullopt;
  }
  if (std::fabs(advance - expected) > JUMP_BEATS) {
    restart(now);
    return std::nullopt;
  }
  // No restart here: it would push the deadline forward at each sample and measuring would never
  // begin.
  if (now < _settle_until) {
    return std::nullopt;
  }
  if (!_source.has_recent_signal(now, SIGNAL_MAX_AGE_S)) {
    restart(now);
    return std::nullopt;
  }
  const std::optional<LTCCalibration> calibration = _source.calibration_state();
  const std::optional<double> ltc_seconds = _source.ltc_seconds_now(now);
  if (!calibration || !ltc_seconds) {
    return std::nullopt;
  }
  if (marker_key != _song_key) {
    // Another song has another tempo: older anchors would measure the wrong thing.
    _song_key = marker_key;
    _anchors.clear();
  }
  // Comes before the freeze below, otherwise a new anchor would be compared with the very position
  // it was made from and add an error near zero.
  measure(now, elapsed_s, *ltc_seconds, position_beats, tempo);

  // Freeze only a calibration made by this very read, so the anchor pairs a real position with its LTC time.
  if (calibration->position_beats == position_beats && calibration->tempo_bpm == tempo &&
      (_anchors.empty() || now - _anchors.back().frozen_at >= ANCHOR_EVERY_S)) {
    _anchors.push_back(Anchor{*calibration, now});
  }
  while (!_anchors.empty() && now - _anchors.front().frozen_at > ANCHOR_KEEP_S) {
    _anchors.pop_front();
  }
  if (_measured_s >= REPORT_PERIOD_S) {
    return report();
  }
  return std::nullopt;
}

std::optional<LTCShadowSummary> LTCFallbackShadow::summary(int family) const {
  if (family < 0 || family >= FAMILY_COUNT || _ticks[family] < MIN_TICKS || _errors_ms[family].empty()) {
    return std::nullopt;
  }
  const std::deque<double>& errors = _errors_ms[family];
  std::vector<double> absolute;
  absolute.reserve(errors.size());
  for (const double error : errors) {
    absolute.push_back(std::fabs(error));
  }
  LTCShadowSummary result;
  result.ticks = _ticks[family];
  // Must precede the median, which moves the vector away.
  result.max_ms = *std::max_element(absolute.begin(), absolute.end());
  result.median_ms = median_of(std::move(absolute));
  // Signed errors of -4 and 4 ms give a median error of 4 but a bias of 0.
  result.bias_ms = median_of(std::vector<double>(errors.begin(), errors.end()));
  return result;
}

void LTCFallbackShadow::restart(double now) {
  _anchors.clear();
  _settle_until = now + SETTLE_S;
}

void LTCFallbackShadow::measure(double now, double elapsed_s, double ltc_seconds, double position_beats,
                                double tempo_bpm) {
  // Ticks count instants, not errors: three anchors of one class add three errors but a single
  // tick.
  std::array<bool, FAMILY_COUNT> received{};
  for (const Anchor& anchor : _anchors) {
    const double predicted = LTCPositionSource::extrapolate_beats(anchor.calibration, ltc_seconds);
    // At 120 BPM a prediction 0.01 beat ahead gives 0.01 * 60000 / 120 = 5 ms.
    const double error_ms = (predicted - position_beats) * 60000.0 / tempo_bpm;
    if (!std::isfinite(error_ms)) {
      continue;
    }
    const int family = family_of_age(now - anchor.frozen_at);
    std::deque<double>& errors = _errors_ms[family];
    errors.push_back(error_ms);
    if (errors.size() > MAX_SAMPLES) {
      errors.pop_front();
    }
    received[family] = true;
  }
  // Time is credited only when some anchor gave a finite error, so the reported seconds cover
  // actual comparisons.
  if (std::none_of(received.begin(), received.end(), [](bool got) { return got; })) {
    return;
  }
  for (int family = 0; family < FAMILY_COUNT; ++family) {
    if (received[family]) {
      ++_ticks[family];
    }
  }
  _measured_s += elapsed_s;
}

std::optional<std::string> LTCFallbackShadow::report() {
  std::string classes;
  for (int family = 0; family < FAMILY_COUNT; ++family) {
    if (const std::optional<LTCShadowSummary> result = summary(family)) {
      if (!classes.empty()) {
        classes += " ; ";
      }
      classes += class_text(family, *result);
    }
  }
  // No class has enough ticks yet, so the window is kept and goes on growing.
  if (classes.empty()) {
    return std::nullopt;
  }
  char measured[64];
  std::snprintf(measured, sizeof measured, "%.0f", _measured_s);
  // Classes too thin to appear in the line are emptied as well, so that all windows start
  // together.
  for (int family = 0; family < FAMILY_COUNT; ++family) {
    _errors_ms[family].clear();
    _ticks[family] = 0;
  }
  _measured_s = 0.0;
  return std::string("[ltc] Précision du repli LTC sur ") + measured +
         " s de mesure (mesure seule, rien n'est commandé) -- " + classes + ".";
}

}  // namespace gigrail::ltc
