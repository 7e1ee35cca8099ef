// The precise automatic stop: the STOP leaves at an instant computed from the beat Live pushes just before,
// reached by one sleep, so that no query jitter enters its timing. The polling stop stays the safety net.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/settings.hpp"
#include "core/wall_clock.hpp"
#include "engine/auto_stop_rules.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/live_view_tempo.hpp"
#include "engine/log_format.hpp"
#include "engine/precise_timing.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

constexpr double BEAT_WAIT_MAX_S = 1.5;
constexpr double STOP_CONFIRM_WAIT_S = 0.5;
constexpr auto CONFIRM_CHECK_PERIOD = std::chrono::milliseconds(1);

// The arrival of the first beat pushed after registration; later beats are ignored.
struct FirstBeat {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<double> at;  // steady seconds
};

std::string abandon_line(const std::string& target, const std::string& reason) {
  return "[diag] Déclenchement MIDI précis abandonné pour cible=" + target + " : " + reason +
         " -- repli sur le sondage classique.";
}

}  // namespace

void EngineThread::_publish_precise_stop_decision(const show::MarkerPtr& current, double t, bool stop_wanted) {
  const auto surveyed = _marker_tempos.find(current->name);
  std::optional<double> tempo =
      live_view_tempo(surveyed != _marker_tempos.end() ? std::optional<double>(surveyed->second) : std::nullopt,
                      _last_known_tempo, _last_known_tempo_song, current->name, true);
  if (tempo && *tempo <= 0.0) tempo.reset();
  std::lock_guard lock(_precise_decision_lock);
  _precise_decision = PreciseStopDecision{current->name, stop_wanted, t, _last_known_position_at, tempo, _active_loop};
}

std::optional<double> EngineThread::_estimate_position_beats_at(double steady_instant) const {
  std::lock_guard lock(_precise_decision_lock);
  if (!_precise_decision || !_precise_decision->tempo) return std::nullopt;
  return _precise_decision->position_beats +
         (steady_instant - _precise_decision->read_at) * *_precise_decision->tempo / 60.0;
}

bool EngineThread::_precise_stop_decision_holds(const std::string& song) const {
  {
    std::lock_guard lock(_precise_decision_lock);
    if (!_precise_decision || _precise_decision->song != song || !_precise_decision->stop_wanted) return false;
  }
  return !_web_control_server || !_web_control_server->is_chained(song);
}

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
  const double scheduled_at = steady_seconds();
  const std::string target = fixed(target_beats, 2);
  std::string song;
  {
    std::lock_guard lock(_precise_decision_lock);
    if (_precise_decision) song = _precise_decision->song;
  }
  if (!_estimate_position_beats_at(scheduled_at) || song.empty()) {
    _log("[diag] Déclenchement MIDI précis abandonné pour '" + target +
         "' : aucune position connue pour ancrer le calcul -- repli sur le sondage classique.");
    return;
  }

  auto first_beat = std::make_shared<FirstBeat>();
  _osc_client.add_callback(std::string(live::BEAT_ADDRESS), [first_beat](const live::OscArguments&) {
    const double now = steady_seconds();
    std::lock_guard lock(first_beat->mutex);
    if (first_beat->at) return;
    first_beat->at = now;
    first_beat->arrived.notify_all();
  });
  std::optional<double> beat_at;
  {
    std::unique_lock lock(first_beat->mutex);
    first_beat->arrived.wait_for(lock, std::chrono::duration<double>(std::min(safety_timeout_s, BEAT_WAIT_MAX_S)),
                                 [&] { return first_beat->at.has_value(); });
    beat_at = first_beat->at;
  }
  if (!beat_at) {
    _log(abandon_line(target, "aucun battement reçu à temps"));
    return;
  }
  if (_superseded(generation)) {
    _log("[diag] Déclenchement MIDI précis abandonné pour cible=" + target +
         " : supplanté par une action plus récente pendant l'attente du battement.");
    return;
  }
  const std::optional<double> estimate = _estimate_position_beats_at(*beat_at);
  if (!estimate) {
    _log(abandon_line(target, "impossible d'estimer la position à l'instant du battement"));
    return;
  }
  const double anchored = anchor_beat(*estimate);
  const double remaining_beats = target_beats - anchored;
  if (remaining_beats < 0.0) {
    _log(abandon_line(target, "déjà dépassée au moment de l'ancrage (beat ancré=" + fixed(anchored, 0) + ")"));
    return;
  }
  const double send_at = *beat_at + remaining_beats * 60.0 / tempo;
  const double wait_s = send_at - steady_seconds();
  if (wait_s > safety_timeout_s) {
    _log(abandon_line(target, "attente calculée (" + fixed(wait_s, 1) + "s) au-delà du budget de sécurité"));
    return;
  }
  {
    // One sleep to the instant; only the engine's end cuts it short.
    const auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(send_at)));
    std::unique_lock lock(_beat_signal->mutex);
    if (_beat_signal->wake.wait_until(lock, deadline, [this] { return _beat_signal->stop; })) return;
  }

  if (_superseded(generation) || !_precise_stop_decision_holds(song)) {
    _log("[diag] Déclenchement MIDI précis annulé juste avant l'envoi pour cible=" + target +
         " : supplanté par une action plus récente.");
    return;
  }
  if (_last_stop_sent_at >= scheduled_at) {
    _log("[diag] Déclenchement MIDI précis abandonné pour cible=" + target +
         " : un STOP a déjà été envoyé depuis sa planification (un second tomberait sur un transport arrêté et "
         "ramènerait Ableton à 0).");
    return;
  }
  const double sent_at_wall = wall_clock_seconds();
  if (!_send_stop_command() || !_midi_confirmations_heard()) {
    _log("[MIDI] Arrêt précis envoyé pour cible=" + target + ".");
    return;
  }
  const auto confirm_deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(STOP_CONFIRM_WAIT_S);
  while (std::chrono::steady_clock::now() < confirm_deadline) {
    const double confirmed_at = _last_stop_confirmation();
    if (confirmed_at >= sent_at_wall) {
      const double delay_ms = (confirmed_at - sent_at_wall) * 1000.0;
      _record_midi_latency_sample(delay_ms);
      _log("[MIDI] Arrêt précis pour cible=" + target + " : confirmé après " + fixed(delay_ms, 1) + "ms.");
      return;
    }
    std::this_thread::sleep_for(CONFIRM_CHECK_PERIOD);
  }
  _log("[MIDI] Arrêt précis envoyé pour cible=" + target +
       " -- confirmation non reçue dans les 500ms (vérifie le port de sortie 'Gigrail Reply' dans Ableton -- non "
       "bloquant, le STOP a quand même été envoyé).");
}

}  // namespace gigrail::engine
