#pragma once
// Attaching the clips of the section track to the songs they fall in.

#include <map>
#include <string>
#include <vector>

#include "show/show_types.hpp"

namespace gigrail::show {

struct ResolvedSection {
  std::string section_name;
  double start_beats = 0.0;
  double end_beats = 0.0;
};

// Song name -> its sections sorted by start (stable). A block belongs to the last song whose position is at or
// before its start; blocks before the first song or at/after the end marker are dropped. Each section ends where
// the next block of its song starts, the last one at the next song (or the end marker), and only with neither at
// its start plus the clip's length: a looped clip stretched wider than its content reports the content's length.
// Positions are compared exactly: cue points and clip starts both reach us as 32-bit floats, so a clip placed on
// a cue point in Live arrives on exactly the same value, while a clip placed a hair before it (31.999 against 32)
// is meant to close the previous song. Two songs with the same name share one list, each section keeping its
// own song's bounds.
std::map<std::string, std::vector<ResolvedSection>, std::less<>> resolve_section_track_sections(
    const MarkerList& top_level_markers, const MarkerPtr& end_marker, const std::vector<SectionTrackBlock>& blocks);

}  // namespace gigrail::show
