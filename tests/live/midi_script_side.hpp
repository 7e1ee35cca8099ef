#pragma once
// The GigrailMIDI remote script's side of a test, over real JACK MIDI with RtMidi ports of its own: it reads
// what the program sends on "Gigrail" and writes confirmations on "Gigrail Reply", as Live would.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <rtmidi/RtMidi.h>

#include "live/midi_backend.hpp"
#include "live/midi_port_names.hpp"
#include "live/midi_protocol.hpp"

namespace gigrail::live::test {

using Bytes = std::vector<unsigned char>;

class MidiScriptSide {
 public:
  MidiScriptSide() : _from_program(RtMidi::UNIX_JACK, "script side"), _to_program(RtMidi::UNIX_JACK, "script side") {
    _from_program.setCallback(&MidiScriptSide::on_message, this);
  }
  ~MidiScriptSide() { close_midi_ports({&_from_program, &_to_program}); }
  MidiScriptSide(const MidiScriptSide&) = delete;
  MidiScriptSide& operator=(const MidiScriptSide&) = delete;
  MidiScriptSide(MidiScriptSide&&) = delete;
  MidiScriptSide& operator=(MidiScriptSide&&) = delete;

  // Connects to the program's two ports, matched by the part after the JACK client name.
  void connect(const std::string& program_port = DEFAULT_VIRTUAL_PORT_NAME,
               const std::string& reply_port = DEFAULT_REPLY_PORT_NAME) {
    open_matching(_from_program, program_port);
    open_matching(_to_program, reply_port);
  }

  void send(const Bytes& message) { _to_program.sendMessage(&message); }

  // Waits until nothing has arrived for `quiet`, then forgets everything received.
  void forget_received_once_quiet(std::chrono::milliseconds quiet) {
    std::unique_lock lock(_mutex);
    for (auto seen = _received.size();; seen = _received.size()) {
      if (!_arrived.wait_for(lock, quiet, [&] { return _received.size() != seen; })) break;
    }
    _received.clear();
  }

  // Waits until `count` messages arrived in all; the messages so far (fewer on the time-out).
  std::vector<Bytes> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(_mutex);
    _arrived.wait_for(lock, limit, [&] { return _received.size() >= count; });
    return _received;
  }

 private:
  static void on_message(double, std::vector<unsigned char>* message, void* self_pointer) {
    auto* self = static_cast<MidiScriptSide*>(self_pointer);
    std::lock_guard lock(self->_mutex);
    self->_received.push_back(*message);
    self->_arrived.notify_all();
  }

  static void open_matching(RtMidi& port, const std::string& name) {
    const auto resolved = wait_for_listed_port(
        [&port] {
          std::vector<std::string> names;
          for (unsigned i = 0; i < port.getPortCount(); ++i) names.push_back(port.getPortName(i));
          return names;
        },
        name, RtMidi::UNIX_JACK);
    for (unsigned i = 0; resolved && i < port.getPortCount(); ++i) {
      if (port.getPortName(i) == *resolved) {
        port.openPort(i, "script " + name);
        return;
      }
    }
    throw std::runtime_error("MidiScriptSide: no port named " + name);
  }

  RtMidiIn _from_program;
  RtMidiOut _to_program;
  std::mutex _mutex;
  std::condition_variable _arrived;
  std::vector<Bytes> _received;
};

}  // namespace gigrail::live::test
