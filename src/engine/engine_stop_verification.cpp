// Whether a STOP really took effect, with at most two re-sends. A STOP reaching a stopped Live is a double
// stop (the cursor goes back to the start of the arrangement), so nothing is re-sent without a fresh answer
// that Live still plays.
#include <chrono>
#include <exception>
#include <thread>

#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

void sleep_until_steady(double instant_s) {
  const double wait = instant_s - steady_seconds();
  if (wait > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

}  // namespace

std::optional<bool> EngineThread::_ensure_transport_stopped(std::optional<long> generation, const std::string& context,
                                                            bool holding_lock,
                                                            std::optional<double> play_request_baseline) {
  double stop_reference = _last_stop_sent_at;
  const double baseline = play_request_baseline.value_or(stop_reference);
  sleep_until_steady(stop_reference + STOP_VERIFY_DELAY_S);

  std::unique_lock lock(_transport_lock, std::defer_lock);
  if (!holding_lock && !lock.try_lock_for(std::chrono::duration<double>(STOP_VERIFY_LOCK_TIMEOUT_S))) {
    _log("⚠️ Vérification du STOP (" + context + ") abandonnée : transport occupé.");
    return std::nullopt;
  }
  for (int attempt = 0; attempt <= STOP_VERIFY_MAX_RETRIES; ++attempt) {
    if (_superseded(generation)) return std::nullopt;
    if (_play_request_time > baseline) return std::nullopt;  // a PLAY came after this STOP
    const std::optional<bool> playing = _query_is_playing(PLAYING_STATE_TIMEOUT_S);
    if (!playing) {
      _log("⚠️ STOP (" + context +
           ") : impossible de vérifier qu'Ableton s'est arrêté (aucune réponse OSC) -- aucun renvoi, pour ne pas "
           "risquer un double-stop.");
      return std::nullopt;
    }
    if (!*playing) {
      if (attempt > 0)
        _log("[diag-detail] STOP (" + context + ") : Ableton arrêté après " + std::to_string(attempt) +
             " renvoi(s) par OSC.");
      return true;
    }
    if (attempt == STOP_VERIFY_MAX_RETRIES) {
      _log("⚠️ STOP (" + context + ") : Ableton joue TOUJOURS après " + std::to_string(STOP_VERIFY_MAX_RETRIES) +
           " renvoi(s) par OSC -- arrête-le à la main.");
      return false;
    }
    const double now = steady_seconds();
    _log("⚠️ STOP (" + context + ") sans effet : Ableton joue encore " + fixed((now - stop_reference) * 1000.0, 0) +
         "ms après l'envoi -- renvoi par OSC (" + std::to_string(attempt + 1) + "/" +
         std::to_string(STOP_VERIFY_MAX_RETRIES) + ").");
    _last_stop_sent_at = now;
    stop_reference = now;
    _transport_is_playing = false;
    // Always OSC, whatever the send point would choose: the MIDI path may be the one that failed.
    _osc_client.send(live::TRANSPORT_STOP_ADDRESS);
    std::this_thread::sleep_for(std::chrono::duration<double>(STOP_VERIFY_RETRY_SETTLE_S));
  }
  return false;
}

void EngineThread::_schedule_stop_verification(const std::string& context) {
  const long generation = _trigger_generation;
  _start_background("StopVerification", [this, generation, context] {
    try {
      _ensure_transport_stopped(generation, context, false, std::nullopt);
    } catch (const std::exception& error) {
      _log("⚠️ Erreur inattendue lors de la vérification du STOP (" + context + ") (ignorée) : " + error.what());
    }
  });
}

}  // namespace gigrail::engine
