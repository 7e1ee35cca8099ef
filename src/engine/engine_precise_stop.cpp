// The precise automatic stop: the STOP leaves at an instant computed from the beat Live pushes just before,
// reached by one sleep, so that no query jitter enters its timing. The polling stop stays the safety net.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/settings.hpp"
#include "core/wall_clock.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/live_view_tempo.hpp"
#include "engine/log_format.hpp"
#include "engine/precise_timing.hpp"
#include "engine/steady_seconds.hpp"

namespace gigrail::engine {

namespace {

// The timeout message at the end of _schedule_precise_midi_stop states this duration as 500ms, so
// the two must change together.
constexpr double STOP_CONFIRM_WAIT_S = 0.5;
// This period only sets how soon a confirmation is noticed. The recorded delay uses the
// confirmation's own timestamp, so the pause adds nothing to it.
constexpr auto CONFIRM_CHECK_PERIOD = std::chrono::milliseconds(1);
// How long a precise STOP that left still speaks for its song end, and how far before its target Live may stand.
constexpr double PRECISE_STOP_RECORD_AGE_S = 2.0;
constexpr double PRECISE_LANDING_MARGIN_BEATS = 0.02;

// The text ends by announcing the fallback to polling, so an abandon caused by a newer action
// writes its own line instead.
std::string abandon_line(const std::string& target, const std::string& reason) {
  return "[diag] Déclenchement MIDI précis abandonné pour cible=" + target + " : " + reason +
         " -- repli sur le sondage classique.";
}

}  // namespace

// Replaces the snapshot that the precise tasks use for estimating the position and for checking
// their decision just before a send. The tempo is worked out first, so the lock covers only the
// assignment.
void EngineThread::_publish_precise_stop_decision(const show::MarkerPtr& current, double t, bool stop_wanted) {
  const auto surveyed = _marker_tempos.find(current->name);
  std::optional<double> tempo =
      live_view_tempo(surveyed != _marker_tempos.end() ? std::optional<double>(surveyed->second) : std::nullopt,
                      _last_known_tempo, _last_known_tempo_song, current->name, true);
  // A zero or negative tempo is dropped, which makes _estimate_position_beats_at give no estimate
  // instead of a position that stands still or runs backwards.
  if (tempo && *tempo <= 0.0) tempo.reset();
  std::lock_guard lock(_precise_decision_lock);
  // The position and the instant it was read must be published together, since the estimate
  // extrapolates from that pair. The loop travels with them, so _precise_cue_decision_holds needs
  // no other lock.
  _precise_decision = PreciseStopDecision{current->name, stop_wanted, t, _last_known_position_at, tempo, _active_loop};
}

// A precise STOP stops Live at its own target, computed with the latency median of its scheduling; a sample
// recorded since may have moved the polling threshold past where Live now stands, and the song end would never be
// handled (the cursor left on the ending song, the next PLAY stopped at once). The check then counts from that
// target.
double EngineThread::_lead_covering_precise_stop(double lead) {
  const show::MarkerPtr threshold = _engine->get_next_marker_or_end();
  std::optional<PreciseStopSent> sent;
  {
    // Copied under the lock, then judged without it.
    std::lock_guard lock(_precise_decision_lock);
    sent = _precise_stop_sent;
  }
  // Without a threshold, a recorded STOP or a recent enough record, the caller's lead comes back
  // unchanged.
  if (!threshold || !sent || steady_seconds() - sent->sent_at > PRECISE_STOP_RECORD_AGE_S) return lead;
  // The distance from the STOP's target to the threshold, plus the margin: a threshold at beat 128
  // and a target of 127.6 give 0.42. A lead of 0.3 then becomes 0.42, while a lead of 0.5 stays as
  // it is.
  const double covering = threshold->position_beats - sent->target_beats + PRECISE_LANDING_MARGIN_BEATS;
  // A distance outside this range means the recorded target does not belong to this threshold, so
  // it must not stretch the lead.
  if (covering <= 0.0 || covering > MAX_STOP_LEAD_BEATS + PRECISE_LANDING_MARGIN_BEATS) return lead;
  return std::max(lead, covering);
}

std::optional<double> EngineThread::_estimate_position_beats_at(double steady_instant) const {
  std::lock_guard lock(_precise_decision_lock);
  if (!_precise_decision || !_precise_decision->tempo) return std::nullopt;
  // Straight-line extrapolation at a constant tempo: position 100 read at second 10, at 120 BPM,
  // gives 100.5 at second 10.25. An instant earlier than the reading works too and gives an
  // earlier beat.
  return _precise_decision->position_beats +
         (steady_instant - _precise_decision->read_at) * *_precise_decision->tempo / 60.0;
}

// The stop still holds if the latest decision concerns the same song and still wants it, and the
// song is not chained. The decision lock is released before the control server is asked; without a
// server, chaining cannot cancel the stop.
bool EngineThread::_precise_stop_decision_holds(const std::string& song) const {
  {
    std::lock_guard lock(_precise_decision_lock);
    if (!_precise_decision || _precise_decision->song != song || !_precise_decision->stop_wanted) return false;
  }
  return !_web_control_server || !_web_control_server->is_chained(song);
}

// Adds one measured delay and returns the new median, so that a single slow confirmation does not
// move the value much. The settings are written after the lock is released, so file work never
// holds up another user of the samples.
double EngineThread::_record_midi_latency_sample(double delay_ms) {
  double median = 0.0;
  {
    std::lock_guard lock(_midi_latency_lock);
    push_latency_sample(_midi_stop_latency_samples_ms, delay_ms, LATENCY_SAMPLES_KEPT);
    median = latency_median(_midi_stop_latency_samples_ms);
    _midi_stop_latency_ms = median;
  }
  update_settings([median](nlohmann::json& settings) { settings["midi_stop_latency_ms"] = median; });
  return median;
}

void EngineThread::_schedule_precise_midi_stop(double target_beats, double tempo, long generation,
                                               double safety_timeout_s) {
  // Taken before the wait, so that a STOP sent by any other path during the wait is recognised
  // further down.
  const double scheduled_at = steady_seconds();
  const std::string target = fixed(target_beats, 2);
  std::string song;
  {
    // The song is fixed now. If the published decision has moved to another song by the send
    // instant, _precise_stop_decision_holds refuses the STOP.
    std::lock_guard lock(_precise_decision_lock);
    if (_precise_decision) song = _precise_decision->song;
  }
  // With no song to check against, the wait is skipped and reported as a missing position.
  const PreciseWait wait = song.empty() ? PreciseWait{PreciseWaitOutcome::no_position}
                                        : _wait_for_precise_instant(target_beats, tempo, generation, safety_timeout_s);
  switch (wait.outcome) {
    case PreciseWaitOutcome::no_position:
      _log("[diag] Déclenchement MIDI précis abandonné pour '" + target +
           "' : aucune position connue pour ancrer le calcul -- repli sur le sondage classique.");
      return;
    case PreciseWaitOutcome::no_beat:
      _log(abandon_line(target, "aucun battement reçu à temps"));
      return;
    case PreciseWaitOutcome::superseded_before_anchor:
      _log("[diag] Déclenchement MIDI précis abandonné pour cible=" + target +
           " : supplanté par une action plus récente pendant l'attente du battement.");
      return;
    case PreciseWaitOutcome::no_estimate:
      _log(abandon_line(target, "impossible d'estimer la position à l'instant du battement"));
      return;
    case PreciseWaitOutcome::already_passed:
      _log(abandon_line(target, "déjà dépassée au moment de l'ancrage (beat ancré=" + fixed(wait.anchored_beat, 0) + ")"));
      return;
    case PreciseWaitOutcome::over_budget:
      _log(abandon_line(target, "attente calculée (" + fixed(wait.wait_s, 1) + "s) au-delà du budget de sécurité"));
      return;
    case PreciseWaitOutcome::ending:
      return;
    case PreciseWaitOutcome::due:
      break;
  }

  // The wait can last several beats, so the generation, the song and the wish to stop are all
  // checked again at the last moment.
  if (_superseded(generation) || !_precise_stop_decision_holds(song)) {
    _log("[diag] Déclenchement MIDI précis annulé juste avant l'envoi pour cible=" + target +
         " : supplanté par une action plus récente.");
    return;
  }
  // For example, a task scheduled at second 50 gives up if the polling stop left at second 51.
  if (_last_stop_sent_at >= scheduled_at) {
    _log("[diag] Déclenchement MIDI précis abandonné pour cible=" + target +
         " : un STOP a déjà été envoyé depuis sa planification (un second tomberait sur un transport arrêté et "
         "ramènerait Ableton à 0).");
    return;
  }
  // Wall-clock time is used because the confirmation timestamp is compared with it. Reading it
  // before the send keeps the send itself inside the measured delay.
  const double sent_at_wall = wall_clock_seconds();
  const bool stop_left = _send_stop_command();
  // Only a STOP that really left is recorded; _lead_covering_precise_stop relies on this record to
  // recognise the song end.
  if (stop_left) {
    std::lock_guard lock(_precise_decision_lock);
    _precise_stop_sent = PreciseStopSent{target_beats, steady_seconds()};
  }
  // Without a STOP on its way or a confirmation channel there is nothing to measure, so no latency
  // sample is taken.
  if (!stop_left || !_midi_confirmations_heard()) {
    _log("[MIDI] Arrêt précis envoyé pour cible=" + target + ".");
    return;
  }
  const auto confirm_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(STOP_CONFIRM_WAIT_S);
  while (std::chrono::steady_clock::now() < confirm_deadline) {
    const double confirmed_at = _last_stop_confirmation();
    // An earlier timestamp belongs to a previous STOP and is ignored. Sent at 100.000 and
    // confirmed at 100.012, the delay is 12ms.
    if (confirmed_at >= sent_at_wall) {
      const double delay_ms = (confirmed_at - sent_at_wall) * 1000.0;
      _record_midi_latency_sample(delay_ms);
      _log("[MIDI] Arrêt précis pour cible=" + target + " : confirmé après " + fixed(delay_ms, 1) + "ms.");
      return;
    }
    std::this_thread::sleep_for(CONFIRM_CHECK_PERIOD);
  }
  // A timeout adds no sample, so a missing confirmation cannot inflate the median.
  _log("[MIDI] Arrêt précis envoyé pour cible=" + target +
       " -- confirmation non reçue dans les 500ms (vérifie le port de sortie 'Gigrail Reply' dans Ableton -- non "
       "bloquant, le STOP a quand même été envoyé).");
}

}  // namespace gigrail::engine
