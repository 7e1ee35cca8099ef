/*
 * Turns two particular incoming notes into timestamped callbacks. The MIDI layer calls
 * on_midi_message(), which takes the time and passes the message to handle_message(), where the
 * note's address selects the callback. The callbacks have no lock of their own: open() sets them
 * before the port exists, and they are cleared only once the port is destroyed, so a delivery
 * never sees them change. They run on the MIDI layer's thread and must be quick.
 */
#include "live/midi_confirmation_listener.hpp"

#include <exception>

#include <rtmidi/RtMidi.h>

#include "core/wall_clock.hpp"

namespace gigrail::live {
namespace {

constexpr const char* NO_CALLBACK_ERROR =
    "MidiConfirmationListener nécessite un callback -- utilise open(on_confirmed) explicitement, pas 'with'.";

// Only note-ons with a velocity count: a note-on with velocity 0 is a note-off by MIDI's running convention.
std::optional<NoteAddress> struck_note(const std::vector<unsigned char>& message) {
  // The size test comes first because the bytes after it are read unchecked. The status byte holds
  // the message kind in its high half and the channel in its low half: 0x93 is a note-on for
  // channel 3, counted from 0.
  if (message.size() < 3 || (message[0] & 0xF0) != NOTE_ON_STATUS || message[2] == 0) return std::nullopt;
  return NoteAddress{static_cast<std::uint8_t>(message[0] & 0x0F), message[1]};
}

}  // namespace

MidiConfirmationListener::MidiConfirmationListener(std::string port_name, MidiPortMode mode)
    : _port_name(std::move(port_name)), _mode(mode) {}

MidiConfirmationListener::~MidiConfirmationListener() { close(); }

bool MidiConfirmationListener::open(ConfirmationCallback on_confirmed,
                                    ConfirmationCallback on_position_confirmed) {
  std::lock_guard lifecycle(_lifecycle_mutex);
  if (is_open()) return true;
  std::optional<MidiOpenFailure> failure;
  std::unique_ptr<RtMidiIn> port;
  if (!on_confirmed) {
    failure = MidiOpenFailure{NO_CALLBACK_ERROR, std::nullopt};
  } else {
    _on_confirmed = std::move(on_confirmed);
    _on_position_confirmed = std::move(on_position_confirmed);
    try {
      const RtMidi::Api api = midi_backend();
      port = std::make_unique<RtMidiIn>(api, MIDI_CLIENT_NAME);
      // Registered before the port opens, so even the first message goes to the callback and not
      // to RtMidi's own queue.
      port->setCallback(&MidiConfirmationListener::on_midi_message, this);
      failure = open_named_port(*port, api, _port_name, _mode);
    } catch (const std::exception& error) {
      failure = MidiOpenFailure{error.what(), std::nullopt};
    }
  }
  {
    std::lock_guard error_lock(_error_mutex);
    _port_missing = failure ? failure->port_missing : std::nullopt;
    if (failure) _last_error = failure->message;
  }
  if (failure) {
    // The port goes before the callbacks, as in close(), because it may already be delivering when
    // the failure occurs.
    port.reset();
    _on_confirmed = nullptr;
    _on_position_confirmed = nullptr;
    return false;
  }
  std::lock_guard port_lock(_port_mutex);
  _port = std::move(port);
  return true;
}

void MidiConfirmationListener::close() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  std::unique_ptr<RtMidiIn> port;
  {
    std::lock_guard port_lock(_port_mutex);
    // Moved out under the lock but destroyed outside it: is_open() answers false at once and does
    // not wait for the MIDI layer to finish.
    port = std::move(_port);
  }
  // Destroying the port ends the MIDI layer's delivery (JACK finishes its cycle, ALSA joins its thread), so the
  // callbacks can go afterwards.
  port.reset();
  _on_confirmed = nullptr;
  _on_position_confirmed = nullptr;
}

bool MidiConfirmationListener::is_open() const {
  std::lock_guard port_lock(_port_mutex);
  return _port != nullptr;
}

void MidiConfirmationListener::on_midi_message(double, std::vector<unsigned char>* message, void* listener) {
  // Taken before any other work, so the callback gets the arrival time without the handling delay.
  const double arrived_at_s = wall_clock_seconds();
  if (message) static_cast<MidiConfirmationListener*>(listener)->handle_message(*message, arrived_at_s);
}

void MidiConfirmationListener::handle_message(const std::vector<unsigned char>& message,
                                              double arrived_at_s) noexcept {
  // The function is noexcept, so an exception leaving a callback would end the program; both
  // handlers below turn it into an error text.
  try {
    const auto note = struck_note(message);
    if (!note) return;
    // _on_confirmed needs no test because open() refuses an empty one; the position callback is
    // optional, and without it that note is ignored.
    if (*note == NoteAddress{CONFIRM_CHANNEL, CONFIRM_NOTE}) {
      _on_confirmed(arrived_at_s);
    } else if (*note == NoteAddress{POSITION_CHANNEL, POSITION_CONFIRM_NOTE} && _on_position_confirmed) {
      _on_position_confirmed(arrived_at_s);
    }
  } catch (const std::exception& error) {
    record_callback_failure(error.what());
  } catch (...) {
    record_callback_failure("exception inconnue dans un callback de confirmation MIDI");
  }
}

void MidiConfirmationListener::record_callback_failure(const char* what) noexcept {
  // try_lock: the MIDI thread must never wait, not even for a reader of last_error().
  std::unique_lock error_lock(_error_mutex, std::try_to_lock);
  // When the lock is busy this failure's text is dropped and the previous one stays.
  if (!error_lock.owns_lock()) return;
  try {
    _last_error = what;
  } catch (...) {
    // Out of memory for the text: the failure stays unrecorded rather than escape into the MIDI layer.
  }
}

std::string MidiConfirmationListener::last_error() const {
  std::lock_guard error_lock(_error_mutex);
  return _last_error;
}

std::optional<MidiPortMissingError> MidiConfirmationListener::port_missing() const {
  std::lock_guard error_lock(_error_mutex);
  return _port_missing;
}

}  // namespace gigrail::live
