#pragma once
// Song position from the timecode when Live is silent: keeps the correspondence between LTC time and Live's
// beats (refreshed at every successful read of Live) and extrapolates from the LTC alone when asked.
// LTC carries no checksum, so a jump in LTC time is followed only once a second frame confirms it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ltc/ltc_frame.hpp"

namespace gigrail::ltc {

// An LTC time paired with Live's position and tempo at the same instant.
struct LTCCalibration {
  double ltc_seconds = 0.0;     // seconds of the timecode day (may exceed 86400 by extrapolation)
  double position_beats = 0.0;  // Live's arrangement position
  double tempo_bpm = 0.0;       // > 0
  bool operator==(const LTCCalibration&) const = default;
};

// A difference of LTC times reduced into [-43200, 43200) seconds: the timecode is often the time of day and
// passes from 23:59:59 to 00:00:00 at midnight.
double wrap_day(double seconds_difference);

// All operations may be called from any thread: frames arrive on the audio thread, calibration and estimates
// come from the engine's threads, status reads from the host's. One short lock guards the state.
class LTCPositionSource {
 public:
  using Clock = std::function<double()>;  // wall-clock epoch seconds

  static constexpr double CONTINUITY_TOLERANCE_S = 0.25;
  static constexpr int JUMP_CONFIRMATIONS = 2;
  static constexpr double CALIBRATION_MAX_AGE_S = 0.1;
  static constexpr double DEFAULT_SIGNAL_MAX_AGE_S = 1.5;

  explicit LTCPositionSource(Clock clock = {});
  LTCPositionSource(const LTCPositionSource&) = delete;
  LTCPositionSource& operator=(const LTCPositionSource&) = delete;

  // Audio thread (the main LTC decoder's on_frame). Accepts a frame continuing the accepted timeline, or holds
  // it as a jump candidate until a second consistent frame confirms it. Invalid frames are ignored.
  void on_ltc_frame(const LTCFrame& frame);

  // Engine, after every successful read of Live's position. Does nothing without an accepted frame, without
  // a positive finite tempo, or when the last frame is older than CALIBRATION_MAX_AGE_S (a stale frame no
  // longer says where the LTC is). Otherwise stores the LTC time of this instant with the position and tempo.
  void calibrate(double position_beats, std::optional<double> tempo_bpm);

  // Beats at `at_time` (default now) extrapolated from the last accepted frame; std::nullopt before any
  // calibration or accepted frame.
  std::optional<double> estimate_position_beats(std::optional<double> at_time = std::nullopt) const;

  std::optional<LTCCalibration> calibration_state() const;
  // Last accepted LTC seconds plus the time since its reception; std::nullopt before any accepted frame.
  std::optional<double> ltc_seconds_now(std::optional<double> at_time = std::nullopt) const;
  // beats + wrap_day(ltc_seconds - calibration seconds) × tempo / 60.
  static double extrapolate_beats(const LTCCalibration& calibration, double ltc_seconds);

  // A frame was accepted within max_age_s seconds of `at_time` (default now).
  bool has_recent_signal(std::optional<double> at_time = std::nullopt,
                         double max_age_s = DEFAULT_SIGNAL_MAX_AGE_S) const;
  // A frame was accepted at least once since creation; never reset.
  bool has_ever_received_signal() const;
  bool is_calibrated() const;
  // The last accepted frame as "HH:MM:SS:FF"; std::nullopt before any.
  std::optional<std::string> last_frame_timecode_display() const;

 private:
  struct PendingJump {
    double ltc_seconds;
    double received_at;
    int confirmations;
  };

  void accept(const LTCFrame& frame, double ltc_seconds, double now);
  double now() const { return _clock(); }

  Clock _clock;
  mutable std::mutex _mutex;
  std::optional<LTCFrame> _last_frame;
  double _last_ltc_seconds = 0.0;
  double _last_received_at = 0.0;
  std::optional<PendingJump> _pending_jump;
  std::optional<LTCCalibration> _calibration;
};

}  // namespace gigrail::ltc
