#pragma once
// The program's side of the MIDI transport link to its GigrailMIDI remote script: the output port "Gigrail"
// (STOP, jump slots, mapping rebuild, position jumps). The reply side is MidiConfirmationListener.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/midi_backend.hpp"
#include "live/midi_port_opening.hpp"
#include "live/midi_protocol.hpp"

class RtMidiOut;

namespace gigrail::live {

// The names of the MIDI ports the system offers now, as the MIDI layer lists them (Windows index suffixes and
// JACK client names included); empty when the MIDI layer cannot be reached. Any thread.
std::vector<std::string> list_existing_output_ports();
std::vector<std::string> list_existing_input_ports();

class MidiTransportClient {
 public:
  explicit MidiTransportClient(std::string port_name = DEFAULT_VIRTUAL_PORT_NAME,
                               MidiPortMode mode = platform_port_mode());
  ~MidiTransportClient();  // closes
  MidiTransportClient(const MidiTransportClient&) = delete;
  MidiTransportClient& operator=(const MidiTransportClient&) = delete;
  MidiTransportClient(MidiTransportClient&&) = delete;
  MidiTransportClient& operator=(MidiTransportClient&&) = delete;

  // True when open (also when it already was). False with last_error(); port_missing() tells a port that does
  // not exist from other failures. Waits up to 3 s for an existing port to appear. Any thread.
  bool open();
  void close();  // nothing when closed. Any thread.
  bool is_open() const;

  // Each command is one note-on (velocity 127) and its note-off, sent under the send lock so commands from
  // different threads never interleave. False, with nothing sent, when closed or the argument does not fit;
  // false also when the MIDI layer refuses. Any thread.
  bool send_stop();
  bool send_refresh_jump_mapping();
  bool send_jump_to_index(int index);  // 0 to 719, the cue points in time order, END_LIVE included
  // Four digit notes then the commit on the position channel, as one block under one lock acquisition.
  bool send_position_jump(double beats);

  const std::string& port_name() const { return _port_name; }
  std::string last_error() const;
  std::optional<MidiPortMissingError> port_missing() const;  // the last open's missing-port failure, if so

 private:
  bool send_command(NoteAddress address);
  bool send_locked(const MidiMessage* messages, std::size_t count);
  void fail(std::string message);

  const std::string _port_name;
  const MidiPortMode _mode;
  std::mutex _lifecycle_mutex;     // serialises open and close; never held by a send
  mutable std::mutex _send_mutex;  // the send lock; guards _port
  std::unique_ptr<RtMidiOut> _port;
  mutable std::mutex _error_mutex;
  std::string _last_error;
  std::optional<MidiPortMissingError> _port_missing;
};

}  // namespace gigrail::live
