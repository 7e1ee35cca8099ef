// The MIDI transport link to the GigrailMIDI remote script, opened once per engine start: STOP and jumps
// go through it when it is up (it lands with far less jitter than OSC), OSC otherwise.
#include <chrono>
#include <thread>

#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/midi_open_attempts.hpp"

namespace gigrail::engine {

// Returns true once the sending side is open. The client stays local until then, so a failed start
// leaves _midi_test_client and the mode flag as they were.
bool EngineThread::_enable_midi_stop_at_startup() {
  auto client = std::make_unique<live::MidiTransportClient>();
  // The first function makes one attempt, where no value means success and a failure carries the
  // error text and whether a port was missing; the second is the pause between attempts.
  const MidiOpenOutcome outcome = open_with_retries(
      [&client]() -> std::optional<MidiOpenAttemptFailure> {
        if (client->open()) return std::nullopt;
        return MidiOpenAttemptFailure{client->last_error(), client->port_missing().has_value()};
      },
      [] { std::this_thread::sleep_for(std::chrono::duration<double>(MIDI_OPEN_RETRY_PAUSE_S)); });
  if (!outcome.opened) {
    _log("STOP par MIDI indisponible pour cette session (" + midi_open_failure_text(outcome) +
         ") -- utilise OSC. Vérifie que GigrailMIDI est sélectionné comme Control Surface dans Ableton, avec le "
         "port d'entrée ET le port de sortie configurés.");
    return false;
  }
  _midi_test_client = std::move(client);
  _precise_stop_scheduled_for.reset();
  {
    // The listener's callbacks write this time under the same lock. Zeroing it before the listener
    // opens keeps a confirmation from an earlier start from passing for a new one.
    std::lock_guard lock(_midi_confirm_lock);
    _last_midi_confirm_at = 0.0;
  }
  _midi_stop_test_mode = true;

  auto listener = std::make_unique<live::MidiConfirmationListener>();
  const bool listening = listener->open(
      [this](double arrived_at) {
        std::lock_guard lock(_midi_confirm_lock);
        _last_midi_confirm_at = arrived_at;
      },
      [this](double arrived_at) {
        std::lock_guard lock(_midi_confirm_lock);
        _last_midi_position_confirm_at = arrived_at;
      });
  // The listener is optional: without it the link still counts as up and only the confirmation
  // times are lost.
  if (listening) {
    _midi_confirm_listener = std::move(listener);
  } else {
    _log("[diag] Écoute de confirmation MIDI indisponible (" + listener->last_error() +
         ") -- le STOP par MIDI continue de fonctionner normalement, sans la mesure de latence précise "
         "supplémentaire.");
  }
  _log("STOP par MIDI actif.");
  return true;
}

void EngineThread::_refresh_jump_mapping() {
  if (MIDI_JUMP_WHILE_PLAYING_ENABLED && _midi_link_open()) _midi_test_client->send_refresh_jump_mapping();
}

void EngineThread::request_jump_mapping_refresh() {
  if (marker_engine()) _refresh_jump_mapping();
}

// The client is set before the loop starts and only closed (never dropped) at its end.
bool EngineThread::_midi_link_open() const { return _midi_test_client && _midi_test_client->is_open(); }

// The mode flag alone is not enough, since it is set even when the listener failed to open.
bool EngineThread::_midi_confirmations_heard() const {
  return _midi_stop_test_mode && _midi_confirm_listener && _midi_confirm_listener->is_open();
}

double EngineThread::_last_stop_confirmation() const {
  std::lock_guard lock(_midi_confirm_lock);
  return _last_midi_confirm_at;
}

// Closes the listener before the client. Both pointers stay set, so later checks go through
// is_open() on objects that still exist.
void EngineThread::_close_midi_link() {
  if (_midi_confirm_listener) _midi_confirm_listener->close();
  if (_midi_test_client) _midi_test_client->close();
}

}  // namespace gigrail::engine
