#pragma once
// Whether a position reading is believable, and the two streaks that let a believable new reality in: a
// playhead moved by hand while stopped, and a reading that stays off while playing. Pure: times are given.
#include <optional>

namespace gigrail::engine {

// The last position the program set or accepted, stamped with its time (seconds, any one clock).
struct TrustedPosition {
  double beats = 0.0;
  double at_s = 0.0;
};

// True without a reference; otherwise true when |t - reference| <= tolerance + 2 × the drift expected
// since the reference (tempo ÷ 60 × elapsed seconds; 0 without a tempo).
bool is_plausible_position(double t, const std::optional<TrustedPosition>& reference, double now_s,
                           std::optional<double> tempo_bpm, double tolerance_beats = 20.0);

// Consistent implausible readings of a stopped playhead: each within 0.25 beat of the previous one extends
// the streak, any other starts a new one. Confirmed at 3 readings lasting at least 0.4 s.
class ManualMoveStreak {
 public:
  // Counts one implausible reading; true when the move is confirmed (the caller then resets).
  bool observe(double reading_beats, double now_s);
  void reset();
  int count() const { return _count; }

 private:
  std::optional<double> _candidate_beats;
  int _count = 0;
  double _started_at_s = 0.0;
};

// Implausible readings while playing: accepted once at least 2 of them span at least 0.5 s.
class RejectedReadingStreak {
 public:
  // Counts one implausible reading; true when it is to be accepted (the caller then resets).
  bool observe(double now_s);
  void reset();
  int count() const { return _count; }

 private:
  int _count = 0;
  double _started_at_s = 0.0;
};

}  // namespace gigrail::engine
