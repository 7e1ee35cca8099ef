#pragma once
// Turning the cue points of the set into songs, the end marker and the songs' sections.

#include <vector>

#include "show/show_types.hpp"

namespace gigrail::show {

// `sorted_cue_points`: every cue point, END_LIVE included, sorted by position (stable). END_LIVE cue points leave
// the song list; the last of them in position order is the end marker. The count-in fields stay empty.
ShowModel split_cue_points(const std::vector<Marker>& sorted_cue_points, const std::vector<SectionTrackBlock>& blocks);

}  // namespace gigrail::show
