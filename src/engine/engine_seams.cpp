// Operations the loop calls whose full form comes with their own features (start-up survey, precise stop,
// count-in muting, voice announcements, live view).
// Each does here what the show needs until then, and nothing it cannot do right.
#include <chrono>
#include <exception>

#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

constexpr double CHANGE_CHECK_INTERVAL = 2.0;  // s, cue-point change check
constexpr double HOUSEKEEPING_CYCLE_S = 0.2;
constexpr double LIVE_LOOP_TIMEOUT_S = 0.5;
constexpr double TEMPO_CHECK_INTERVAL = 1.0;  // s
constexpr double TEMPO_TIMEOUT_S = 0.5;

std::string loop_span_text(std::optional<double> start, std::optional<double> end) {
  if (!start || !end) return "des bornes illisibles";
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%.1f → %.1f beats", *start, *end);
  return buffer;
}

}  // namespace

void EngineThread::_clear_stale_live_loop_at_startup() {
  try {
    const auto loop = _osc_client.query(live::LOOP_GET_ADDRESS, {}, LIVE_LOOP_TIMEOUT_S);
    if (!loop || loop->empty()) return;
    const auto on = live::osc_as_integer(loop->front());
    if (!on || *on == 0) return;
    std::optional<double> start;
    std::optional<double> end;
    const auto loop_start = _osc_client.query(live::LOOP_START_GET_ADDRESS, {}, LIVE_LOOP_TIMEOUT_S);
    const auto loop_length = _osc_client.query(live::LOOP_LENGTH_GET_ADDRESS, {}, LIVE_LOOP_TIMEOUT_S);
    if (loop_start && !loop_start->empty() && loop_length && !loop_length->empty()) {
      start = live::osc_as_number(loop_start->front());
      const auto length = live::osc_as_number(loop_length->front());
      if (start && length) end = *start + *length;
    }
    _osc_client.send(live::LOOP_SET_ADDRESS, {0});
    _log("Boucle Ableton désactivée au lancement : elle était allumée sur " + loop_span_text(start, end) +
         " sans que Gigrail l'ait armée (reste d'un ancien essai, ou set enregistré avec le bouton Loop allumé) -- "
         "sans cela le morceau n'aurait jamais pu se terminer.");
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Contrôle de la boucle Ableton au lancement impossible (ignoré) : ") + error.what());
  }
}

// The survey is attempted once per start; the tempo measurement and the return to the first song come with
// the survey itself.
void EngineThread::_run_deferred_startup_survey(const show::MarkerPtr&) { _startup_survey_pending = false; }

// For now the housekeeping watches for edited cue points and reads Live's tempo; both wait while a stop
// threshold is near, so their queries never fall on the passes that decide the stop.
void EngineThread::_housekeeping_loop() {
  const auto started = std::chrono::steady_clock::now();
  auto last_change_check = started;
  std::optional<std::chrono::steady_clock::time_point> last_tempo_check;
  while (!_stopping()) {
    try {
      bool near_threshold = false;
      {
        std::lock_guard lock(_transport_lock);
        near_threshold = _next_poll_interval() < PLAYBACK_POLL_INTERVAL;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!near_threshold && now - last_change_check >= std::chrono::duration<double>(CHANGE_CHECK_INTERVAL)) {
        last_change_check = now;
        _check_cue_point_changes();
      }
      if (!near_threshold && _web_control_server &&
          (!last_tempo_check || now - *last_tempo_check >= std::chrono::duration<double>(TEMPO_CHECK_INTERVAL))) {
        last_tempo_check = now;
        _read_live_tempo();
      }
    } catch (const std::exception& error) {
      _log(std::string("⚠️ Erreur inattendue dans la boucle d'infos tablette (ignorée) : ") + error.what());
    }
    std::unique_lock lock(_beat_signal->mutex);
    _beat_signal->wake.wait_for(lock, std::chrono::duration<double>(HOUSEKEEPING_CYCLE_S),
                                [this] { return _beat_signal->stop; });
  }
}

void EngineThread::_check_cue_point_changes() {
  const auto engine = marker_engine();
  if (!engine || !engine->check_and_refresh()) return;
  const show::MarkerList markers = engine->markers();
  nlohmann::json payload = nlohmann::json::array();
  for (const auto& marker : markers) payload.push_back({{"name", marker->name}, {"position_beats", marker->position_beats}});
  _event_queue.put("markers_updated", payload);
  _log("Changement détecté : " + std::to_string(markers.size()) + " marker(s)");
  if (MIDI_JUMP_WHILE_PLAYING_ENABLED) _refresh_jump_mapping();
}

void EngineThread::_read_live_tempo() {
  const auto reply = _osc_client.query(live::TEMPO_GET_ADDRESS, {}, TEMPO_TIMEOUT_S);
  if (!reply || reply->empty()) return;
  const std::optional<double> tempo = live::osc_as_number(reply->front());
  if (!tempo) return;
  // The loop reads these while deciding; they change between its passes only.
  std::lock_guard lock(_transport_lock);
  _last_known_tempo = tempo;
  const show::MarkerPtr current = _engine->current_marker();
  _last_known_tempo_song = current ? std::optional<std::string>(current->name) : std::nullopt;
}

// No voice announcer yet: nothing to preload.
void EngineThread::_preload_announcements() {}

// Only reached in MIDI stop mode, which needs the MIDI transport link.
void EngineThread::_schedule_precise_midi_stop(double, double, long) {}

// The count-in track stays as the start muted it.
void EngineThread::_resync_countin_mute_state(double) {}

// A STOP in the middle of a count-in clip must not leave it sounding at the next start.
void EngineThread::_force_countin_muted() {
  const auto engine = marker_engine();
  if (!engine || _countin_muted) return;
  const std::optional<int> track = engine->countin_track_index();
  if (!track) return;
  _osc_client.send(live::TRACK_MUTE_SET_ADDRESS, {*track, 1});
  _countin_muted = true;
}

// No voice announcer yet: nothing can be sounding.
void EngineThread::_cut_announcement() {}

void EngineThread::_push_ltc_live_view_and_tts(const show::MarkerPtr&, double) {}

// The tablets' live view and the timed section features come with the tablets.
void EngineThread::_run_live_view_pass() {}

}  // namespace gigrail::engine
