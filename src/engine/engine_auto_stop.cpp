// The automatic stop at the end of a song, and where the playhead goes next: the song after the current one
// in the tablets' order, chained into or stopped on; or the end of the set.
#include <algorithm>
#include <thread>

#include "engine/auto_stop_rules.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/live_view_tempo.hpp"
#include "engine/log_format.hpp"

namespace gigrail::engine {

bool EngineThread::_run_auto_stop_decision(double t) {
  if (!_auto_stop || !_web_control_server) return false;
  const show::MarkerPtr current = _engine->current_marker();
  if (!current) return false;
  if (loop_holds_song(_active_loop, current->name)) {
    _publish_precise_stop_decision(current, t, false);
    return false;
  }

  const bool chained = _web_control_server->is_chained(current->name);
  _publish_precise_stop_decision(current, t, !chained);
  const double lead = chained ? 0.0 : _stop_lead_beats_for(current);
  if (!chained && _midi_stop_test_mode) _consider_precise_midi_stop(current, t, lead);

  double checked_lead = chained ? lead : _lead_covering_precise_stop(lead);
  if (!chained && !_midi_stop_test_mode && _stop_latency_ms)
    checked_lead = std::min(MAX_STOP_LEAD_BEATS, checked_lead + _reading_step_lead_beats(current));
  if (!_auto_stop->check(*_engine, t, {}, checked_lead)) return false;
  {
    std::lock_guard lock(_precise_decision_lock);
    _precise_stop_sent.reset();  // this song end is handled
  }

  const std::optional<std::string> next_name = _web_control_server->get_next_visible_marker(current->name);
  if (!next_name) {
    _end_of_set(current, t);
    return true;
  }
  const show::MarkerPtr destination = _engine->find_marker_by_name(*next_name);
  if (!destination) {
    _log("⚠️ Saut automatique après '" + current->name + "' : jump envoyé vers '" + *next_name +
         "' mais introuvable dans engine.markers — état actif PAS mis à jour côté tablette. Vérifier une "
         "désynchronisation.");
    return true;
  }

  if (chained) {
    const show::MarkerPtr chronological_next = _engine->get_next_marker();
    // Live plays on into the chronological successor by itself.
    if (!chronological_next || chronological_next->name != destination->name) _send_jump_command(destination);
  } else {
    _stop_for_tablet_successor(current, destination, t, checked_lead);
  }

  _set_active_marker(destination);
  _mark_trusted_position(destination->position_beats);
  _suppress_until_playing = true;
  _play_request_time = 0.0;
  _dispatch(destination);
  _log("'" + current->name + "' " + (chained ? "enchaîné vers" : "stoppé — curseur positionné sur") + " '" +
       destination->name + "' (déclenché à t=" + fixed(t, 2) + " beats)");
  return true;
}

// Each reading shows where Live stood at its last OSC tick, and the next comes one tick later, so the first
// reading past the threshold arrives on average half a step after Live crossed it, and an OSC STOP (which acts
// on a tick too) would land that much late, every time. Half a step earlier, it lands within half a step
// either side of the song end. Only with a measured latency: the fixed half-beat default is no timing.
double EngineThread::_reading_step_lead_beats(const show::MarkerPtr& song) const {
  const std::optional<double> step_s = _reading_cadence.interval_s();
  const std::optional<double> tempo = _tempo_for(song);
  if (!step_s || !tempo || *tempo <= 0.0) return 0.0;
  return *step_s / 2.0 * *tempo / 60.0;
}

void EngineThread::_consider_precise_midi_stop(const show::MarkerPtr& current, double t, double lead) {
  const show::MarkerPtr threshold = _engine->get_next_marker_or_end();
  if (!threshold || _precise_stop_scheduled_for == threshold->name) return;
  const auto table_tempo = _marker_tempos.find(current->name);
  const std::optional<double> tempo =
      live_view_tempo(table_tempo != _marker_tempos.end() ? std::optional<double>(table_tempo->second) : std::nullopt,
                      _last_known_tempo, _last_known_tempo_song, current->name, true);
  if (!tempo || *tempo <= 0.0) return;
  const double seconds_ahead = (threshold->position_beats - t) * 60.0 / *tempo;
  if (seconds_ahead < 0.0 || seconds_ahead > PRECISE_STOP_SCHEDULE_WINDOW_S) return;
  _precise_stop_scheduled_for = threshold->name;
  long generation = 0;
  {
    std::lock_guard lock(_trigger_lock);
    generation = _trigger_generation;
  }
  const double target = threshold->position_beats - lead;
  const double stop_tempo = *tempo;
  _start_background("PreciseMidiStop",
                    [this, target, stop_tempo, generation] { _schedule_precise_midi_stop(target, stop_tempo, generation); });
}

void EngineThread::_stop_for_tablet_successor(const show::MarkerPtr& current, const show::MarkerPtr& destination,
                                              double t, double lead) {
  const show::MarkerPtr threshold = _engine->get_next_marker_or_end();
  _send_stop_command();
  const std::string destination_text = "'" + destination->name + "'@" + fixed(destination->position_beats, 2) + ".";
  if (threshold) {
    _log("[diag-detail] Auto-stop -- seuil déclenché sur '" + threshold->name + "'@" +
         fixed(threshold->position_beats, 2) + " (ordre chronologique Ableton), seuil anticipé=" +
         fixed(threshold->position_beats - lead, 2) + " (anticipation=" + fixed(lead, 3) +
         " beats, latence calibrée=" + _calibrated_latency_text() + "), position à la détection=" + fixed(t, 2) +
         " beats, STOP envoyé -- destination après STOP (ordre tablette) : " + destination_text);
    _log_final_position_later(current->name, threshold->position_beats);
  } else {
    _log("[diag-detail] Auto-stop envoyé (position à la détection=" + fixed(t, 2) +
         " beats) -- destination après STOP (ordre tablette) : " + destination_text);
  }
  if (threshold && threshold != destination) {
    long generation = 0;
    {
      std::lock_guard lock(_trigger_lock);
      generation = _trigger_generation;
    }
    _start_background("AutoStopDestinationCorrection",
                      [this, destination, generation] { _finalize_destination_after_stop(destination, generation); });
  } else {
    _schedule_stop_verification("auto-stop");
  }
}

void EngineThread::_end_of_set(const show::MarkerPtr& current, double t) {
  _send_stop_command();
  _schedule_stop_verification("fin du set");
  _suppress_until_playing = true;
  _play_request_time = 0.0;
  _log("Fin du set : '" + current->name + "' est le dernier marker de la grille — lecture arrêtée (déclenché à t=" +
       fixed(t, 2) + " beats).");
}

void EngineThread::_log_final_position_later(const std::string& song, double threshold_beats) {
  _start_background("AutoStopFinalPosition", [this, song, threshold_beats] {
    std::unique_lock diagnostic(_auto_stop_diag_lock, std::try_to_lock);
    if (!diagnostic.owns_lock()) return;  // one diagnostic at a time is enough
    std::this_thread::sleep_for(std::chrono::duration<double>(FINAL_POSITION_DELAY_S));
    const auto engine = marker_engine();
    const std::optional<double> t = engine ? engine->get_current_song_time(FINAL_POSITION_TIMEOUT_S) : std::nullopt;
    if (!t) return;
    _log("[diag-detail] Auto-stop " + song + " : position finale lue = " + fixed(*t, 3) + " beats (écart = " +
         signed_fixed(*t - threshold_beats, 3) + " beats contre le seuil chronologique réellement visé).");
  });
}

std::string EngineThread::_calibrated_latency_text() const {
  const std::optional<double> latency_ms = _midi_stop_test_mode ? _midi_stop_latency_ms : _stop_latency_ms;
  return latency_ms ? fixed(*latency_ms, 0) + "ms" : std::string("inconnue -- repli fixe");
}

}  // namespace gigrail::engine
