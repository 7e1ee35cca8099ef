// One pass of the engine loop: read the position, check it, decide, detect song changes, wait.
#include <cmath>
#include <exception>

#include "core/wall_clock.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/poll_interval.hpp"
#include "engine/steady_seconds.hpp"

namespace gigrail::engine {

namespace {

// Each pass decides under _transport_lock, then updates the live view and waits after releasing
// it. A reading from Live passes the cue-jump mask, the play suppression and the plausibility
// check; only what survives becomes trusted and reaches the auto-stop decision, then song
// detection. Without a reading, the pass measures how long Live has been silent and may follow the
// timecode instead. An exception in the decision is logged and costs only the rest of that
// decision.
std::string suspicious_reading_line(double t, const std::optional<TrustedPosition>& trusted) {
  return "(lecture de position suspecte ignorée : t=" + fixed(t, 2) + " beats, attendu proche de " +
         fixed(trusted ? trusted->beats : 0.0, 2) + ")";
}

}  // namespace

void EngineThread::_run_pass() {
  const double pass_start = steady_seconds();
  {
    // The block ends before the live view and the wait, so other threads get their turn at the
    // lock between two decisions.
    std::lock_guard lock(_transport_lock);
    try {
      _decide_under_lock();
    } catch (const std::exception& error) {
      _log(std::string("⚠️ Erreur inattendue dans la boucle de suivi (ignorée, reprise au prochain cycle) : ") +
           error.what());
    } catch (...) {
      _log("⚠️ Erreur inattendue dans la boucle de suivi (ignorée, reprise au prochain cycle) : erreur inconnue");
    }
  }
  _run_live_view_pass(pass_start);
  _wait(_next_poll_interval());
}

void EngineThread::_decide_under_lock() {
  const double pass_start = steady_seconds();
  _check_deferred_startup_survey(pass_start);

  std::optional<double> t = _engine->get_current_song_time(POSITION_TIMEOUT_S);
  // Taken after the query, which may last up to 1 s, so that ages count from the arrival of the
  // reading and not from the question.
  const double read_at = steady_seconds();
  if (t)
    _reading_cadence.observe(read_at);
  else
    _reading_cadence.forget();
  t = _apply_cue_jump_mask(t, read_at);
  _check_midi_position_confirmation();

  if (!t)
    _follow_without_position(read_at);
  else
    _follow_position(*t, read_at);
}

void EngineThread::_check_deferred_startup_survey(double now) {
  if (!_startup_survey_pending || !_startup_survey_deadline || now >= *_startup_survey_deadline ||
      now - _startup_survey_last_check <= STARTUP_SURVEY_CHECK_INTERVAL_S)
    return;
  // Stamped before Live is asked, so a query without an answer also waits for the next interval
  // instead of being repeated on each pass.
  _startup_survey_last_check = now;
  // Only a Live that answers "stopped": the survey moves the playhead, and a playing Live that has merely gone
  // silent would play those moves.
  if (_query_is_playing(PLAYING_STATE_TIMEOUT_S) != false) return;
  // The cursor goes back to where the show stands: a song that has ended meanwhile parked it on its successor.
  const show::MarkerPtr current = _engine->current_marker();
  // Without a current song the first marker takes its place. With no markers either, the survey is
  // not run and stays pending.
  const show::MarkerList markers = _engine->markers();
  if (current)
    _run_deferred_startup_survey(current);
  else if (!markers.empty())
    _run_deferred_startup_survey(markers.front());
}

// Hides readings from before a cue jump. With a target of 200, a reading of 150 after 0.1 s is
// returned as 200, while 199.5 is within one beat and ends the mask. After 0.3 s the reading is
// taken as it is, even if the jump never landed. A missing reading stays missing.
std::optional<double> EngineThread::_apply_cue_jump_mask(std::optional<double> t, double now) {
  if (!_cue_jump_pending) return t;
  if (t && std::fabs(*t - _cue_jump_pending->target_beats) <= CUE_JUMP_LANDING_TOLERANCE_BEATS) {
    _cue_jump_pending.reset();
    return t;
  }
  if (now - _cue_jump_pending->sent_at > CUE_JUMP_GRACE_S) {
    _cue_jump_pending.reset();
    return t;
  }
  // Live has not applied the jump yet: the reading is the position before it.
  return t ? std::optional<double>(_cue_jump_pending->target_beats) : t;
}

// Send and arrival times are wall-clock: the reply listener stamps arrivals on that clock.
void EngineThread::_check_midi_position_confirmation() {
  if (!_midi_position_confirm_pending) return;
  double confirmed_at = 0.0;
  {
    std::lock_guard lock(_midi_confirm_lock);
    confirmed_at = _last_midi_position_confirm_at;
  }
  const double sent_at = *_midi_position_confirm_pending;
  // A stamp older than the send belongs to an earlier command and does not confirm this one. Sent
  // at 10.000 s and confirmed at 10.012 s, the jump gives a 12 ms sample.
  if (confirmed_at >= sent_at) {
    _midi_position_confirm_pending.reset();
    _record_midi_position_latency_sample((confirmed_at - sent_at) * 1000.0);
  } else if (wall_clock_seconds() - sent_at > MIDI_POSITION_CONFIRM_GRACE_S) {
    // After more than 1 s the wait ends without a sample, so a lost confirmation does not enter
    // the latency figures.
    _midi_position_confirm_pending.reset();
  }
}

// A missed reading alone changes nothing: the timecode takes over only once the silence has passed
// 3 s and Live is marked unresponsive. This path updates the current song and the last known
// position, but does not mark the position trusted and does not run the auto-stop decision.
void EngineThread::_follow_without_position(double now) {
  if (!_ableton_unresponsive && now - _last_osc_success_at > ABLETON_UNRESPONSIVE_THRESHOLD_SECONDS)
    _mark_ableton_unresponsive();
  if (!_ableton_unresponsive || !_ltc_position_source) return;
  const double wall_now = wall_clock_seconds();
  if (!_ltc_position_source->has_recent_signal(wall_now)) return;
  const std::optional<double> ltc_t = _ltc_position_source->estimate_position_beats(wall_now);
  if (!ltc_t) return;
  const show::MarkerPtr new_song = _engine->update(*ltc_t);
  _last_known_position_beats = ltc_t;
  _last_known_position_at = now;
  if (new_song) {
    _dispatch(new_song);
    _log("(repli LTC, position estimée=" + fixed(*ltc_t, 2) + " beats)");
    // The new song may have another tempo, so the timecode source is calibrated again at the
    // estimated position with that tempo.
    if (auto tempo = _tempo_for(new_song)) _ltc_position_source->calibrate(*ltc_t, tempo);
  }
  _push_ltc_live_view_and_tts(_engine->current_marker(), *ltc_t);
}

void EngineThread::_follow_position(double t, double now) {
  _last_osc_success_at = now;
  _last_osc_success_wall = wall_clock_seconds();
  if (_ableton_unresponsive) {
    // Runs only on the first reading after a silence, because the flag is cleared here.
    _mark_ableton_responsive();
    _resync_countin_mute_state(t);
  }
  _last_known_position_beats = t;
  _last_known_position_at = now;

  if (_ltc_position_source) {
    const show::MarkerPtr current = _engine->current_marker();
    const std::optional<double> tempo = current ? _tempo_for(current) : _last_known_tempo;
    _ltc_position_source->calibrate(t, tempo);
    _observe_ltc_fallback_accuracy(t, tempo, current);
  }

  // Before 0.35 s have passed, Live may still answer "stopped" to a play request that is taking
  // effect. The call receives t by reference and may replace it with a fresher reading.
  if (_suppress_until_playing && now - _play_request_time >= PLAY_REQUEST_GRACE_S) _leave_suppression(t);

  bool plausible = false;
  // Tested again because the call above may just have cleared the flag, in which case this pass
  // already goes on to the plausibility check.
  if (!_suppress_until_playing) {
    plausible = _is_plausible_position(t);
    if (!plausible) {
      // Positions that keep being rejected are at last accepted. Without this, a trusted position
      // that no longer matches Live could have all later readings refused.
      if (_rejected_reading_streak.observe(steady_seconds())) {
        _log("(position stabilisée à t=" + fixed(t, 2) + " beats malgré l'écart : acceptée comme nouvelle réalité)");
        plausible = true;
        _rejected_reading_streak.reset();
      } else {
        _log(suspicious_reading_line(t, _last_trusted_position));
      }
    } else {
      _rejected_reading_streak.reset();
    }
  } else {
    _rejected_reading_streak.reset();
  }

  if (_suppress_until_playing || !plausible) return;
  _mark_trusted_position(t);
  // When the decision returns true the pass ends here, before song detection can dispatch a song
  // for the same reading.
  if (_run_auto_stop_decision(t)) return;
  if (const show::MarkerPtr new_song = _engine->update(t)) {
    _dispatch(new_song);
    _log("(détection naturelle, t=" + fixed(t, 2) + " beats)");
  }
}

// Without an answer the suppression stays. Once Live plays, the position is read again, since t
// dates from before the playing query. An implausible fresh reading leaves t unchanged, and the
// caller then judges t by its own check.
void EngineThread::_leave_suppression(double& t) {
  const std::optional<bool> playing = _query_is_playing(PLAYING_STATE_TIMEOUT_S);
  if (!playing) return;
  if (*playing) {
    _suppress_until_playing = false;
    const std::optional<double> fresh = _engine->get_current_song_time(POSITION_TIMEOUT_S);
    if (!fresh) return;
    if (_is_plausible_position(*fresh)) {
      t = *fresh;
      _last_known_position_beats = t;
      _last_known_position_at = steady_seconds();
      _mark_trusted_position(t);
    } else {
      _log(suspicious_reading_line(*fresh, _last_trusted_position));
    }
    return;
  }
  _follow_stopped_playhead();
}

// Watches for a cursor moved by hand while Live is stopped. A missing or plausible reading breaks
// the streak, so only an unbroken run of implausible ones leads to a resynchronisation.
void EngineThread::_follow_stopped_playhead() {
  const std::optional<double> reading = _engine->get_current_song_time(STOPPED_POSITION_TIMEOUT_S);
  const double now = steady_seconds();
  if (!reading || _is_plausible_position(*reading)) {
    _manual_move_streak.reset();
    return;
  }
  if (!_manual_move_streak.observe(*reading, now)) return;
  // The move is accepted as the new reference although Live is not playing, so later readings near
  // it count as plausible.
  _suppress_until_playing = false;
  _mark_trusted_position(*reading);
  _manual_move_streak.reset();
  const show::MarkerPtr new_song = _engine->update(*reading);
  if (new_song) {
    // The arming is reset before the new song is dispatched, as it was built up for the song just
    // left. A move within the same song leaves it alone.
    if (_auto_stop) _auto_stop->reset_arming();
    _dispatch(new_song);
  }
  _log("Déplacement manuel du curseur détecté à t=" + fixed(*reading, 2) + " beats (à l'arrêt) — resynchronisation" +
       (new_song ? " sur '" + new_song->name + "'" : std::string()) + ".");
}

// Near the threshold the shorter wait makes the stop more precise: at 120 BPM, 0.05 s is 0.1 beat
// and 0.015 s is 0.03 beat. If something needed for the distance is missing, or an exception
// occurs, the normal wait applies, so the loop still pauses between passes.
double EngineThread::_next_poll_interval() {
  try {
    if (!_last_known_position_beats || !_auto_stop || !_web_control_server || !_engine) return PLAYBACK_POLL_INTERVAL;
    const show::MarkerPtr current = _engine->current_marker();
    if (!current) return PLAYBACK_POLL_INTERVAL;
    const double lead = _web_control_server->is_chained(current->name) ? 0.0 : _stop_lead_beats_for(current);
    return poll_interval_for(_auto_stop->distance_to_threshold(*_engine, *_last_known_position_beats, {}, lead));
  } catch (...) {
    return PLAYBACK_POLL_INTERVAL;
  }
}

}  // namespace gigrail::engine
