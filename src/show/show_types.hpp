#pragma once
// Records of the show model read from the Live set, and the active-loop record the position rules read.
// Positions and lengths are beats of Live's arrangement.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gigrail::show {

// Conventions of the Live set (exact, case-sensitive).
inline constexpr std::string_view END_LIVE_MARKER_NAME = "END_LIVE";  // the end-of-show cue point
inline constexpr std::string_view SECTION_TRACK_NAME = "SECTION";     // its arrangement clips are sections
inline constexpr std::string_view COUNTIN_TRACK_NAME = "COUNTIN";     // its arrangement clips are count-ins
inline constexpr std::string_view COUNTIN_EXIT_SUFFIX = "+EXIT";      // suffix of an exit count-in's clip name

// A song (a cue point), or the end-of-show cue point.
struct Marker {
  std::string name;
  double position_beats = 0.0;
};

// A section of a song: [position_beats, end_beats).
struct SubMarker {
  std::string song_name;  // the owning song's name exactly, case included
  std::string section_name;
  double position_beats = 0.0;
  double end_beats = 0.0;
};

// A count-in clip: [start_beats, end_beats). Pure data, no play state.
struct CountinCue {
  std::string name;
  double start_beats = 0.0;
  double end_beats = 0.0;
  bool is_exit = false;  // sounds only on the last pass of a loop covering it
};

// One clip of the section track, before it is resolved into a section.
struct SectionTrackBlock {
  std::string name;
  double start_beats = 0.0;
  double length_beats = 0.0;
};

// Records have identity, not value equality: after a refresh the lists hold new objects, so a record kept
// from before is no longer found in them. Compare and search by pointer.
using MarkerPtr = std::shared_ptr<const Marker>;
using SubMarkerPtr = std::shared_ptr<const SubMarker>;
using CountinCuePtr = std::shared_ptr<const CountinCue>;
using MarkerList = std::vector<MarkerPtr>;
using SubMarkerList = std::vector<SubMarkerPtr>;
using CountinCueList = std::vector<CountinCuePtr>;
using SubMarkerMap = std::map<std::string, SubMarkerList, std::less<>>;

// One consistent reading of the set. Replaced whole on every refresh, never edited in place, so a reader
// holding a snapshot keeps a coherent one.
struct ShowModel {
  MarkerList markers;    // songs sorted by position (stable); END_LIVE is never in it
  MarkerPtr end_marker;  // the END_LIVE cue point, or null
  SubMarkerMap sub_markers;  // song name -> its sections by start; songs without sections have no entry
  CountinCueList countin_cues;  // sorted by start
  std::optional<int> countin_track_index;  // Live index of the count-in track, kept to mute it
};

enum class LoopMode { fixed, infinite };

// "fixed" or "infinite", as the tablets receive it.
std::string_view loop_mode_name(LoopMode mode);

// The loop the engine has armed in Live; at most one at a time.
struct ActiveLoop {
  std::string song_name;
  std::optional<std::string> section_name;  // null for a whole-song loop
  double start_beats = 0.0;
  double end_beats = 0.0;
  LoopMode mode = LoopMode::fixed;
  std::optional<int> remaining;  // passes still to come for a fixed loop (1, 2, 0); null for an infinite loop
  bool release_requested = false;  // an infinite loop released by the operator (Live's loop already off)
  double last_seen_t = 0.0;  // position seen at the previous tick, to notice Live wrapping back
};

}  // namespace gigrail::show
