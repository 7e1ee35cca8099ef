#pragma once
// Pure rules of the transport: whether a repositioning really landed, the remote script's slot numbering,
// and the pre-roll bar count as the tablets send it. Positions in beats.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "show/show_types.hpp"

namespace gigrail::engine {

inline constexpr double REPOSITION_PASSED_MIN_BEATS = 0.008;
inline constexpr double REPOSITION_PASSED_MAX_BEATS = 1.5;
inline constexpr double REPOSITION_FROZEN_TOLERANCE_BEATS = 0.002;

// A playhead that played through the target stops a little after it: absent without a final reading, else
// true exactly when 0.008 <= final - target <= 1.5. A reading equal to the target means the position came
// after the stop (only the readable value moved).
std::optional<bool> landing_is_proven(double target_beats, std::optional<double> final_beats);

// Live does not play at all: the first landing sat on the target and every reading since did too (within
// 0.002 beat); false without a first landing or with fewer than 2 readings. Chooses wording only.
bool playhead_frozen_on_target(double target_beats, std::optional<double> first_landing_beats,
                               const std::vector<double>& readings);

// The remote script's slot of `song_name`: the 0-based rank of the first cue point of that name among every
// cue point, each END_LIVE included, sorted by position with ties in listing order, as the script sorts
// them. `sorted_cue_points` must already be in that order. Absent when no cue point has that name.
std::optional<int> chronological_index_of(const std::vector<show::Marker>& sorted_cue_points,
                                          std::string_view song_name);

// The pre-roll bar count from whatever the tablets sent: a number truncated towards zero, true as 1, a text
// holding a whole number; anything else is 0.
int preroll_measures_from(const nlohmann::json& value);

}  // namespace gigrail::engine
