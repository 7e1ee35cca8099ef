/*
 * Sorts cue points into songs and the end marker, then has the section resolver assign section
 * blocks to those songs and stores the result as shared records.
 */
#include "show/cue_point_split.hpp"

#include <memory>

#include "show/section_resolution.hpp"

namespace gigrail::show {

ShowModel split_cue_points(const std::vector<Marker>& sorted_cue_points, const std::vector<SectionTrackBlock>& blocks) {
  ShowModel model;
  for (const Marker& cue_point : sorted_cue_points) {
    auto record = std::make_shared<const Marker>(cue_point);
    if (cue_point.name == END_LIVE_MARKER_NAME) {
      // Each END_LIVE overwrites the one before: with two at 100 and 200, the marker at 200 stays.
      model.end_marker = record;
    } else {
      model.markers.push_back(record);
    }
  }
  for (auto& [song_name, sections] : resolve_section_track_sections(model.markers, model.end_marker, blocks)) {
    SubMarkerList& records = model.sub_markers[song_name];
    for (const ResolvedSection& section : sections) {
      records.push_back(std::make_shared<const SubMarker>(
          SubMarker{song_name, section.section_name, section.start_beats, section.end_beats}));
    }
  }
  return model;
}

}  // namespace gigrail::show
