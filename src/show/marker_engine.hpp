#pragma once
// The show model read from the Live set through AbletonOSC: cue points are songs (END_LIVE ends the
// show), clips of the section track are sections, clips of the count-in track are count-in cues.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/osc_client.hpp"
#include "show/show_types.hpp"
#include "show/song_position_tracker.hpp"

namespace gigrail::show {

class MarkerEngine : public SongPositionTracker {
 public:
  // An empty model; nothing is queried yet.
  explicit MarkerEngine(live::AbletonOSCClient& osc);

  // Full read: cue points, section clips, count-in track and clips. Clears the current marker. Returns the
  // songs, or null when the cue-point query got no reply (last_error() says so; the model is unchanged).
  // An unreadable section or count-in track only turns that feature off. Any thread.
  std::optional<MarkerList> refresh_markers(double timeout_s = 2.0);

  // Cheap re-read of the cue points only. When their (name, position) list differs from the last one read,
  // splits them again with the section clips of the last full refresh, clears the current marker and returns
  // true. False when nothing changed or Live did not answer. Any thread.
  bool check_and_refresh(double timeout_s = 1.0);

  // Every cue point of the last read, each END_LIVE included, sorted by position (ties in Live's listing
  // order), as the remote script numbers its jump slots; empty before the first read. Any thread.
  std::vector<Marker> cue_points() const;

  // The playhead in beats, or null without a reply in time. Any thread.
  std::optional<double> get_current_song_time(double timeout_s = 1.0);

  std::string last_error() const;

 private:
  live::AbletonOSCClient& _osc;
  mutable std::mutex _refresh_mutex;  // guards the three fields below
  std::optional<std::vector<Marker>> _signature;  // last raw cue-point list read, END_LIVE included
  std::vector<SectionTrackBlock> _section_blocks;  // section clips of the last full refresh
  std::string _last_error;
};

}  // namespace gigrail::show
