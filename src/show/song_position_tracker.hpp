#pragma once
// The show model in force and the song the playhead is in: which song is active, which one bounds it, and
// how long a song lasts.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "show/show_types.hpp"

namespace gigrail::show {

// A reading at most this far before the song just made active is not taken as a move back into the
// previous song: the stop compensation lands the playhead slightly early on purpose.
inline constexpr double ANTI_REGRESSION_BEATS = 1.0;

// Every method may be called from any thread; the model is swapped whole under a short lock, and the
// current marker is read and changed under the same lock.
class SongPositionTracker {
 public:
  SongPositionTracker();
  SongPositionTracker(const SongPositionTracker&) = delete;
  SongPositionTracker& operator=(const SongPositionTracker&) = delete;
  SongPositionTracker(SongPositionTracker&&) = delete;
  SongPositionTracker& operator=(SongPositionTracker&&) = delete;

  // Installs a new reading of the set and clears the current marker, so the next update reports the
  // active song as a change and it is dispatched again.
  void replace_model(std::shared_ptr<const ShowModel> model);

  std::shared_ptr<const ShowModel> model() const;  // never null
  MarkerList markers() const;
  MarkerPtr end_marker() const;
  SubMarkerList sub_markers_of(std::string_view song_name) const;  // empty for a song without sections
  CountinCueList countin_cues() const;
  std::optional<int> countin_track_index() const;

  MarkerPtr current_marker() const;
  // Sets the active song without any position check (the engine's own moves).
  void set_current_marker(MarkerPtr marker);

  // The newly active song when the song at `current_time_beats` differs from the current one, else null.
  // A position before the first song clears the current song and reports nothing.
  MarkerPtr update(double current_time_beats);

  // The song after the active one in position order; null without an active song, after the last song, or
  // when the active record is not in the current list.
  MarkerPtr get_next_marker() const;
  // get_next_marker(), else the end marker (which may be null).
  MarkerPtr get_next_marker_or_end() const;
  // The active song and get_next_marker_or_end(), read together so a refresh cannot come in between.
  std::pair<MarkerPtr, MarkerPtr> current_and_next_or_end() const;

  // Beats to the nearest later song position; for the last song `fallback_end_beats` minus its position
  // (never below 0) when given, else null. Null for a record not in the current list.
  std::optional<double> get_marker_duration_beats(const MarkerPtr& marker,
                                                  std::optional<double> fallback_end_beats = std::nullopt) const;

  // The first song in position order with exactly this name; END_LIVE is never found.
  MarkerPtr find_marker_by_name(std::string_view name) const;

 private:
  MarkerPtr _next_marker_locked() const;

  mutable std::mutex _mutex;
  std::shared_ptr<const ShowModel> _model;
  MarkerPtr _current_marker;
};

}  // namespace gigrail::show
