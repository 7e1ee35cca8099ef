// Repositioning while Live is stopped. A position sent to a stopped Live moves only the readable value, not
// the point Live resumes from, so the playhead is moved during a short burst of playback and then proven:
// a playhead that really played through the target stops a little after it.
#include <chrono>
#include <exception>
#include <thread>

#include "core/wall_clock.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/steady_seconds.hpp"
#include "engine/transport_rules.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

// Callers pass the remainder of a delay, which is negative once that delay has already elapsed;
// they then go on at once.
void sleep_for_seconds(double seconds) {
  if (seconds > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A missing reading is shown as a question mark, so it cannot be mistaken for beat 0 in the log.
std::string reading_text(std::optional<double> beats, int decimals) { return beats ? fixed(*beats, decimals) : "?"; }

}  // namespace

// Without a generation the caller is tied to no trigger and is never superseded. Otherwise any
// change of the counter is enough.
bool EngineThread::_superseded(std::optional<long> generation) const {
  return generation && _trigger_generation != *generation;
}

// The settle time runs from before the send, so the time taken by the send is deducted from the
// sleep.
void EngineThread::_continue_playing_and_settle(double settle_s) {
  const double continued_at = steady_seconds();
  _osc_client.send(live::TRANSPORT_CONTINUE_ADDRESS);
  sleep_for_seconds(continued_at + settle_s - steady_seconds());
}

// Ends in one of three ways: superseded, confirmed with a delay in milliseconds, or neither when
// the budget runs out. Callers must test superseded first, because the delay is empty in that case
// too.
EngineThread::StopConfirmation EngineThread::_wait_for_stop_confirmation(double stopped_at_wall,
                                                                         std::optional<long> generation) {
  // Carries the wall-clock STOP instant over to the steady clock. With steady 500.0, wall 1000.3
  // and a STOP at 1000.0, it gives 499.7. The budget therefore runs from the STOP itself, and a
  // position reading made in between uses part of it.
  const double stopped_at = steady_seconds() - (wall_clock_seconds() - stopped_at_wall);
  const double deadline = stopped_at + REPOSITION_STOP_CONFIRM_BUDGET_S;
  if (_midi_confirmations_heard()) {
    while (steady_seconds() < deadline) {
      if (_superseded(generation)) return {true, std::nullopt};
      const double confirmed_at = _last_stop_confirmation();
      // Only a confirmation stamped at or after this STOP counts; an older one speaks for an
      // earlier STOP.
      if (confirmed_at >= stopped_at_wall) return {false, (confirmed_at - stopped_at_wall) * 1000.0};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }
  // Without MIDI confirmations Live is asked directly. Only an explicit answer of not playing ends
  // the wait; an unanswered query is empty, which is not equal to false, and the loop asks again.
  while (steady_seconds() < deadline) {
    if (_superseded(generation)) return {true, std::nullopt};
    if (_query_is_playing(POLLED_POSITION_TIMEOUT_S) == false)
      return {false, (steady_seconds() - stopped_at) * 1000.0};
  }
  return {};
}

bool EngineThread::_reposition_while_stopped(const show::MarkerPtr& song, std::optional<long> generation) {
  return _reposition_while_stopped_via_playback(song, generation);
}

// Runs the burst: continue, position, settle, STOP, confirmation, final reading. A return of true
// means only that a newer action took over. False does not mean success: the result is in
// _last_reposition_proven, which is empty when nothing could be judged.
bool EngineThread::_reposition_while_stopped_via_playback(const show::MarkerPtr& song,
                                                          std::optional<long> generation) {
  const auto engine = marker_engine();
  // Both results are cleared first, so that an early return cannot leave the verdict of a previous
  // attempt in place.
  _last_reposition_proven.reset();
  _last_reposition_playback_never_started = false;
  const double target = song->position_beats;

  // The engine's state is switched to playing before the continue leaves. The baseline is kept for
  // _ensure_transport_stopped, in case the STOP is never confirmed.
  _suppress_until_playing = true;
  const double baseline = steady_seconds();
  _play_request_time = baseline;
  _transport_is_playing = true;
  _continue_playing_and_settle(CONTINUE_SETTLE_S);
  // A superseded run returns without sending its STOP: the transport now belongs to the newer
  // action.
  if (_superseded(generation)) return true;

  _send_position_set(target);  // always OSC: one position, never re-sent
  const double position_sent_at = steady_seconds();
  // A MIDI STOP is acted on at once, while the continue and the position wait for AbletonOSC's next tick: it
  // would overtake the position (an unproven landing) or even the continue (a double stop, the cursor back at
  // 0). A reading answered after the position leaves on the tick that applied both.
  if (_midi_stop_test_mode && _midi_link_open()) engine->get_current_song_time(POLLED_POSITION_TIMEOUT_S);
  // The playhead needs time to play on from the target, since landing a little after it is what
  // proves the move.
  sleep_for_seconds(REPOSITION_POSITION_SETTLE_S);
  if (_superseded(generation)) return true;

  _mark_trusted_position(target);
  // A STOP absorbed by the send point's de-duplication would leave Live playing.
  sleep_for_seconds(_last_stop_sent_at + REPAIR_STOP_SPACING_S - steady_seconds());
  // Read before the send, so that even a very fast confirmation carries a later timestamp and is
  // accepted.
  const double stopped_at_wall = wall_clock_seconds();
  _send_stop_command();

  // This reading serves the log only; the verdict rests on the one made after the stop is
  // confirmed.
  const std::optional<double> first_reading = engine->get_current_song_time(POLLED_POSITION_TIMEOUT_S);
  _log("[diag-detail] Cible=" + song->name + "@" + fixed(target, 2) +
       " -- trajectoire pendant confirmation (1 sondage(s)) : " +
       fixed((steady_seconds() - position_sent_at) * 1000.0, 0) + "ms:" + reading_text(first_reading, 2));

  const StopConfirmation confirmation = _wait_for_stop_confirmation(stopped_at_wall, generation);
  if (confirmation.superseded) return true;
  const std::optional<double> final_reading = engine->get_current_song_time(STOPPED_POSITION_TIMEOUT_S);
  _log("[diag-detail] STOP envoyé à position=" + fixed(target, 2) + " -- confirmation " +
       (confirmation.delay_ms ? "en " + fixed(*confirmation.delay_ms, 0) + "ms" : std::string("JAMAIS (budget épuisé)")) +
       ", position finale lue = " + reading_text(final_reading, 3) + ".");

  // With no confirmation Live may still be playing, so stopping it comes first. The landing is not
  // judged, and _last_reposition_proven stays empty.
  if (!confirmation.delay_ms) {
    _ensure_transport_stopped(generation, "repositionnement", true, baseline);
    return false;
  }
  const std::optional<bool> proven = landing_is_proven(target, final_reading);
  _last_reposition_proven = proven;
  // Only a landing judged false starts the second attempt. An empty verdict, with nothing to
  // judge, does not.
  if (proven == false && REPOSITION_REPAIR_ENABLED) return _repair_unproven_reposition(song, generation, final_reading);
  return false;
}

// Keeps an exception in the second attempt away from the caller, which then carries on as if not
// superseded. The verdict stays as it was when the exception was thrown.
bool EngineThread::_repair_unproven_reposition(const show::MarkerPtr& song, std::optional<long> generation,
                                               std::optional<double> first_landing) {
  try {
    return _repair_steps(song, generation, first_landing);
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Erreur inattendue pendant le nouvel essai de repositionnement (ignorée) : ") + error.what());
    return false;
  }
}

// The OSC position and the MIDI STOP travel on two channels whose order is not guaranteed: this time the
// STOP waits until the playhead is seen moving over the target.
bool EngineThread::_repair_steps(const show::MarkerPtr& song, std::optional<long> generation,
                                 std::optional<double> first_landing) {
  // Repeats the burst once, with an observation loop between the position and the STOP. It returns
  // true only when superseded, and it never calls itself, so there is no third attempt.
  const auto engine = marker_engine();
  const double target = song->position_beats;
  _log("[diag] Repositionnement vers '" + song->name + "'@" + fixed(target, 2) + " NON PROUVÉ (position finale lue = " +
       reading_text(first_landing, 3) + " beats : le STOP est arrivé avant la position) -- un nouvel essai, avec "
       "observation.");

  _suppress_until_playing = true;
  const double baseline = steady_seconds();
  _play_request_time = baseline;
  _transport_is_playing = true;
  _continue_playing_and_settle(CONTINUE_SETTLE_S);
  if (_superseded(generation)) return true;

  _send_position_set(target);
  const double position_sent_at = steady_seconds();
  // Every answered reading is kept, in or out of the band, so that a playhead that never moved can
  // be recognised afterwards.
  std::vector<double> readings;
  std::optional<double> previous_in_band;
  std::optional<double> seen_moving_ms;
  // Running out of time here is not a failure in itself: the STOP is still sent, and the final
  // reading decides.
  while (steady_seconds() < position_sent_at + REPOSITION_REPAIR_BARRIER_S) {
    if (_superseded(generation)) return true;
    const std::optional<double> reading = engine->get_current_song_time(POLLED_POSITION_TIMEOUT_S);
    if (reading) {
      readings.push_back(*reading);
      const bool in_band = *reading >= target - REPAIR_BAND_BELOW_BEATS && *reading <= target + REPAIR_BAND_ABOVE_BEATS;
      // One reading near the target proves nothing, since the readable value can move without
      // playback. Two in-band readings are needed, the later one higher by more than the rising
      // threshold. With a target of 100 and readings of 40, 100.1 and 100.4, the first is out of
      // band, the second is remembered and the third can prove movement.
      if (in_band && previous_in_band && *reading > *previous_in_band + REPAIR_RISING_BEATS) {
        seen_moving_ms = (steady_seconds() - position_sent_at) * 1000.0;
        break;
      }
      // A reading outside the band restarts the comparison. An unanswered query skips this line
      // and keeps the previous reading.
      previous_in_band = in_band ? reading : std::nullopt;
    }
    sleep_for_seconds(REPAIR_READING_PAUSE_S);
  }

  // The first attempt sent a STOP shortly before, so this one is spaced from it to avoid being
  // absorbed as a duplicate. The generation is checked after the sleep, as the last step before
  // the STOP.
  sleep_for_seconds(_last_stop_sent_at + REPAIR_STOP_SPACING_S - steady_seconds());
  if (_superseded(generation)) return true;
  _mark_trusted_position(target);
  const double stopped_at_wall = wall_clock_seconds();
  _send_stop_command();
  const StopConfirmation confirmation = _wait_for_stop_confirmation(stopped_at_wall, generation);
  if (confirmation.superseded) return true;

  const std::optional<double> final_reading = engine->get_current_song_time(STOPPED_POSITION_TIMEOUT_S);
  // Without a confirmed stop the playhead may still be moving, so its position gives no verdict.
  const std::optional<bool> verdict =
      confirmation.delay_ms ? landing_is_proven(target, final_reading) : std::optional<bool>();
  _last_reposition_proven = verdict;
  // Separates a Live that does not play at all from a landing that missed. The first attempt's
  // landing is compared as well, so a playhead stuck since then is recognised.
  const bool never_started = !seen_moving_ms && playhead_frozen_on_target(target, first_landing, readings);
  _last_reposition_playback_never_started = never_started;

  std::string seen;
  if (seen_moving_ms)
    seen = "vue avancer sur la cible après " + fixed(*seen_moving_ms, 0) + "ms";
  else if (never_started)
    seen = "JAMAIS vue avancer sur la cible (budget épuisé ; la tête de lecture n'a pas bougé du tout depuis le "
           "premier essai : Live ne lit pas)";
  else
    seen = "JAMAIS vue avancer sur la cible (budget épuisé)";
  const std::string verdict_text = !verdict ? "indéterminé" : (*verdict ? "PROUVÉ" : "NON PROUVÉ");
  _log("[diag-detail] Nouvel essai de repositionnement vers '" + song->name + "'@" + fixed(target, 2) + " : lecture " +
       seen + ", STOP " + (confirmation.delay_ms ? "confirmé" : "NON confirmé") + ", position finale lue = " +
       reading_text(final_reading, 3) + " beats -- " + verdict_text + ".");
  // An undetermined verdict gives no warning; only a landing judged false does.
  if (verdict == false) {
    if (never_started)
      _log("⚠️ Repositionnement vers '" + song->name +
           "' non prouvé après un second essai : Live ne lit pas (la tête de lecture n'a pas bougé du tout après « "
           "continue_playing » : interface audio absente ou moteur audio de Live coupé ?). Le point de reprise réel de "
           "Live peut être ailleurs que la position affichée ; le prochain PLAY le vérifiera en observant la lecture.");
    else
      _log("⚠️ Repositionnement vers '" + song->name +
           "' non prouvé après un second essai : le point de reprise réel de Live peut être ailleurs que la position "
           "affichée. Le prochain PLAY le vérifiera en observant la lecture.");
  }
  // Called last, after the verdict is stored and logged, because Live may still be playing.
  if (!confirmation.delay_ms) _ensure_transport_stopped(generation, "repositionnement (nouvel essai)", true, baseline);
  return false;
}

// Two results come back: the return value says whether the stop was confirmed, and the out
// parameter explains a false caused by a newer action. The caller must look at it before treating
// false as a timeout.
bool EngineThread::_destination_stop_confirmed(long generation, bool& superseded) {
  if (_midi_confirmations_heard()) {
    // The precise scheduler has often sent the real STOP, and heard its confirmation, before this thread began.
    const double deadline = steady_seconds() + REPOSITION_STOP_CONFIRM_BUDGET_S;
    while (steady_seconds() < deadline) {
      // The assignment inside the condition is intended: it passes the answer to the caller and
      // tests it at once.
      if ((superseded = _superseded(generation))) return false;
      // Accepts any confirmation young enough, even one from before this call. Waiting for a new
      // one would miss a STOP that was already confirmed.
      if (wall_clock_seconds() - _last_stop_confirmation() < RECENT_MIDI_CONFIRM_WINDOW_S) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Asking Live directly has its own budget and query timeout, and again only an explicit not
  // playing counts.
  const double deadline = steady_seconds() + DESTINATION_CONFIRM_BUDGET_S;
  while (steady_seconds() < deadline) {
    if ((superseded = _superseded(generation))) return false;
    if (_query_is_playing(DESTINATION_PLAYING_TIMEOUT_S) == false) return true;
  }
  return false;
}

// Moves the stopped playhead and the cursor to the chosen destination. The stop must be confirmed
// first, since the repositioning starts a burst of playback of its own.
void EngineThread::_finalize_destination_after_stop(const show::MarkerPtr& destination, long generation) {
  try {
    // A correction that finds another one running leaves at once instead of queueing. The lock is
    // held until the function returns, so two bursts of playback from here cannot overlap.
    std::unique_lock correction(_destination_correction_lock, std::try_to_lock);
    if (!correction.owns_lock()) return;
    bool superseded = false;
    bool confirmed = _destination_stop_confirmed(generation, superseded);
    if (superseded) return;
    // Second chance when no confirmation was heard. The result may be empty, and only an explicit
    // true counts as stopped.
    if (!confirmed) confirmed = _ensure_transport_stopped(generation, "auto-stop, ordre tablette", false, std::nullopt) == true;
    if (_superseded(generation)) return;
    if (!confirmed) {
      _log("⚠️ Correction de destination post-STOP abandonnée pour '" + destination->name +
           "' : arrêt jamais confirmé dans le budget.");
      return;
    }
    // Held through the whole burst and the cursor update, so that other holders of this lock see
    // the move as one step. The generation is checked again because a newer action may have run
    // while this thread waited for the lock.
    std::lock_guard lock(_transport_lock);
    if (_superseded(generation)) return;
    // True means superseded, so the cursor is left to the newer action.
    if (_reposition_while_stopped_via_playback(destination, generation)) return;
    // The cursor moves even when the landing is unproven; only the log line differs, and an empty
    // verdict is reported as unproven.
    _set_active_marker(destination);
    _mark_trusted_position(destination->position_beats);
    if (_last_reposition_proven == true)
      _log("[diag-detail] Correction de destination post-STOP : curseur réaligné sur '" + destination->name + "'@" +
           fixed(destination->position_beats, 2) +
           " (ordre tablette, différait du marker chronologique atteint naturellement).");
    else
      _log("⚠️ Correction de destination post-STOP : curseur sur '" + destination->name + "'@" +
           fixed(destination->position_beats, 2) + " non prouvé -- le prochain PLAY vérifiera la position.");
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Erreur inattendue lors de la correction de destination post-STOP (ignorée) : ") + error.what());
  }
}

}  // namespace gigrail::engine
