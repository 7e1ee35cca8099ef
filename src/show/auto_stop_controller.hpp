#pragma once
// When the automatic stop of the active song must fire: once per song segment, `lead` beats before the
// next song (or the end marker).

#include <functional>
#include <optional>
#include <string>

#include "show/song_position_tracker.hpp"

namespace gigrail::show {

// Says whether the automatic stop is wanted for the song of that name.
using AutoStopEnabledTest = std::function<bool(const std::string& song_name)>;

// Not synchronised: its callers serialise (the engine's transport lock).
class AutoStopController {
 public:
  explicit AutoStopController(double lead_beats = 1.0);

  double lead_beats() const { return _lead_beats; }

  // Forgets the song it was armed for. Needed after every change of active song that does not pass
  // through check() (a stop followed by a return to the same song), or that song could never fire again.
  void reset_arming();

  // Threshold minus position, in beats (negative once past); null without an active song, when
  // `is_enabled` refuses it, or without a next song or end marker. Changes nothing.
  std::optional<double> distance_to_threshold(const SongPositionTracker& engine, double current_time_beats,
                                              const AutoStopEnabledTest& is_enabled = {},
                                              std::optional<double> lead_beats = std::nullopt) const;

  // True exactly once per song segment, at the first call whose position has reached the threshold.
  // `lead_beats` overrides the controller's own lead for this call.
  bool check(const SongPositionTracker& engine, double current_time_beats, const AutoStopEnabledTest& is_enabled = {},
             std::optional<double> lead_beats = std::nullopt);

 private:
  double _lead_beats;
  std::optional<std::string> _armed_for;
  bool _triggered = false;
};

}  // namespace gigrail::show
