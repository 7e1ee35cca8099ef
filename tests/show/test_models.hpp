#pragma once
// Show models built the way a refresh builds them, from cue points already sorted by position.

#include <memory>
#include <vector>

#include "show/cue_point_split.hpp"
#include "show/song_position_tracker.hpp"

namespace gigrail::show::testing {

inline std::shared_ptr<const ShowModel> make_model(const std::vector<Marker>& sorted_cue_points,
                                                   const std::vector<SectionTrackBlock>& blocks = {}) {
  return std::make_shared<const ShowModel>(split_cue_points(sorted_cue_points, blocks));
}

}  // namespace gigrail::show::testing
