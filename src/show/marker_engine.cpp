/*
 * Queries Live over OSC for cue points, track names and arrangement clips, and builds a new
 * ShowModel that is handed whole to the base tracker. A full refresh reads everything and keeps
 * the section blocks and the raw cue-point list; the cheap check compares a fresh cue-point list
 * with the kept one and rebuilds only on a difference, reusing the kept blocks and the count-in
 * data of the current model. Queries run before _refresh_mutex is taken, so a slow reply does not
 * hold up cue_points() or last_error().
 */
#include "show/marker_engine.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "live/osc_addresses.hpp"
#include "live/osc_codec.hpp"
#include "show/cue_point_split.hpp"

namespace gigrail::show {

namespace {

constexpr const char* NO_CUE_POINTS_REPLY_MESSAGE =
    "Pas de réponse d'Ableton. Vérifie qu'AbletonOSC est bien chargé dans Live "
    "(Preferences > Link/Tempo/MIDI > Control Surface).";

struct ArrangementClip {
  std::string name;
  double start_beats = 0.0;
  double length_beats = 0.0;
};

// Pairs (name, position) of the flat reply, sorted by position (stable: cue points at one position keep
// Live's order). A trailing unpaired element, or a pair of the wrong types, is left out.
std::optional<std::vector<Marker>> read_cue_points(live::AbletonOSCClient& osc, double timeout_s) {
  auto reply = osc.query(live::CUE_POINTS_GET_ADDRESS, {}, timeout_s);
  if (!reply) return std::nullopt;
  std::vector<Marker> cue_points;
  for (std::size_t i = 0; i + 1 < reply->size(); i += 2) {
    auto name = live::osc_as_text((*reply)[i]);
    auto position = live::osc_as_number((*reply)[i + 1]);
    if (name && position) cue_points.push_back({*name, *position});
  }
  std::stable_sort(cue_points.begin(), cue_points.end(),
                   [](const Marker& a, const Marker& b) { return a.position_beats < b.position_beats; });
  return cue_points;
}

// Lengths, order, names and exact positions must all agree; swapping two cue points that share a
// position already counts as a change.
bool same_cue_points(const std::vector<Marker>& a, const std::vector<Marker>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Marker& x, const Marker& y) {
    return x.name == y.name && x.position_beats == y.position_beats;
  });
}

// The position in the reply is used as the track index, and the first of several tracks with the
// same name wins. An element that is not text equals no name and is passed over, still counting
// towards the index.
std::optional<int> find_track_index(const std::optional<live::OscArguments>& track_names, std::string_view name) {
  if (!track_names) return std::nullopt;
  for (std::size_t i = 0; i < track_names->size(); ++i) {
    if (live::osc_as_text((*track_names)[i]) == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

// One per-track arrangement-clip list, without the track index that leads the reply.
std::optional<live::OscArguments> query_clip_values(live::AbletonOSCClient& osc, std::string_view address,
                                                    int track_index, double timeout_s) {
  const live::OscValue index{static_cast<std::int32_t>(track_index)};
  auto reply = osc.query(address, {index}, timeout_s, index);
  // The emptiness test protects the begin() + 1 below. A reply holding just the track index gives
  // an empty list, not null, so a track without clips still counts as read.
  if (!reply || reply->empty()) return std::nullopt;
  return live::OscArguments(reply->begin() + 1, reply->end());
}

// The track's clips in Live's order; null when any of the three lists is missing, malformed or of another
// length than the others.
std::optional<std::vector<ArrangementClip>> read_arrangement_clips(live::AbletonOSCClient& osc, int track_index,
                                                                   double timeout_s) {
  auto names = query_clip_values(osc, live::TRACK_ARRANGEMENT_CLIPS_NAME_GET_ADDRESS, track_index, timeout_s);
  // Giving up at the first missing list spares the wait for the remaining queries.
  if (!names) return std::nullopt;
  auto lengths = query_clip_values(osc, live::TRACK_ARRANGEMENT_CLIPS_LENGTH_GET_ADDRESS, track_index, timeout_s);
  if (!lengths) return std::nullopt;
  auto starts = query_clip_values(osc, live::TRACK_ARRANGEMENT_CLIPS_START_TIME_GET_ADDRESS, track_index, timeout_s);
  if (!starts || names->size() != lengths->size() || names->size() != starts->size()) return std::nullopt;

  std::vector<ArrangementClip> clips;
  for (std::size_t i = 0; i < names->size(); ++i) {
    auto name = live::osc_as_text((*names)[i]);
    auto length = live::osc_as_number((*lengths)[i]);
    auto start = live::osc_as_number((*starts)[i]);
    // The three lists are paired by index, so one unreadable value rejects the whole track rather
    // than returning a partial set of clips.
    if (!name || !length || !start) return std::nullopt;
    clips.push_back({*name, *start, *length});
  }
  return clips;
}

// An empty result covers a missing track, unreadable clips and a track without clips alike;
// callers cannot tell them apart.
std::vector<SectionTrackBlock> read_section_blocks(live::AbletonOSCClient& osc,
                                                   const std::optional<live::OscArguments>& track_names,
                                                   double timeout_s) {
  std::vector<SectionTrackBlock> blocks;
  auto index = find_track_index(track_names, SECTION_TRACK_NAME);
  if (!index) return blocks;
  auto clips = read_arrangement_clips(osc, *index, timeout_s);
  if (!clips) return blocks;
  for (const ArrangementClip& clip : *clips) blocks.push_back({clip.name, clip.start_beats, clip.length_beats});
  return blocks;
}

struct CountinReading {
  CountinCueList cues;  // sorted by start
  std::optional<int> track_index;
};

// The track index is kept even when the clips cannot be read, so the track can still be muted.
CountinReading read_countin_track(live::AbletonOSCClient& osc, const std::optional<live::OscArguments>& track_names,
                                  double timeout_s) {
  CountinReading reading;
  reading.track_index = find_track_index(track_names, COUNTIN_TRACK_NAME);
  if (!reading.track_index) return reading;
  auto clips = read_arrangement_clips(osc, *reading.track_index, timeout_s);
  if (!clips) return reading;
  for (const ArrangementClip& clip : *clips) {
    // A clip starting at 60 with length 4 becomes the cue [60, 64).
    reading.cues.push_back(std::make_shared<const CountinCue>(
        CountinCue{clip.name, clip.start_beats, clip.start_beats + clip.length_beats,
                   clip.name.ends_with(COUNTIN_EXIT_SUFFIX)}));
  }
  // countin_cue_at() returns the first match in list order, so this sort makes the
  // earliest-starting cue win where two overlap.
  std::stable_sort(reading.cues.begin(), reading.cues.end(),
                   [](const CountinCuePtr& a, const CountinCuePtr& b) { return a->start_beats < b->start_beats; });
  return reading;
}

}  // namespace

MarkerEngine::MarkerEngine(live::AbletonOSCClient& osc) : _osc(osc) {}

// timeout_s is passed to each query separately, and there can be eight of them: cue points, track
// names and three clip lists for each of the two tracks. A call can therefore last much longer
// than one timeout.
std::optional<MarkerList> MarkerEngine::refresh_markers(double timeout_s) {
  auto cue_points = read_cue_points(_osc, timeout_s);
  // Only the message changes here; the model, the signature and the section blocks keep their last
  // good values.
  if (!cue_points) {
    std::lock_guard lock(_refresh_mutex);
    _last_error = NO_CUE_POINTS_REPLY_MESSAGE;
    return std::nullopt;
  }
  // One track-name read serves both clip tracks.
  auto track_names = _osc.query(live::TRACK_NAMES_GET_ADDRESS, {}, timeout_s);
  auto blocks = read_section_blocks(_osc, track_names, timeout_s);
  CountinReading countins = read_countin_track(_osc, track_names, timeout_s);

  auto model = std::make_shared<ShowModel>(split_cue_points(*cue_points, blocks));
  model->countin_cues = std::move(countins.cues);
  model->countin_track_index = countins.track_index;
  // Copied before the model is moved away below. The copy shares the records, so the returned
  // pointers are the ones found in the installed model.
  MarkerList songs = model->markers;

  // One lock spans all three replacements, so check_and_refresh() cannot pair a new signature with
  // old section blocks. The blocks and cue points are moved only now, after the split has used
  // them.
  std::lock_guard lock(_refresh_mutex);
  _section_blocks = std::move(blocks);
  _signature = std::move(*cue_points);
  replace_model(std::move(model));
  return songs;
}

bool MarkerEngine::check_and_refresh(double timeout_s) {
  auto cue_points = read_cue_points(_osc, timeout_s);
  if (!cue_points) return false;

  std::lock_guard lock(_refresh_mutex);
  // Before any successful read there is no signature, so even an empty cue-point list counts as a
  // change the first time.
  if (_signature && same_cue_points(*_signature, *cue_points)) return false;
  // model() and replace_model() take the tracker's _mutex while _refresh_mutex is held. Keep that
  // order everywhere: taking them the other way round could deadlock.
  auto previous = model();
  auto updated = std::make_shared<ShowModel>(split_cue_points(*cue_points, _section_blocks));
  // Count-in clips are not queried here, so they are carried over; without this, moving a cue
  // point would drop the count-ins and the track index used for muting.
  updated->countin_cues = previous->countin_cues;
  updated->countin_track_index = previous->countin_track_index;
  _signature = std::move(*cue_points);
  replace_model(std::move(updated));
  return true;
}

std::optional<double> MarkerEngine::get_current_song_time(double timeout_s) {
  auto reply = _osc.query(live::CURRENT_SONG_TIME_GET_ADDRESS, {}, timeout_s);
  if (!reply || reply->empty()) return std::nullopt;
  return live::osc_as_number(reply->front());
}

std::vector<Marker> MarkerEngine::cue_points() const {
  std::lock_guard lock(_refresh_mutex);
  // Returns a copy, so the caller can use the list after the lock is released.
  return _signature.value_or(std::vector<Marker>{});
}

std::string MarkerEngine::last_error() const {
  std::lock_guard lock(_refresh_mutex);
  return _last_error;
}

}  // namespace gigrail::show
