/*
 * Works out the moment the active song's automatic stop is due, as the position of the next song
 * or end marker minus a lead. check() fires and latches on that threshold, while
 * distance_to_threshold() computes the same value without touching the latch.
 */
#include "show/auto_stop_controller.hpp"

namespace gigrail::show {

AutoStopController::AutoStopController(double lead_beats) : _lead_beats(lead_beats) {}

void AutoStopController::reset_arming() {
  _armed_for.reset();
  _triggered = false;
}

std::optional<double> AutoStopController::distance_to_threshold(const SongPositionTracker& engine,
                                                                double current_time_beats,
                                                                const AutoStopEnabledTest& is_enabled,
                                                                std::optional<double> lead_beats) const {
  auto [current, threshold_song] = engine.current_and_next_or_end();
  if (!current) return std::nullopt;
  if (is_enabled && !is_enabled(current->name)) return std::nullopt;
  if (!threshold_song) return std::nullopt;
  // With the next song at 128 and a lead of 1, the threshold is 127: position 126.5 gives 0.5,
  // position 127.5 gives -0.5.
  const double threshold = threshold_song->position_beats - lead_beats.value_or(_lead_beats);
  return threshold - current_time_beats;
}

bool AutoStopController::check(const SongPositionTracker& engine, double current_time_beats,
                               const AutoStopEnabledTest& is_enabled, std::optional<double> lead_beats) {
  auto [current, threshold_song] = engine.current_and_next_or_end();
  if (!current) return false;
  if (is_enabled && !is_enabled(current->name)) return false;
  // A new song name clears the latch before it is tested, so the previous song's stop cannot
  // silence this one.
  if (_armed_for != current->name) {
    _armed_for = current->name;
    _triggered = false;
  }
  if (_triggered || !threshold_song) return false;
  const double threshold = threshold_song->position_beats - lead_beats.value_or(_lead_beats);
  if (current_time_beats < threshold) return false;
  _triggered = true;
  return true;
}

}  // namespace gigrail::show
