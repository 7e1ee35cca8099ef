/*
 * Chooses between two fixed polling pauses from the beats still to play; a threshold already
 * passed (negative distance) counts as far.
 */
#include "engine/poll_interval.hpp"

#include "engine/engine_constants.hpp"

namespace gigrail::engine {

double poll_interval_for(std::optional<double> distance_to_threshold_beats) {
  if (distance_to_threshold_beats && *distance_to_threshold_beats >= 0.0 &&
      *distance_to_threshold_beats <= ADAPTIVE_POLL_APPROACH_BEATS)
    return TIGHT_POLL_INTERVAL;
  return PLAYBACK_POLL_INTERVAL;
}

}  // namespace gigrail::engine
