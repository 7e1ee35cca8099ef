/*
 * Plays the remote script's part over MIDI. A polling thread opens and closes the two ports as the
 * program's ports come and go; incoming notes arrive in a callback and become simulator calls, and
 * confirmations go back as notes, at once or through a delayed queue. The input and output ports
 * each have their own mutex, which also guards the matching open flag. Stops are confirmed through
 * on_transport_stopped, which has to be registered with the simulator, while positions are
 * confirmed directly after the commit note.
 */
#include "midi_script.hpp"

#include <chrono>
#include <cmath>

#include "core/thread_name.hpp"
#include "live/midi_backend.hpp"
#include "midi_api.hpp"
#include "sim_log.hpp"

namespace livesim {

using nlohmann::json;

namespace {
constexpr int STOP_CHANNEL = 0;
constexpr int STOP_NOTE = 60;
constexpr int CONFIRM_NOTE = 61;
constexpr int REFRESH_NOTE = 62;
constexpr int FIRST_JUMP_CHANNEL = 1;
constexpr int LAST_JUMP_CHANNEL = 6;
constexpr int SLOTS_PER_JUMP_CHANNEL = 120;
constexpr int POSITION_CHANNEL = 7;
constexpr int POSITION_COMMIT_NOTE = 4;
constexpr int POSITION_CONFIRM_NOTE = 5;
// A digit travels as velocity - 1, because a note-on with velocity 0 means note-off. Velocities 1
// to 127 therefore carry digits 0 to 126, which makes the base 127.
constexpr int POSITION_DIGIT_BASE = 127;
constexpr double POSITION_PRECISION = 100.0;

// Compares whole base names, without the client prefix or ALSA address, and returns the first
// match. The index is valid only for the current listing, so it is looked up again on each poll.
template <typename Port>
std::optional<unsigned> find_port(Port& port, const std::string& wanted) {
  const unsigned count = port.getPortCount();
  for (unsigned i = 0; i < count; ++i)
    if (midi_port_base_name(port.getPortName(i)) == wanted) return i;
  return std::nullopt;
}

void quiet_midi_errors(RtMidiError::Type type, const std::string& text, void*) {
  // Port listings fail quietly while no MIDI server runs; keep real errors visible.
  if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING) log_line("MIDI: " + text);
}
}  // namespace

MidiScript::MidiScript(Simulator& simulator, MidiScriptSettings settings)
    : _simulator(simulator), _settings(std::move(settings)), _delayed(simulator.clock(), "LivesimMidiOut") {}

// The watch thread is joined first, since it could otherwise reopen a port that has just been
// closed. The join can take as long as one poll interval, because the thread may be asleep.
MidiScript::~MidiScript() {
  _stopping = true;
  if (_watch_thread.joinable()) _watch_thread.join();
  {
    std::lock_guard lock(_input_mutex);
    if (_input) _input->closePort();
    _input_open = false;
  }
  {
    std::lock_guard lock(_output_mutex);
    _output_open = false;  // a held-back confirmation still due finds the port closed
    gigrail::live::close_midi_ports({_output.get()});
  }
}

// Succeeds without any port being present; the watch thread connects later. An exception while
// setting up the clients gives false, and no thread is started.
bool MidiScript::start() {
  try {
    _input = std::make_unique<RtMidiIn>(midi_api(), _settings.client_name);
    _output = std::make_unique<RtMidiOut>(midi_api(), _settings.client_name);
    _input->setErrorCallback(quiet_midi_errors, nullptr);
    _output->setErrorCallback(quiet_midi_errors, nullptr);
    // Installed before any port is opened, so that incoming messages go to the callback from the
    // first one on.
    _input->setCallback(&MidiScript::_midi_callback, this);
  } catch (const RtMidiError& e) {
    _last_error = e.getMessage();
    return false;
  }
  _watch_thread = std::thread([this] { _watch_ports(); });
  return true;
}

void MidiScript::_watch_ports() {
  gigrail::set_current_thread_name("LivesimMidiPorts");
  const auto interval = std::chrono::microseconds(std::llround(_settings.port_poll_interval_ms * 1000.0));
  while (!_stopping) {
    _refresh_ports();
    std::this_thread::sleep_for(interval);
  }
}

void MidiScript::_refresh_ports() {
  // Two locks: the MIDI callback sends on the output while the input may be reopened here, and a JACK call
  // on the input must never wait behind a callback that waits for this thread.
  std::vector<std::pair<const char*, std::string>> changes;
  try {
    {
      std::lock_guard lock(_input_mutex);
      // The names cross over: the program's output port feeds this input, and its input port takes
      // this output.
      const auto index = find_port(*_input, _settings.program_output_port);
      if (!_input_open && index) {
        _input->openPort(*index, "GigrailMIDI In");
        _input_open = true;
        changes.emplace_back("midi_port_opened", _settings.program_output_port);
      } else if (_input_open && !index) {
        _input->closePort();
        _input_open = false;
        changes.emplace_back("midi_port_closed", _settings.program_output_port);
      }
    }
    // The port listing is done before the output lock is taken, so a callback that is sending does
    // not wait for it.
    const auto index = find_port(*_output, _settings.program_input_port);
    std::lock_guard lock(_output_mutex);
    if (!_output_open && index) {
      _output->openPort(*index, "GigrailMIDI Out");
      _output_open = true;
      changes.emplace_back("midi_port_opened", _settings.program_input_port);
    } else if (_output_open && !index) {
      _output->closePort();
      _output_open = false;
      changes.emplace_back("midi_port_closed", _settings.program_input_port);
    }
  } catch (const RtMidiError& e) {
    log_line("MIDI port: " + e.getMessage());
  }
  // Traced after both locks are released, so neither is held during the calls into the simulator.
  for (const auto& [event, port] : changes)
    _simulator.trace().record(_simulator.clock().now_us(), event, _simulator.position_now(), {{"port", port}});
}

void MidiScript::_midi_callback(double, std::vector<unsigned char>* bytes, void* self) {
  if (bytes) static_cast<MidiScript*>(self)->_on_message(*bytes);
}

void MidiScript::_on_message(const std::vector<unsigned char>& bytes) {
  // Taken before anything else so that the trace shows the arrival time, not the time after
  // processing.
  const std::int64_t received_us = _simulator.clock().now_us();
  if (bytes.size() < 3) return;
  const int kind = bytes[0] & 0xF0;
  if (kind != 0x90 && kind != 0x80) return;
  const int channel = bytes[0] & 0x0F;
  const int note = bytes[1];
  const int velocity = bytes[2];
  // MIDI allows a note-on with velocity 0 as a note-off, so such a message must not trigger a
  // command.
  const bool note_on = kind == 0x90 && velocity > 0;
  const bool unwired = _simulator.faults().midi_unwired();
  _simulator.trace().record(received_us, "midi_note_received", _simulator.position_now(),
                            {{"channel", channel}, {"note", note}, {"velocity", velocity},
                             {"kind", note_on ? "note_on" : "note_off"}, {"ignored", unwired}});
  // Comes after the trace entry, so notes that are ignored while unwired still show up there.
  if (!note_on || unwired) return;

  if (channel == STOP_CHANNEL && note == STOP_NOTE) {
    // No confirmation is sent from this branch; it goes out when the simulator reports the stop to
    // on_transport_stopped.
    _simulator.stop("midi");
  } else if (channel == STOP_CHANNEL && note == REFRESH_NOTE) {
    _simulator.rebuild_jump_mapping();
  } else if (channel >= FIRST_JUMP_CHANNEL && channel <= LAST_JUMP_CHANNEL && note < SLOTS_PER_JUMP_CHANNEL) {
    // Channels extend the slot number: channel 2, note 5 gives (2 - 1) * 120 + 5 = slot 125, and
    // the highest is channel 6, note 119, slot 719. Notes from 120 up match no branch.
    _simulator.jump_to_slot((channel - FIRST_JUMP_CHANNEL) * SLOTS_PER_JUMP_CHANNEL + note);
  } else if (channel == POSITION_CHANNEL && note < static_cast<int>(_digits.size())) {
    // The note number is the digit's place, lowest first. Digits stay stored after a commit, so a
    // place that is not sent again keeps its old value.
    _digits[static_cast<std::size_t>(note)] = velocity - 1;
  } else if (channel == POSITION_CHANNEL && note == POSITION_COMMIT_NOTE) {
    double units = 0.0;
    // Goes from the highest digit down. With digits 111, 30 and 1 in places 0 to 2 and zeros
    // above, the sum is (1 * 127 + 30) * 127 + 111 = 20050 units, a song time of 200.5.
    for (std::size_t i = _digits.size(); i-- > 0;) units = units * POSITION_DIGIT_BASE + _digits[i];
    _simulator.set_song_time(units / POSITION_PRECISION, "midi");
    _confirm(POSITION_CHANNEL, POSITION_CONFIRM_NOTE, "position");
  }
}

void MidiScript::on_transport_stopped(std::int64_t) {
  if (!_simulator.faults().midi_unwired()) _confirm(STOP_CHANNEL, CONFIRM_NOTE, "stop");
}

// The delay is read once, when the confirmation is requested, so a later change does not move one
// already queued. The queued call keeps the kind pointer, not a copy of the text, so callers must
// pass string literals.
void MidiScript::_confirm(int channel, int note, const char* kind) {
  const double delay_ms = _simulator.faults().confirmation_delay_ms();
  if (delay_ms <= 0.0) {
    _send_note(channel, note, kind);
    return;
  }
  const std::int64_t due_us = _simulator.clock().now_us() + std::llround(delay_ms * 1000.0);
  _delayed.post_at(due_us, [this, channel, note, kind] { _send_note(channel, note, kind); });
}

// Sends the note-on and its note-off together under one lock, so notes from two threads cannot
// interleave. With the port closed nothing is sent, and the trace records the confirmation as
// unsent.
void MidiScript::_send_note(int channel, int note, const char* kind) {
  const std::vector<unsigned char> on{static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(note), 127};
  const std::vector<unsigned char> off{static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(note), 0};
  bool sent = false;
  {
    std::lock_guard lock(_output_mutex);
    if (_output_open) {
      try {
        _output->sendMessage(&on);
        _output->sendMessage(&off);
        sent = true;
      } catch (const RtMidiError& e) {
        log_line("MIDI send: " + e.getMessage());
      }
    }
  }
  _simulator.trace().record(_simulator.clock().now_us(), sent ? "midi_confirmation_sent" : "midi_confirmation_unsent",
                            _simulator.position_now(), {{"kind", kind}, {"channel", channel}, {"note", note}});
}

// The locks are taken one after the other, never nested, so the two flags may come from slightly
// different moments.
json MidiScript::status() const {
  bool input_open = false;
  {
    std::lock_guard lock(_input_mutex);
    input_open = _input_open;
  }
  std::lock_guard lock(_output_mutex);
  return {{"input_open", input_open}, {"output_open", _output_open}};
}

}  // namespace livesim
