/*
 * Holds the current show model and the song the playhead is in, both guarded by _mutex. Refreshes
 * swap the model whole through replace_model(), position updates move the current marker, and the
 * other queries read either a snapshot or both fields under one lock. Markers are matched by
 * pointer, so a record from an earlier model is treated as unknown.
 */
#include "show/song_position_tracker.hpp"

#include <algorithm>

namespace gigrail::show {

namespace {

std::optional<std::size_t> index_of(const MarkerList& markers, const MarkerPtr& marker) {
  if (!marker) return std::nullopt;
  auto found = std::find(markers.begin(), markers.end(), marker);
  if (found == markers.end()) return std::nullopt;
  return static_cast<std::size_t>(found - markers.begin());
}

}  // namespace

SongPositionTracker::SongPositionTracker() : _model(std::make_shared<const ShowModel>()) {}

void SongPositionTracker::replace_model(std::shared_ptr<const ShowModel> model) {
  // An empty model stands in for null, so the other methods can dereference _model without a test.
  if (!model) model = std::make_shared<const ShowModel>();
  std::lock_guard lock(_mutex);
  _model = std::move(model);
  // The old marker belongs to the replaced model and would not be found in the new list; the next
  // update() sets it again.
  _current_marker = nullptr;
}

std::shared_ptr<const ShowModel> SongPositionTracker::model() const {
  std::lock_guard lock(_mutex);
  return _model;
}

MarkerList SongPositionTracker::markers() const { return model()->markers; }

MarkerPtr SongPositionTracker::end_marker() const { return model()->end_marker; }

SubMarkerList SongPositionTracker::sub_markers_of(std::string_view song_name) const {
  // The local snapshot keeps the map alive while the iterator is used, even if a refresh replaces
  // the model meanwhile.
  auto snapshot = model();
  auto found = snapshot->sub_markers.find(song_name);
  return found == snapshot->sub_markers.end() ? SubMarkerList{} : found->second;
}

CountinCueList SongPositionTracker::countin_cues() const { return model()->countin_cues; }

std::optional<int> SongPositionTracker::countin_track_index() const { return model()->countin_track_index; }

MarkerPtr SongPositionTracker::current_marker() const {
  std::lock_guard lock(_mutex);
  return _current_marker;
}

void SongPositionTracker::set_current_marker(MarkerPtr marker) {
  std::lock_guard lock(_mutex);
  _current_marker = std::move(marker);
}

MarkerPtr SongPositionTracker::update(double current_time_beats) {
  std::lock_guard lock(_mutex);
  const MarkerList& markers = _model->markers;
  if (markers.empty()) return nullptr;

  MarkerPtr result;
  std::size_t result_index = 0;
  // Stopping at the first later marker relies on the list being sorted by position. Of several
  // songs at one position, the last is chosen.
  for (std::size_t i = 0; i < markers.size() && markers[i]->position_beats <= current_time_beats; ++i) {
    result = markers[i];
    result_index = i;
  }
  if (result == _current_marker) return nullptr;

  if (result && _current_marker) {
    auto current_index = index_of(markers, _current_marker);
    // A small step back does not change the song: with the current one at 64 and the playhead at
    // 63.9, the difference is 0.1 beat, and up to ANTI_REGRESSION_BEATS the current marker stays.
    // A larger jump back is accepted.
    if (current_index && result_index < *current_index &&
        _current_marker->position_beats - current_time_beats <= ANTI_REGRESSION_BEATS) {
      return nullptr;
    }
  }
  // Before the first song this stores null and returns it, so a null return means either no change
  // or no song; current_marker() tells which.
  _current_marker = result;
  return result;
}

// The caller must already hold _mutex. Null without a current marker, or when it is the last song.
MarkerPtr SongPositionTracker::_next_marker_locked() const {
  auto index = index_of(_model->markers, _current_marker);
  if (!index || *index + 1 >= _model->markers.size()) return nullptr;
  return _model->markers[*index + 1];
}

MarkerPtr SongPositionTracker::get_next_marker() const {
  std::lock_guard lock(_mutex);
  return _next_marker_locked();
}

MarkerPtr SongPositionTracker::get_next_marker_or_end() const { return current_and_next_or_end().second; }

// Both are read under one lock, so a refresh or a song change cannot slip between them and pair
// one song with another's successor.
std::pair<MarkerPtr, MarkerPtr> SongPositionTracker::current_and_next_or_end() const {
  std::lock_guard lock(_mutex);
  MarkerPtr next = _next_marker_locked();
  return {_current_marker, next ? next : _model->end_marker};
}

std::optional<double> SongPositionTracker::get_marker_duration_beats(const MarkerPtr& marker,
                                                                     std::optional<double> fallback_end_beats) const {
  auto snapshot = model();
  if (!index_of(snapshot->markers, marker)) return std::nullopt;
  std::optional<double> nearest_later;
  for (const MarkerPtr& song : snapshot->markers) {
    // Strictly later, so songs sharing a position do not get a zero length: with songs at 32, 32
    // and 64, both of the first two last 32 beats.
    if (song->position_beats > marker->position_beats &&
        (!nearest_later || song->position_beats < *nearest_later)) {
      nearest_later = song->position_beats;
    }
  }
  if (nearest_later) return *nearest_later - marker->position_beats;
  if (!fallback_end_beats) return std::nullopt;
  // A fallback end before the song's start gives 0, not a negative duration.
  return std::max(0.0, *fallback_end_beats - marker->position_beats);
}

MarkerPtr SongPositionTracker::find_marker_by_name(std::string_view name) const {
  for (const MarkerPtr& song : model()->markers) {
    if (song->name == name) return song;
  }
  return nullptr;
}

}  // namespace gigrail::show
