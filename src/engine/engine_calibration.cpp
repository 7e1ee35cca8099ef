// The latency calibrations: the OSC round trip, and real MIDI PLAY/STOP cycles after the END_LIVE marker.
// Neither ever stops or moves a show that plays: each waits for Live stopped and the engine idle.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "core/settings.hpp"
#include "core/wall_clock.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

constexpr double CALIBRATION_DURATION_S = 3.0;
constexpr double MIDI_CALIBRATION_DURATION_S = 6.0;
constexpr double IDLE_CHECK_INTERVAL_S = 0.5;
// Kept short so that a busy transport lock does not delay noticing a shutdown.
constexpr double IDLE_LOCK_TIMEOUT_S = 0.2;
constexpr double LIVE_SILENT_GIVE_UP_S = 5.0;
constexpr double SILENT_ZONE_TOLERANCE_BEATS = 2.0;
// A cycle lasts at most about 0.8 s (0.2 playing, 0.5 waiting for the confirmation, 0.1 pause), so
// a 6 s run has room for at least seven.
constexpr double CYCLE_PLAY_S = 0.2;
constexpr double CYCLE_CONFIRM_WAIT_S = 0.5;
constexpr double CYCLE_PAUSE_MAX_S = 0.1;
constexpr double STOP_SETTLE_S = 0.1;

// Gives nothing for an absent key and also for null, which is how the defaults hold a latency not
// yet measured.
std::optional<double> stored_number(const char* key) {
  const nlohmann::json settings = load_settings();
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string phase_verdict(const live::RoundTripLatency& result) {
  // Both limits are strict: 0.6 reads as stable, 0.3 as weak, and exactly 0.25 as no phase. The
  // verdict is used for the log text only.
  if (result.tick_phase_resultant_length > 0.5)
    return "phase détectée et stable (~" + fixed(result.tick_phase_ms, 0) + "ms dans le cycle)";
  if (result.tick_phase_resultant_length > 0.25) return "signal faible, pas assez net pour être exploitable en l'état";
  return "aucune phase détectable (répartition uniforme)";
}

}  // namespace

// Also false, unlocked, once Live has not answered for LIVE_SILENT_GIVE_UP_S: nobody can tell then whether it
// plays, so the caller falls back on the stored values rather than wait for good.
bool EngineThread::_wait_until_show_idle(std::unique_lock<std::timed_mutex>& transport) {
  bool announced = false;
  double silent_since = 0.0;  // steady seconds; 0 while Live answers
  while (!_stopping()) {
    bool live_silent = false;
    if (transport.try_lock_for(std::chrono::duration<double>(IDLE_LOCK_TIMEOUT_S))) {
      const std::optional<bool> playing = _query_is_playing(PLAYING_STATE_TIMEOUT_S);
      // Returns with the lock still held, so the caller can act before anything else that takes
      // the transport lock; it is released when the caller's unique_lock goes out of scope.
      if (playing == false) return true;
      // Released between polls so that the running show can use the transport while this waits.
      transport.unlock();
      live_silent = !playing.has_value();
      if (!live_silent) silent_since = 0.0;
    }
    if (live_silent) {
      const double now = steady_seconds();
      if (silent_since == 0.0) silent_since = now;
      // Silence first noted at 100.0 gives up on the first silent pass from 105.0 on; a single
      // answer in between resets the count.
      if (now - silent_since >= LIVE_SILENT_GIVE_UP_S) return false;
    } else if (!announced) {
      announced = true;
      _log("Calibration de latence en attente : le show est en cours -- elle démarrera quand Live sera arrêté.");
    }
    if (!_sleep_unless_stopping(IDLE_CHECK_INTERVAL_S)) return false;
  }
  return false;
}

void EngineThread::_calibrate_stop_latency() {
  try {
    const std::optional<double> stored = stored_number("stop_latency_ms");
    {
      // The lock covers the wait alone and is dropped before the probe, so the transport is not
      // blocked for the 3 s of measuring.
      std::unique_lock<std::timed_mutex> transport(_transport_lock, std::defer_lock);
      // A silent Live gets the probe all the same: it only reads, and fails into the stored value.
      if (!_wait_until_show_idle(transport) && _stopping()) return;
    }
    _event_queue.put("calibration_start", nlohmann::json::array({CALIBRATION_DURATION_S, "osc"}));
    if (_web_control_server) _web_control_server->set_calibration_status(true);
    _calibration_in_progress = true;
    const live::RoundTripLatency result = live::measure_round_trip_latency(
        _osc_client, 9, 1.0, CALIBRATION_DURATION_S, [this](int, std::optional<double> ratio) {
          // Sends the seconds left, not the ratio: 0.25 gives 3.0 * 0.75 = 2.25. A missing ratio
          // counts as 0 and shows the full 3 s, and a ratio above 1 is held at 0.
          _event_queue.put("calibration_progress", std::max(0.0, CALIBRATION_DURATION_S * (1.0 - ratio.value_or(0.0))));
        });
    _calibration_in_progress = false;

    // A fresh median wins over the stored value. With neither, the latency stays empty and the
    // automatic stop adds no reading-step lead.
    std::optional<double> latency_ms = result.median_ms ? result.median_ms : stored;
    {
      std::lock_guard transport(_transport_lock);  // the loop reads it on every pass
      _stop_latency_ms = latency_ms;
    }
    if (result.median_ms) {
      const double median = *result.median_ms;
      // Just a real measurement is written, never the fallback, and update_settings changes this
      // one key without losing what other threads change at the same time.
      update_settings([median](nlohmann::json& settings) { settings["stop_latency_ms"] = median; });
      _log("Latence OSC mesurée sur cette machine : " + fixed(median, 0) + "ms (min " + fixed(result.min_ms, 0) +
           " / max " + fixed(result.max_ms, 0) + ", dispersion " + fixed(result.max_ms - result.min_ms, 0) + "ms sur " +
           std::to_string(result.samples_ok) + " mesures en " + fixed(CALIBRATION_DURATION_S, 0) +
           "s). Utilisée pour anticiper l'arrêt automatique.");
      _log("[diag] Analyse de phase du cycle de traitement (expérimental, n'affecte rien pour l'instant) : " +
           phase_verdict(result) + " -- concentration=" + fixed(result.tick_phase_resultant_length, 2) +
           " (0=aucune, 1=parfaitement stable).");
    } else if (stored) {
      _log("Mesure de latence OSC impossible pour l'instant — reprise de la valeur du dernier lancement (" +
           fixed(*stored, 0) + "ms).");
    } else {
      _log("Mesure de latence OSC impossible et aucune valeur mémorisée — anticipation de l'arrêt automatique "
           "laissée à sa valeur par défaut.");
    }
  } catch (const std::exception& error) {
    // Cleared here as well, because an exception from the probe skips the normal reset.
    _calibration_in_progress = false;
    _log(std::string("⚠️ Calibration de latence OSC interrompue (ignorée) : ") + error.what());
  }
}

void EngineThread::_calibrate_midi_stop_latency() {
  try {
    // A cycle needs a way to send the note and a confirmation to time it by. When either is
    // missing the latency is cleared, not restored from the settings.
    if (!_midi_stop_test_mode || !_midi_link_open() || !_midi_confirmations_heard()) {
      std::lock_guard latency(_midi_latency_lock);
      _midi_stop_latency_ms.reset();
      return;
    }
    const std::optional<double> stored = stored_number("midi_stop_latency_ms");
    std::vector<double> samples;
    double cycles_s = 0.0;
    {
      // Unlike in the OSC probe, the lock is held through the cycles and the final repositioning,
      // because these start, stop and move Live.
      std::unique_lock<std::timed_mutex> transport(_transport_lock, std::defer_lock);
      const bool idle = _wait_until_show_idle(transport);
      if (!idle && _stopping()) return;
      // A silent Live may be playing: its transport is left alone and the stored value serves.
      const auto engine = idle ? marker_engine() : nullptr;
      // Null both when Live was not found idle and when there is no end marker; the test of `idle`
      // below keeps the warning for the second case.
      const show::MarkerPtr end = engine ? engine->end_marker() : nullptr;
      if (idle && !end) {
        _log("⚠️ Calibration MIDI annulée : marker de fin introuvable, impossible de garantir une zone silencieuse "
             "pour les cycles.");
      } else if (end && _confirm_silent_zone(end)) {
        const double started = steady_seconds();
        samples = _run_midi_stop_cycles(MIDI_CALIBRATION_DURATION_S);
        cycles_s = steady_seconds() - started;
      }
      // Without a confirmed idle state the engine is null and the list empty, which skips the
      // clean-up and leaves Live's transport alone.
      const show::MarkerList songs = engine ? engine->markers() : show::MarkerList{};
      // Also runs when the silent zone was refused, since that check has already moved the
      // playhead towards the end marker.
      if (!songs.empty()) {
        // Only the cycles' own playback can be running here.
        if (_query_is_playing(PLAYING_STATE_TIMEOUT_S) == true) {
          _osc_client.send(live::TRANSPORT_STOP_ADDRESS);
          _sleep_unless_stopping(STOP_SETTLE_S);
        }
        _reposition_while_stopped_via_playback(songs.front(), std::nullopt);
      }
    }

    if (!samples.empty()) {
      double median = 0.0;
      // The last call's return value is the median that gets logged, while the minimum and maximum
      // come from this run's samples alone.
      for (const double sample : samples) median = _record_midi_latency_sample(sample);
      const auto [lowest, highest] = std::minmax_element(samples.begin(), samples.end());
      _log("Latence MIDI mesurée sur cette machine : " + fixed(median, 1) + "ms (min " + fixed(*lowest, 1) +
           " / max " + fixed(*highest, 1) + ", " + std::to_string(samples.size()) + " mesures en " +
           fixed(cycles_s, 1) + "s). Continuera de s'affiner pendant le show à partir des arrêts réels.");
      return;
    }
    // Reached when no cycle gave a sample, whether none was run or no confirmation came in time.
    // An empty stored value clears the latency.
    std::lock_guard latency(_midi_latency_lock);
    _midi_stop_latency_ms = stored;
    if (stored)
      _log("Mesure de latence MIDI impossible pour l'instant — reprise de la valeur du dernier lancement (" +
           fixed(*stored, 1) + "ms).");
    else
      _log("Mesure de latence MIDI impossible et aucune valeur mémorisée — arrêt par MIDI sans anticipation pour "
           "l'instant.");
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Calibration de latence MIDI interrompue (ignorée) : ") + error.what());
  }
}

bool EngineThread::_confirm_silent_zone(const show::MarkerPtr& end) {
  _reposition_while_stopped_via_playback(end, std::nullopt);
  const auto engine = marker_engine();
  const std::optional<double> reading = engine ? engine->get_current_song_time(POSITION_TIMEOUT_S) : std::nullopt;
  // With the end marker at 400, a reading of 401.5 is accepted while 402.5, or no reading at all,
  // is refused.
  if (reading && std::abs(*reading - end->position_beats) <= SILENT_ZONE_TOLERANCE_BEATS) {
    // A matching position is not enough: a jump explicitly marked as unproven is refused too,
    // since the cycles play Live for real and could be heard over a song.
    if (_last_reposition_proven != false) return true;
    const std::string cause =
        _last_reposition_playback_never_started
            ? "Live ne lit pas : la tête de lecture n'a pas bougé après « continue_playing » -- interface audio "
              "absente ou moteur audio de Live coupé ?"
            : "le STOP est arrivé avant la position, même après un second essai";
    _log("⚠️ Calibration MIDI annulée : la position lue est END_LIVE (lue=" + fixed(*reading, 2) +
         ") mais le saut n'a pas pu être PROUVÉ (" + cause + ") -- zone silencieuse non garantie.");
    return false;
  }
  _log("⚠️ Calibration MIDI annulée : position après saut vers END_LIVE non confirmée (lue=" +
       (reading ? std::to_string(*reading) : std::string("aucune")) + ", attendu≈" + fixed(end->position_beats, 2) +
       ") -- zone silencieuse non garantie.");
  return false;
}

// The STOP note goes straight to the client: the send point's de-duplication would swallow every other one.
std::vector<double> EngineThread::_run_midi_stop_cycles(double duration_s) {
  _event_queue.put("calibration_start", nlohmann::json::array({duration_s, "midi"}));
  if (_web_control_server) _web_control_server->set_calibration_status(true);
  std::vector<double> samples;
  const double started = steady_seconds();
  while (!_stopping()) {
    _osc_client.send(live::TRANSPORT_CONTINUE_ADDRESS);
    // Leaving here on shutdown skips the STOP note, so Live may still be playing; the caller
    // checks for that once the cycles are over.
    if (!_sleep_unless_stopping(CYCLE_PLAY_S)) break;
    // Taken before the send so that the sample includes the time spent sending, and on the wall
    // clock because it is compared with the confirmation's time.
    const double sent_at_wall = wall_clock_seconds();
    _midi_test_client->send_stop();
    // The wait itself runs on the steady clock, so a change of the system time cannot stretch or
    // shorten it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CYCLE_CONFIRM_WAIT_S);
    while (std::chrono::steady_clock::now() < deadline) {
      const double confirmed_at = _last_stop_confirmation();
      // A confirmation left over from an earlier cycle is older than this send and is ignored.
      // Sent at 12.300 and confirmed at 12.340 gives 40 ms; no confirmation within 0.5 s gives no
      // sample, and the cycles go on.
      if (confirmed_at >= sent_at_wall) {
        samples.push_back((confirmed_at - sent_at_wall) * 1000.0);
        break;
      }
      // The sample uses the recorded confirmation time, so this polling step does not add to it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double left = duration_s - (steady_seconds() - started);
    _event_queue.put("calibration_progress", std::max(0.0, left));
    // Tested after a whole cycle, so a run has at least one unless shutdown interrupts it, and may
    // overrun its duration slightly.
    if (left <= 0.0) break;
    // With 0.03 s left the pause shrinks to 0.03 s, and one more cycle still follows before the
    // test above ends the run.
    if (!_sleep_unless_stopping(std::min(CYCLE_PAUSE_MAX_S, left))) break;
  }
  return samples;
}

}  // namespace gigrail::engine
