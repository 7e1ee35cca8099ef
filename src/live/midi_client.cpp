/*
 * Sends transport commands as MIDI notes through one output port. Each command builds its note-on
 * and note-off messages first, then send_locked() puts them out under _send_mutex, and a failure
 * leaves its text for last_error(). open() and close() exclude each other through _lifecycle_mutex
 * and take _send_mutex only to test or swap _port, so slow port work does not hold up a sender.
 * Sends fail until open() has succeeded.
 */
#include "live/midi_client.hpp"

#include <exception>

#include <rtmidi/RtMidi.h>

#include "live/midi_position_encoding.hpp"

namespace gigrail::live {

namespace {

constexpr const char* NOT_OPEN_ERROR = "Le port MIDI n'est pas ouvert -- appelle open() ou utilise 'with'.";

template <typename Port>
std::vector<std::string> list_ports() {
  std::vector<std::string> names;
  try {
    // A client name of its own: under JACK, a listing client named "Gigrail" would push the program's own
    // client opened meanwhile to "Gigrail-01".
    Port port(midi_backend(), "Gigrail port listing");
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) names.push_back(port.getPortName(i));
  } catch (const std::exception&) {
    // A failure halfway drops the names already read, so the caller gets a full list or an empty
    // one.
    names.clear();
  }
  return names;
}

}  // namespace

std::vector<std::string> list_existing_output_ports() { return list_ports<RtMidiOut>(); }
std::vector<std::string> list_existing_input_ports() { return list_ports<RtMidiIn>(); }

MidiTransportClient::MidiTransportClient(std::string port_name, MidiPortMode mode)
    : _port_name(std::move(port_name)), _mode(mode) {}

MidiTransportClient::~MidiTransportClient() { close(); }

bool MidiTransportClient::open() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  // is_open() takes _send_mutex while _lifecycle_mutex is held. Keep that order: a path locking
  // them the other way round could deadlock.
  if (is_open()) return true;
  // Built in a local, so other threads see the client as closed until the port is fully open.
  std::unique_ptr<RtMidiOut> port;
  std::optional<MidiOpenFailure> failure;
  try {
    const RtMidi::Api api = midi_backend();
    port = std::make_unique<RtMidiOut>(api, MIDI_CLIENT_NAME);
    failure = open_named_port(*port, api, _port_name, _mode);
  } catch (const std::exception& error) {
    failure = MidiOpenFailure{error.what(), std::nullopt};
  }
  {
    std::lock_guard error_lock(_error_mutex);
    // A successful open clears _port_missing but leaves the old _last_error text, so that text
    // means something only after a call returned false.
    _port_missing = failure ? failure->port_missing : std::nullopt;
    if (failure) _last_error = failure->message;
  }
  if (failure) return false;
  std::lock_guard send_lock(_send_mutex);
  _port = std::move(port);
  return true;
}

void MidiTransportClient::close() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  std::unique_ptr<RtMidiOut> port;
  {
    std::lock_guard send_lock(_send_mutex);
    // A send under way holds the lock and finishes first; later ones find no port and return
    // false.
    port = std::move(_port);
  }
  // Closed outside the send lock: closing a JACK client waits for its process cycle.
  if (port) close_midi_ports({port.get()});
  port.reset();
}

bool MidiTransportClient::is_open() const {
  std::lock_guard send_lock(_send_mutex);
  return _port != nullptr;
}

bool MidiTransportClient::send_stop() { return send_command({STOP_CHANNEL, STOP_NOTE}); }

bool MidiTransportClient::send_refresh_jump_mapping() { return send_command({REFRESH_CHANNEL, REFRESH_NOTE}); }

bool MidiTransportClient::send_jump_to_index(int index) {
  const auto address = jump_slot_note(index);
  if (!address) {
    fail("index " + std::to_string(index) + " hors de la plage Jump mappée (0-" +
         std::to_string(MAX_JUMP_SLOTS - 1) + ").");
    return false;
  }
  return send_command(*address);
}

bool MidiTransportClient::send_position_jump(double beats) {
  // Encoded before the lock is taken, so a position that cannot travel sends nothing at all.
  std::string error;
  const auto encoded = encode_position(beats, error);
  if (!encoded) {
    fail(std::move(error));
    return false;
  }
  // Each digit and the commit take an on/off pair: with 4 digits that is 2 * (4 + 1) = 10
  // messages, the commit pair at 8 and 9.
  std::array<MidiMessage, 2 * (POSITION_DIGIT_COUNT + 1)> block;
  for (int i = 0; i < POSITION_DIGIT_COUNT; ++i) {
    const NoteAddress digit{POSITION_CHANNEL, POSITION_DIGIT_NOTES[i]};
    // The velocity carries the digit's encoded value here, whereas the other notes use the fixed
    // COMMAND_VELOCITY.
    block[2 * i] = note_on(digit, encoded->velocities[i]);
    block[2 * i + 1] = note_off(digit);
  }
  // The commit comes last, so every digit has gone out before it.
  const NoteAddress commit{POSITION_CHANNEL, POSITION_COMMIT_NOTE};
  block[2 * POSITION_DIGIT_COUNT] = note_on(commit, COMMAND_VELOCITY);
  block[2 * POSITION_DIGIT_COUNT + 1] = note_off(commit);
  return send_locked(block.data(), block.size());
}

bool MidiTransportClient::send_command(NoteAddress address) {
  const std::array<MidiMessage, 2> pair = {note_on(address, COMMAND_VELOCITY), note_off(address)};
  return send_locked(pair.data(), pair.size());
}

bool MidiTransportClient::send_locked(const MidiMessage* messages, std::size_t count) {
  std::string error;
  {
    std::lock_guard send_lock(_send_mutex);
    if (!_port) {
      error = NOT_OPEN_ERROR;
    } else {
      try {
        // A throw ends the loop at the refused message; those before it have already been handed
        // to the MIDI layer.
        for (std::size_t i = 0; i < count; ++i) _port->sendMessage(messages[i].data(), messages[i].size());
        return true;
      } catch (const std::exception& failure) {
        error = failure.what();
      }
    }
  }
  // Called once the send lock is released, so _send_mutex and _error_mutex are never held
  // together.
  fail(std::move(error));
  return false;
}

void MidiTransportClient::fail(std::string message) {
  std::lock_guard error_lock(_error_mutex);
  _last_error = std::move(message);
}

std::string MidiTransportClient::last_error() const {
  std::lock_guard error_lock(_error_mutex);
  return _last_error;
}

std::optional<MidiPortMissingError> MidiTransportClient::port_missing() const {
  std::lock_guard error_lock(_error_mutex);
  return _port_missing;
}

}  // namespace gigrail::live
