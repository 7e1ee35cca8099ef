/*
 * Compares a reading with the last trusted position, and counts the readings that fail until they
 * are numerous and lasting enough to be accepted.
 */
#include "engine/position_checks.hpp"

#include <cmath>

#include "engine/engine_constants.hpp"

namespace gigrail::engine {

bool is_plausible_position(double t, const std::optional<TrustedPosition>& reference, double now_s,
                           std::optional<double> tempo_bpm, double tolerance_beats) {
  if (!reference) return true;
  const double elapsed_s = now_s - reference->at_s;
  const double expected_drift = tempo_bpm ? *tempo_bpm / 60.0 * elapsed_s : 0.0;
  // At 120 BPM, 3 s after the reference, the drift is 6 beats, so a tolerance of 20 accepts up to
  // 32 beats either way.
  return std::fabs(t - reference->beats) <= tolerance_beats + 2.0 * expected_drift;
}

bool ManualMoveStreak::observe(double reading_beats, double now_s) {
  if (_candidate_beats && std::fabs(reading_beats - *_candidate_beats) <= MANUAL_MOVE_TOLERANCE_BEATS) {
    ++_count;
  } else {
    _count = 1;
    _started_at_s = now_s;
  }
  // The candidate follows each reading, so a playhead creeping in small steps still extends the
  // streak.
  _candidate_beats = reading_beats;
  return _count >= MANUAL_MOVE_READINGS && now_s - _started_at_s >= MANUAL_MOVE_MIN_DURATION_S;
}

void ManualMoveStreak::reset() {
  _candidate_beats.reset();
  _count = 0;
  _started_at_s = 0.0;
}

bool RejectedReadingStreak::observe(double now_s) {
  if (_count == 0) _started_at_s = now_s;
  ++_count;
  return _count >= STABILISED_READINGS && now_s - _started_at_s >= STABILISED_MIN_DURATION_S;
}

void RejectedReadingStreak::reset() {
  _count = 0;
  _started_at_s = 0.0;
}

}  // namespace gigrail::engine
