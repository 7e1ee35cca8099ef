// The operator's PLAY, STOP and tap on a song. Live must be playing for a position command to move the point
// it resumes from, so PLAY continues first and jumps after; and a STOP reaching a stopped Live sends the
// cursor back to the start of the arrangement, which a second STOP uses on purpose (to the first song).
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/steady_seconds.hpp"
#include "engine/transport_rules.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

// One position reading, timed from the start of the watch. Empty beats mean Live did not answer
// that query.
struct TracePoint {
  double ms = 0.0;
  std::optional<double> beats;
};

// Readings of 64 beats at 12 ms and none at 30 ms give "12ms:64.00, 30ms:?".
std::string trace_text(const std::vector<TracePoint>& trace) {
  std::string text;
  for (const auto& point : trace) {
    if (!text.empty()) text += ", ";
    text += fixed(point.ms, 0) + "ms:" + (point.beats ? fixed(*point.beats, 2) : std::string("?"));
  }
  return text.empty() ? "(aucune lecture)" : text;
}

void call_ignoring_errors(const std::function<void()>& hook) {
  try {
    hook();
  } catch (...) {
    // The peer relay's hooks must not stop the local transport.
  }
}

}  // namespace

// Numbers the position requests. A request keeps its number and can later see that a newer one has
// been taken: holding 7 while the counter says 8 means it is out of date.
long EngineThread::_next_trigger_generation() {
  std::lock_guard lock(_trigger_lock);
  return ++_trigger_generation;
}

// True when the whole time has passed, false as soon as the engine is told to stop, even if that
// was before the call. The wait returns the value of the stop flag, hence the negation. A negative
// duration counts as zero.
bool EngineThread::_sleep_unless_stopping(double seconds) {
  std::unique_lock lock(_beat_signal->mutex);
  return !_beat_signal->wake.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                      [this] { return _beat_signal->stop; });
}

// on_abort is called after the transport lock is released, and covers a missing engine and an
// exception as well as a PLAY that was given up. The result it depends on is true only when
// on_start was called.
void EngineThread::handle_play_request(bool skip_preroll, PlayStartGate* start_gate,
                                       const std::function<void()>& on_start, const std::function<void()>& on_abort) {
  bool started = false;
  if (const auto engine = marker_engine()) {
    std::lock_guard lock(_transport_lock);
    try {
      started = _play_under_lock(engine->current_marker(), skip_preroll, start_gate, on_start);
    } catch (const std::exception& error) {
      _log(std::string("⚠️ Erreur inattendue lors du PLAY (ignorée) : ") + error.what());
    }
  }
  if (!started && on_abort) call_ignoring_errors(on_abort);
}

bool EngineThread::_play_under_lock(const show::MarkerPtr& current, bool skip_preroll, PlayStartGate* start_gate,
                                    const std::function<void()>& on_start) {
  const auto engine = marker_engine();
  // Only a clear answer that Live is playing ends the request; without an answer, PLAY goes on as
  // if Live were stopped.
  if (_query_is_playing(PLAYING_STATE_TIMEOUT_S) == true) {
    _log("PLAY : déjà en cours de lecture -- ignoré, aucune action (comme n'importe quel transport, un second appui "
         "pendant la lecture ne redémarre pas le morceau).");
    _suppress_until_playing = false;
    return false;
  }
  // Cleared after the check above, so a second press during playback leaves the armed sections
  // alone.
  _auto_armed_sections.clear();

  const std::optional<double> starting_t = engine->get_current_song_time(STOPPED_POSITION_TIMEOUT_S);
  // True only if both the marker and the reading exist, which is what allows both to be
  // dereferenced without a test further down. It is provisional: _light_play_check can still
  // overturn it.
  bool already_correct =
      current && starting_t && std::fabs(*starting_t - current->position_beats) <= PLAY_ALREADY_CORRECT_BEATS;
  _log("[diag] PLAY pressé : position réelle = " + (starting_t ? fixed(*starting_t, 3) : std::string("?")) +
       ", début de '" + (current ? current->name : std::string("?")) +
       "' = " + (current ? fixed(current->position_beats, 3) : std::string("?")) + ", écart = " +
       (starting_t && current ? signed_fixed(*starting_t - current->position_beats, 3) : std::string("?")) + " -- " +
       (already_correct ? "considérée correcte" : "repositionnement nécessaire") + ".");

  double preroll_wait = 0.0;
  const int measures = _preroll_measures;
  const auto surveyed_tempo = current ? _marker_tempos.find(current->name) : _marker_tempos.end();
  // Without a surveyed tempo there is no count-in, and a zero tempo is excluded because the
  // waiting time is divided by it.
  if (measures > 0 && !skip_preroll && current && _web_control_server && surveyed_tempo != _marker_tempos.end() &&
      surveyed_tempo->second != 0.0) {
    const double tempo = surveyed_tempo->second;
    const auto numerator = _marker_signature_numerators.find(current->name);
    // A missing or zero numerator falls back to 4 beats per bar.
    const int beats_per_bar =
        numerator != _marker_signature_numerators.end() && numerator->second != 0 ? numerator->second : 4;
    const int preroll_beats = beats_per_bar * measures;
    _web_control_server->start_preroll(preroll_beats, tempo, current->name);
    _log("[diag] Pré-roll : annonce '" + current->name + "' (" + fixed(PREROLL_ANNOUNCE_SECONDS, 0) + "s) puis " +
         std::to_string(preroll_beats) + " temps (" + std::to_string(measures) + " mesure(s)) à " + fixed(tempo, 0) +
         "bpm avant la reprise.");
    // Two bars of 4 beats at 120 bpm make 8 x 60 / 120 = 4 s, added to the spoken announcement.
    preroll_wait = PREROLL_ANNOUNCE_SECONDS + preroll_beats * 60.0 / tempo;
    // The tablets count on their own clock; Live starts when they reach the end of the count.
    if (!start_gate && !_sleep_unless_stopping(preroll_wait)) return false;
  }
  if (start_gate) {
    // With a gate, the count-in is not slept through here: the gate is waited on for that long
    // plus a margin, and started() then tells a real start from a timeout or a cancellation.
    start_gate->wait(preroll_wait + PLAY_START_WAIT_MARGIN_S);
    if (!start_gate->started()) {
      _log("[redondance] PLAY préparé mais le principal n'a pas démarré (annulé ou signal perdu) -- aucun démarrage "
           "ici ; le rattrapage par heartbeat prendra le relais si le principal joue.");
      return false;
    }
    _log("[redondance] Démarrage commun : le principal démarre, le secours aussi.");
  }

  // Raised before the continue is sent and lowered once the position has been checked or corrected
  // and marked as trusted, so readings from the old position are not acted on in between.
  _suppress_until_playing = true;
  const double continued_at = steady_seconds();
  _play_request_time = continued_at;
  _transport_is_playing = true;
  bool play_sent = false;
  // The hook runs just before the local send, so the peer can start at nearly the same moment.
  if (on_start) {
    call_ignoring_errors(on_start);
    play_sent = true;
  }
  // Continue from where Live is: starting from the beginning of the arrangement is never wanted here.
  _osc_client.send(live::TRANSPORT_CONTINUE_ADDRESS);

  // Watches the playback only when no jump seemed needed; a failed check leads to the same full
  // repositioning as a wrong position.
  if (already_correct && !_light_play_check(*starting_t)) already_correct = false;
  if (already_correct) {
    _log("PLAY : position déjà correcte sur '" + current->name + "' — relance directe, sans repositionnement.");
  } else if (current) {
    _reposition_after_continue(current, continued_at);
  }
  if (current) _mark_trusted_position(current->position_beats);
  _suppress_until_playing = false;
  if (!current) _log("PLAY : aucun marker actif connu, reprise sans repositionnement.");
  return play_sent;
}

// The position read while stopped proves nothing about the resume point: watch the playback itself.
bool EngineThread::_light_play_check(double starting_t) {
  const auto engine = marker_engine();
  const double window_start = steady_seconds();
  std::vector<TracePoint> trace;
  std::optional<double> far_reading;
  bool any_reading = false;
  while (steady_seconds() - window_start < PLAY_VERIFY_WINDOW_S) {
    const std::optional<double> reading = engine->get_current_song_time(POLLED_POSITION_TIMEOUT_S);
    trace.push_back({(steady_seconds() - window_start) * 1000.0, reading});
    // An unanswered query stays in the trace but decides nothing; the loop tries again until the
    // window closes.
    if (!reading) continue;
    any_reading = true;
    // Playback moves on by itself during the watch: at 120 bpm, half a second adds 1 beat. The
    // threshold must stay above what the window can add at the fastest tempo, or a good start
    // would be taken for a wrong one.
    if (std::fabs(*reading - starting_t) > PLAY_FAR_READING_BEATS) {
      far_reading = reading;
      break;
    }
  }
  _log("[diag-detail] PLAY (déjà correct) -- trajectoire vérification (" + std::to_string(trace.size()) +
       " lecture(s)) : " + trace_text(trace));
  // Silence is not proof: at least one reading is needed, and none may be far away.
  if (!far_reading && any_reading) return true;
  const std::string reason = far_reading ? "lecture à " + fixed(*far_reading, 2) + " beats, loin de " + fixed(starting_t, 2)
                                         : "aucune lecture exploitable pendant " + fixed(PLAY_VERIFY_WINDOW_S, 2) + "s";
  _log("[diag] PLAY : vérification légère échouée après continue_playing (" + reason +
       ") -- bascule sur repositionnement complet.");
  return false;
}

// One jump while playing, then watch the readings converge; nothing is re-sent.
void EngineThread::_reposition_after_continue(const show::MarkerPtr& song, double continued_at) {
  const auto engine = marker_engine();
  const double target = song->position_beats;
  // A MIDI jump slot is acted on at once, while the continue may still wait for AbletonOSC's tick: a jump
  // reaching a stopped Live moves only the readable position. The is-playing answer comes after the continue.
  if (_jump_goes_by_midi(song)) _query_is_playing(PLAYING_STATE_TIMEOUT_S);
  // Counted from the moment of the continue, so time already spent on the light check or the query
  // above is deducted. If that took longer than the settling time, the result is negative and
  // there is no sleep.
  const double settle = continued_at + CONTINUE_SETTLE_S - steady_seconds();
  if (settle > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  _send_jump_command(song);
  const double jumped_at = steady_seconds();
  // Targets far into the arrangement get the longer budget before the jump is reported as not
  // seen.
  const double budget = target > PLAY_LONG_BUDGET_AFTER_BEATS ? PLAY_LONG_REPOSITION_BUDGET_S : PLAY_REPOSITION_BUDGET_S;
  std::vector<TracePoint> trace;
  std::optional<double> last_reading;
  std::optional<double> converged_ms;
  while (steady_seconds() - jumped_at < budget) {
    const std::optional<double> reading = engine->get_current_song_time(POLLED_POSITION_TIMEOUT_S);
    // Taken after the answer, so the time includes the query's own delay.
    const double elapsed_ms = (steady_seconds() - jumped_at) * 1000.0;
    trace.push_back({elapsed_ms, reading});
    if (!reading) continue;
    last_reading = reading;
    // Live keeps playing after the jump, so a reading may already be past the target; the absolute
    // distance accepts either side.
    if (std::fabs(*reading - target) <= PLAY_CONVERGED_BEATS) {
      converged_ms = elapsed_ms;
      break;
    }
  }
  _log("[diag-detail] PLAY repositionnement -- cible=" + fixed(target, 2) + " : trajectoire (" +
       std::to_string(trace.size()) + " lecture(s)) : " + trace_text(trace));
  _log("[diag] PLAY repositionné (sans arrêt intermédiaire) : dernière position vue = " +
       (last_reading ? fixed(*last_reading, 3) : std::string("?")) + " beats, cible = " + fixed(target, 3) + " -- " +
       (converged_ms ? "convergé en " + fixed(*converged_ms, 0) + "ms"
                     : "NON convergé dans le budget de " + fixed(budget, 1) + "s") +
       ".");
  // Both outcomes only log. An unconfirmed jump does not stop the playback.
  if (converged_ms) {
    _log("PLAY : relancé puis repositionné sur '" + song->name + "' (beat " + fixed(target, 2) + ").");
  } else {
    _log("⚠️ PLAY : relancé, mais le repositionnement sur '" + song->name + "' (beat " + fixed(target, 2) +
         ") n'a pas été vu aboutir (dernière position vue = " + (last_reading ? fixed(*last_reading, 2) : std::string("?")) +
         " beats) -- vérifie la position dans Ableton.");
  }
}

void EngineThread::handle_stop_request() {
  if (!marker_engine()) return;
  std::lock_guard lock(_transport_lock);
  try {
    _stop_under_lock();
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Erreur inattendue lors du STOP (ignorée) : ") + error.what());
  }
}

// A playing Live is simply stopped. Otherwise this is the second STOP, which goes back to the
// first song; a missing answer is handled as stopped too.
void EngineThread::_stop_under_lock() {
  const auto engine = marker_engine();
  if (_query_is_playing(PLAYING_STATE_TIMEOUT_S) == true) {
    _send_stop_command();
    return;
  }
  const show::MarkerList markers = engine->markers();
  if (markers.empty()) return;
  const show::MarkerPtr first = markers.front();
  const std::optional<double> t = engine->get_current_song_time(STOPPED_POSITION_TIMEOUT_S);
  // Already at the first song: only the engine's own state is brought in line, and Live receives
  // no position command.
  if (t && std::fabs(*t - first->position_beats) <= DOUBLE_STOP_TOLERANCE_BEATS) {
    _set_active_marker(first);
    _mark_trusted_position(first->position_beats);
    return;
  }
  const long generation = _next_trigger_generation();
  // A true result ends the request here, before the active marker, the trusted position or the
  // dispatch are touched.
  if (_reposition_while_stopped(first, generation)) return;
  _set_active_marker(first);
  _mark_trusted_position(first->position_beats);
  _dispatch(first);
  // The outcome changes only the message: the first song is active in both cases.
  if (_last_reposition_proven == true)
    _log("STOP (double) : repositionné directement sur '" + first->name + "'.");
  else
    _log("⚠️ STOP (double) : repositionnement sur '" + first->name +
         "' non prouvé -- le prochain PLAY vérifiera la position en observant la lecture.");
}

// The name is looked up before the transport lock is taken, so an unknown song returns at once
// without waiting for a PLAY in progress.
void EngineThread::notify_manual_trigger(const std::string& song_name) {
  const auto engine = marker_engine();
  if (!engine) return;
  const show::MarkerPtr song = engine->find_marker_by_name(song_name);
  if (!song) return;
  std::lock_guard lock(_transport_lock);
  try {
    _trigger_under_lock(song);
  } catch (const std::exception& error) {
    _log("⚠️ Erreur inattendue lors du déclenchement manuel de '" + song_name + "' (ignorée) : " + error.what());
  }
}

void EngineThread::_trigger_under_lock(const show::MarkerPtr& song) {
  // Numbered before Live is queried, so a request made during the slow steps below gets a higher
  // number.
  const long generation = _next_trigger_generation();
  if (_query_is_playing(PLAYING_STATE_TIMEOUT_S) == true) {
    // While Live plays, one jump command is enough; a stopped Live needs the repositioning in the
    // other branch.
    _send_jump_command(song);
  } else if (_reposition_while_stopped(song, generation)) {
    return;
  }
  // A newer request has taken over: its song must stay the active one, so this one leaves without
  // changing the state or dispatching.
  if (_trigger_generation != generation) return;
  _set_active_marker(song);
  _mark_trusted_position(song->position_beats);
  // The loop trusts readings again once it sees Live playing; until then the previous song's stop threshold
  // must not be evaluated against the song just tapped.
  _suppress_until_playing = true;
  _play_request_time = 0.0;
  _dispatch(song);
}

void EngineThread::handle_preroll_measures(const nlohmann::json& measures) {
  // PLAY copies this value when it begins, so a change made during a count-in applies from the
  // next PLAY.
  _preroll_measures = preroll_measures_from(measures);
}

}  // namespace gigrail::engine
