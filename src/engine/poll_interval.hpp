#pragma once
#include <optional>

namespace gigrail::engine {

// Seconds to wait before the next pass: TIGHT_POLL_INTERVAL when the automatic-stop threshold is from 0 to
// ADAPTIVE_POLL_APPROACH_BEATS ahead, PLAYBACK_POLL_INTERVAL otherwise (also without a distance).
double poll_interval_for(std::optional<double> distance_to_threshold_beats);

}  // namespace gigrail::engine
