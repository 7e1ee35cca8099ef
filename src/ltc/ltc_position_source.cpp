/*
 * Keeps a timeline of accepted timecode frames and, beside it, the latest pairing of timecode with
 * a song position. Frames feed the timeline through on_ltc_frame, calibrate pairs its current time
 * with beats and tempo, and estimates run the timeline forward by the clock before converting the
 * distance from the pairing into beats. The clock is read before the mutex is taken, and both
 * halves of the state are touched only under that mutex.
 */
#include "ltc/ltc_position_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/wall_clock.hpp"

namespace gigrail::ltc {

namespace {
constexpr double DAY_S = 86400.0;
constexpr double HALF_DAY_S = 43200.0;
}  // namespace

// Shifts by half a day, reduces modulo a day and shifts back. From 86390 s to 10 s the raw
// difference is -86380; the steps give -43180, then 43220 after adding a day, then 20 s.
double wrap_day(double seconds_difference) {
  double remainder = std::fmod(seconds_difference + HALF_DAY_S, DAY_S);
  if (remainder < 0.0) {
    remainder += DAY_S;
  }
  // A tiny negative remainder can round up to a whole day, which would land outside the range.
  if (remainder >= DAY_S) {
    remainder -= DAY_S;
  }
  return remainder - HALF_DAY_S;
}

LTCPositionSource::LTCPositionSource(Clock clock)
    : _clock(clock ? std::move(clock) : Clock(&wall_clock_seconds)) {}

void LTCPositionSource::on_ltc_frame(const LTCFrame& frame) {
  const double received_at = now();
  const double ltc_seconds = frame.total_seconds();
  if (!frame.valid || !std::isfinite(ltc_seconds)) {
    return;
  }
  std::lock_guard lock(_mutex);
  // The very first frame is confirmed like a jump: a decoder locking out of noise can hand over one
  // well-formed but false frame, and nothing earlier would show it up.
  if (_last_frame) {
    // The timeline should have advanced as much as the clock: 100.00 s received 0.04 s ago
    // predicts 100.04 s now.
    const double expected = _last_ltc_seconds + (received_at - _last_received_at);
    if (std::fabs(wrap_day(ltc_seconds - expected)) <= CONTINUITY_TOLERANCE_S) {
      // A frame on the accepted timeline disproves the candidate, so two stray frames separated by
      // good ones cannot confirm each other.
      _pending_jump.reset();
      accept(frame, ltc_seconds, received_at);
      return;
    }
  }
  // The candidate is advanced by the clock too: 500.00 s followed 0.04 s later by 500.04 s is
  // confirmed and becomes the timeline.
  if (_pending_jump) {
    const double candidate_now = _pending_jump->ltc_seconds + (received_at - _pending_jump->received_at);
    if (std::fabs(wrap_day(ltc_seconds - candidate_now)) <= CONTINUITY_TOLERANCE_S) {
      const int confirmations = _pending_jump->confirmations + 1;
      if (confirmations >= JUMP_CONFIRMATIONS) {
        _pending_jump.reset();
        accept(frame, ltc_seconds, received_at);
      } else {
        _pending_jump = PendingJump{ltc_seconds, received_at, confirmations};
      }
      return;
    }
  }
  // A frame matching neither timeline replaces the candidate and its count starts again at 1.
  _pending_jump = PendingJump{ltc_seconds, received_at, 1};
}

// The caller must hold _mutex, which is not recursive. Time and reception instant are stored
// together because readers add the clock time elapsed since that instant.
void LTCPositionSource::accept(const LTCFrame& frame, double ltc_seconds, double now) {
  _last_frame = frame;
  _last_ltc_seconds = ltc_seconds;
  _last_received_at = now;
}

void LTCPositionSource::calibrate(double position_beats, std::optional<double> tempo_bpm) {
  const double at = now();
  if (!tempo_bpm || !std::isfinite(*tempo_bpm) || *tempo_bpm <= 0.0 || !std::isfinite(position_beats)) {
    return;
  }
  std::lock_guard lock(_mutex);
  if (!_last_frame) {
    return;
  }
  const double elapsed = at - _last_received_at;
  if (elapsed > CALIBRATION_MAX_AGE_S) {
    // The previous calibration stays in place and estimates go on using it.
    return;
  }
  // The LTC time of this very instant: the last frame can be up to a frame period older.
  _calibration = LTCCalibration{_last_ltc_seconds + std::max(0.0, elapsed), position_beats, *tempo_bpm};
}

std::optional<double> LTCPositionSource::estimate_position_beats(std::optional<double> at_time) const {
  const double at = at_time ? *at_time : now();
  std::lock_guard lock(_mutex);
  if (!_calibration || !_last_frame) {
    return std::nullopt;
  }
  return extrapolate_beats(*_calibration, _last_ltc_seconds + (at - _last_received_at));
}

std::optional<LTCCalibration> LTCPositionSource::calibration_state() const {
  std::lock_guard lock(_mutex);
  return _calibration;
}

std::optional<double> LTCPositionSource::ltc_seconds_now(std::optional<double> at_time) const {
  const double at = at_time ? *at_time : now();
  std::lock_guard lock(_mutex);
  if (!_last_frame) {
    return std::nullopt;
  }
  return _last_ltc_seconds + (at - _last_received_at);
}

// From 100 beats at 120 BPM, 3 s of timecode later gives 106 beats. Wrapping keeps this right
// across midnight, for distances under half a day.
double LTCPositionSource::extrapolate_beats(const LTCCalibration& calibration, double ltc_seconds) {
  return calibration.position_beats + wrap_day(ltc_seconds - calibration.ltc_seconds) * calibration.tempo_bpm / 60.0;
}

bool LTCPositionSource::has_recent_signal(std::optional<double> at_time, double max_age_s) const {
  const double at = at_time ? *at_time : now();
  std::lock_guard lock(_mutex);
  // A frame accepted after the caller read its clock gives a negative age, which counts as recent.
  return _last_frame && at - _last_received_at <= max_age_s;
}

bool LTCPositionSource::has_ever_received_signal() const {
  std::lock_guard lock(_mutex);
  return _last_frame.has_value();
}

bool LTCPositionSource::is_calibrated() const {
  std::lock_guard lock(_mutex);
  return _calibration.has_value();
}

std::optional<std::string> LTCPositionSource::last_frame_timecode_display() const {
  std::lock_guard lock(_mutex);
  if (!_last_frame) {
    return std::nullopt;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", _last_frame->hours, _last_frame->minutes,
                _last_frame->seconds, _last_frame->frames);
  return std::string(text);
}

}  // namespace gigrail::ltc
