// The housekeeping thread: what the tablets show about the current song, Live's tempo and signature, edited
// cue points and foreign loops. Every blocking query lives here so the loop that decides the stop never waits
// on one, and the optional ones hold back while a stop threshold is near.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

// One loop wakes about every 0.2 s and starts each periodic job once that job's own interval has
// run out: cue-point changes, the loop switch, tempo and signature, then song information. The
// tempo job leaves its value in a local of the loop, and the song information then uses it to turn
// beats into seconds, so the tempo comes first within a pass. Values shared with the deciding loop
// are written under _transport_lock, and the surveyed tempos are copied under _survey_lock. A
// standard exception ends only the pass in which it was thrown.
constexpr double CHANGE_CHECK_INTERVAL = 2.0;               // s, cue-point change check
constexpr double TEMPO_CHECK_INTERVAL = 1.0;                // s, tempo and signature reading
constexpr double NEXT_MARKER_INFO_INTERVAL = 1.0;           // s, tablet song information
constexpr double FOREIGN_LOOP_CHECK_INTERVAL_S = 3.0;
constexpr double HOUSEKEEPING_CYCLE_S = 0.2;
constexpr double TEMPO_TIMEOUT_S = 0.5;
constexpr double SIGNATURE_TIMEOUT_S = 0.5;
constexpr double METRONOME_TIMEOUT_S = 0.3;
constexpr double FRESH_POSITION_MAX_AGE_S = 0.5;            // the loop's last reading is reused when this recent
constexpr double INFO_POSITION_TIMEOUT_S = 0.2;

// A missing reply and an empty one both count as no value. The emptiness check has to come before
// front(), which needs at least one argument.
std::optional<double> first_number(const std::optional<live::OscArguments>& reply) {
  if (!reply || reply->empty()) return std::nullopt;
  return live::osc_as_number(reply->front());
}

// Accepts only finite values without a fraction: 4.0 gives 4, 4.5 gives nothing. The finite check
// is needed because floor leaves infinity unchanged, so infinity would pass the comparison and
// reach the cast.
std::optional<int> first_whole_number(const std::optional<live::OscArguments>& reply) {
  const std::optional<double> value = first_number(reply);
  if (!value || !std::isfinite(*value) || std::floor(*value) != *value) return std::nullopt;
  return static_cast<int>(*value);
}

bool elapsed(double since, double interval_s) { return steady_seconds() - since >= interval_s; }

}  // namespace

// Runs until _stopping() is true. A job is looked at only once per cycle, so the real spacing
// between two runs is its interval plus up to one cycle and the time the other jobs take.
void EngineThread::_housekeeping_loop() {
  double last_change_check = steady_seconds();  // the first check comes one interval after the start
  // A start time of zero makes these jobs due as soon as steady_seconds() itself is past their
  // interval, instead of one interval after the start.
  double last_tempo_check = 0.0;
  double last_info_push = 0.0;
  double last_loop_check = 0.0;
  // Empty until Live has answered a tempo query once. Until then the first tempo counts as a
  // change and is pushed, and the times that depend on a tempo stay unknown.
  std::optional<double> last_pushed_tempo;
  while (!_stopping()) {
    try {
      if (_web_control_server && _ltc_position_source)
        _web_control_server->set_ltc_timecode(_ltc_position_source->last_frame_timecode_display(),
                                              _ltc_position_source->has_recent_signal());
      // Evaluated once, so that all the jobs of this pass hold back or run on the same answer.
      const bool near_threshold = _near_stop_threshold();
      if (!near_threshold && elapsed(last_change_check, CHANGE_CHECK_INTERVAL)) {
        _check_cue_point_changes();
        last_change_check = steady_seconds();
      }
      if (!near_threshold && elapsed(last_loop_check, FOREIGN_LOOP_CHECK_INTERVAL_S)) {
        // Stamped before the check, so the 3 s run from its start. The other jobs are stamped
        // after they return, so one that throws is due again on the next pass.
        last_loop_check = steady_seconds();
        _check_foreign_loop();
      }
      if (!near_threshold && _web_control_server && elapsed(last_tempo_check, TEMPO_CHECK_INTERVAL)) {
        _read_tempo_and_signature(last_pushed_tempo);
        last_tempo_check = steady_seconds();
      }
      if (_web_control_server && elapsed(last_info_push, NEXT_MARKER_INFO_INTERVAL)) {
        _push_song_information(near_threshold, last_pushed_tempo);
        last_info_push = steady_seconds();
      }
    } catch (const std::exception& error) {
      _log(std::string("⚠️ Erreur inattendue dans la boucle d'infos tablette (ignorée) : ") + error.what());
    }
    // The predicate makes a stop request end the wait at once. A wake-up for another reason goes
    // back to waiting for the rest of the 0.2 s, so it does not speed up the cycle.
    std::unique_lock lock(_beat_signal->mutex);
    _beat_signal->wake.wait_for(lock, std::chrono::duration<double>(HOUSEKEEPING_CYCLE_S),
                                [this] { return _beat_signal->stop; });
  }
}

bool EngineThread::_near_stop_threshold() {
  try {
    const auto engine = marker_engine();
    const show::MarkerPtr current = engine ? engine->current_marker() : nullptr;
    const bool chained = current && _web_control_server && _web_control_server->is_chained(current->name);
    std::lock_guard lock(_transport_lock);
    // A running calibration counts as near whatever the position, so the loop sends none of its
    // optional queries meanwhile.
    if (_calibration_in_progress) return true;
    if (!_last_known_position_beats || !_auto_stop || !_web_control_server || !current) return false;
    const double lead = chained ? 0.0 : _stop_lead_beats_for(current);
    const std::optional<double> distance =
        _auto_stop->distance_to_threshold(*engine, *_last_known_position_beats, {}, lead);
    return distance && *distance >= 0.0 && *distance <= ADAPTIVE_POLL_APPROACH_BEATS;
  } catch (...) {
    return false;
  }
}

// The marker list is read only after check_and_refresh() has reported a change, so an unchanged
// set costs no event and no log line.
void EngineThread::_check_cue_point_changes() {
  const auto engine = marker_engine();
  if (!engine || !engine->check_and_refresh()) return;
  const show::MarkerList markers = engine->markers();
  nlohmann::json payload = nlohmann::json::array();
  for (const auto& marker : markers) payload.push_back({{"name", marker->name}, {"position_beats", marker->position_beats}});
  _event_queue.put("markers_updated", payload);
  _log("Changement détecté : " + std::to_string(markers.size()) + " marker(s)");
  // A song's MIDI jump slot is its chronological index among the cue points, and adding, removing
  // or moving one can shift the index of the others.
  if (MIDI_JUMP_WHILE_PLAYING_ENABLED) _refresh_jump_mapping();
}

// The song is noted before the queries. If the song changes while a reply is awaited, the value
// stays tagged with the song that was current when the question was asked.
void EngineThread::_read_tempo_and_signature(std::optional<double>& last_pushed_tempo) {
  const auto engine = marker_engine();
  const show::MarkerPtr current = engine ? engine->current_marker() : nullptr;
  const std::optional<std::string> song = current ? std::optional<std::string>(current->name) : std::nullopt;
  if (const auto tempo = first_number(_osc_client.query(live::TEMPO_GET_ADDRESS, {}, TEMPO_TIMEOUT_S))) {
    {
      // The loop reads these while deciding; they change between its passes only.
      std::lock_guard lock(_transport_lock);
      // Tempo and song are replaced together under the lock, so a reader holding it cannot pair
      // the new tempo with the old song.
      _last_known_tempo = tempo;
      _last_known_tempo_song = song;
    }
    // Only a tempo that differs from the last one pushed goes to the server, while the engine's
    // own copy above is renewed at each successful reading.
    if (last_pushed_tempo != tempo) {
      _web_control_server->set_tempo(tempo);
      last_pushed_tempo = tempo;
    }
  }
  // A signature is kept only with the song it belongs to, so without a current song the two
  // queries are spared.
  if (!song) return;
  const auto numerator =
      first_whole_number(_osc_client.query(live::SIGNATURE_NUMERATOR_GET_ADDRESS, {}, SIGNATURE_TIMEOUT_S));
  const auto denominator =
      first_whole_number(_osc_client.query(live::SIGNATURE_DENOMINATOR_GET_ADDRESS, {}, SIGNATURE_TIMEOUT_S));
  // Both halves are needed. If one is unreadable, the earlier signature stays whole, together with
  // its song.
  if (!numerator || !denominator) return;
  std::lock_guard lock(_transport_lock);
  _live_signature_numerator = numerator;
  _live_signature_denominator = denominator;
  _live_signature_song = song;
}

// Works in two stages. The neighbouring songs and the countdown are pushed even near the
// threshold; the rest begins with another query to Live and is left out there.
void EngineThread::_push_song_information(bool near_threshold, std::optional<double> pushed_tempo) {
  const auto engine = marker_engine();
  if (!engine) return;
  // The threshold is the auto stop's: the next song in the arrangement, or END_LIVE.
  const auto [current, threshold_song] = engine->current_and_next_or_end();
  if (!current) return;
  std::optional<double> position;
  {
    std::lock_guard lock(_transport_lock);
    // A reading less than 0.5 s old is reused without asking Live. An older or missing one costs a
    // query of up to 0.2 s, and if that fails the figures that need a position stay empty.
    if (_last_known_position_beats && steady_seconds() - _last_known_position_at < FRESH_POSITION_MAX_AGE_S)
      position = _last_known_position_beats;
    else
      position = engine->get_current_song_time(INFO_POSITION_TIMEOUT_S);
  }
  const std::optional<std::string> next = _web_control_server->get_next_visible_marker(current->name);
  const std::optional<std::string> previous = _web_control_server->get_previous_visible_marker(current->name);
  const bool chained = _web_control_server->is_chained(current->name);
  std::optional<double> seconds_remaining;
  // Beats left are divided by beats per second. With the threshold at 400, a lead of 0.5, a
  // position of 339.5 and 120 BPM, 60 beats / 2 gives 30 s. The tempo check prevents a division by
  // zero, and max holds the countdown at zero once the stop point is passed.
  if (threshold_song && position && pushed_tempo && *pushed_tempo > 0.0) {
    double lead = 0.0;
    if (!chained) {
      std::lock_guard lock(_transport_lock);
      lead = _stop_lead_beats_for(current);
    }
    seconds_remaining =
        std::max(0.0, (threshold_song->position_beats - lead - *position) / (*pushed_tempo / 60.0));
  }
  _web_control_server->set_next_marker_info(next, seconds_remaining, previous);
  if (near_threshold) return;

  const auto metronome = _osc_client.query(live::METRONOME_GET_ADDRESS, {}, METRONOME_TIMEOUT_S);
  if (metronome && !metronome->empty()) {
    if (const auto on = live::osc_as_number(metronome->front())) _web_control_server->set_metronome_state(*on != 0.0);
  }
  std::optional<double> progress;
  if (threshold_song && position) {
    const double length = threshold_song->position_beats - current->position_beats;
    // The share runs from the song's marker to the threshold: marker 100, threshold 300 and
    // position 150 give 25 %. The clamp covers a position outside the song, and a length of zero
    // or less gives no progress.
    if (length > 0.0) progress = std::clamp((*position - current->position_beats) / length * 100.0, 0.0, 100.0);
  }
  _web_control_server->set_marker_progress(progress);
  std::optional<double> music_remaining;
  if (position && pushed_tempo && *pushed_tempo > 0.0)
    music_remaining = _music_remaining_seconds(current, *position, *pushed_tempo);
  _web_control_server->set_music_remaining(music_remaining);
}

// Adds up the visible songs, each at its own tempo, and subtracts what has been played: the
// earlier songs in full plus the elapsed part of the current one. Two songs of 240 and 360 beats
// at 120 BPM last 120 and 180 s; 60 beats into the second, 120 + 30 s are played and 150 s remain.
std::optional<double> EngineThread::_music_remaining_seconds(const show::MarkerPtr& current, double position,
                                                              double pushed_tempo) {
  const auto engine = marker_engine();
  const std::vector<std::string> order = _web_control_server->get_visible_order();
  // A current song outside the visible order has no place to count from, so no figure is given.
  if (std::find(order.begin(), order.end(), current->name) == order.end()) return std::nullopt;
  std::map<std::string, double> tempos;
  {
    // Copied so that the survey lock is not held during the marker lookups below.
    std::lock_guard lock(_survey_lock);
    tempos = _marker_tempos;
  }
  const show::MarkerPtr end = engine->end_marker();
  const std::optional<double> fallback_end = end ? std::optional<double>(end->position_beats) : std::nullopt;
  double total = 0.0;
  double played = 0.0;
  bool before_current = true;
  for (const std::string& name : order) {
    const show::MarkerPtr song = engine->find_marker_by_name(name);
    if (!song) continue;
    const auto surveyed = tempos.find(name);
    // A missing surveyed tempo, or one of zero or less, is replaced by the pushed tempo. The
    // caller has checked that one to be positive, so the divisions below have a positive divisor.
    const double tempo = surveyed != tempos.end() && surveyed->second > 0.0 ? surveyed->second : pushed_tempo;
    const std::optional<double> beats = engine->get_marker_duration_beats(song, fallback_end);
    const bool is_current = name == current->name;
    // Another song of unknown length is left out of both sums, which keeps their difference
    // consistent. For the current song the elapsed part could not be set against a total, so there
    // is no result.
    if (!beats) {
      if (is_current) return std::nullopt;
      continue;
    }
    const double seconds = *beats / (tempo / 60.0);
    total += seconds;
    if (is_current) {
      // A position ahead of the song's marker counts as nothing played, not as negative time. From
      // here on before_current is false, so later songs add to the total only.
      played += std::max(0.0, position - song->position_beats) / (tempo / 60.0);
      before_current = false;
    } else if (before_current) {
      played += seconds;
    }
  }
  return std::max(0.0, total - played);
}

}  // namespace gigrail::engine
