#pragma once
// Bringing one of the program's MIDI ports into existence: a new virtual port, or a connection to an existing
// port found by name, waiting a little for it to appear.

#include <optional>
#include <string>

#include <rtmidi/RtMidi.h>

#include "live/midi_backend.hpp"

namespace gigrail::live {

// The named port does not exist (on Windows: loopMIDI's port was never created). Callers that only care about
// success see an ordinary failure; the first-run wizard tells it apart and shows its own explanation.
struct MidiPortMissingError {
  std::string port_name;
  std::string message;  // the technical text, naming loopMIDI's download page
};

MidiPortMissingError make_port_missing_error(const std::string& port_name);

struct MidiOpenFailure {
  std::string message;
  std::optional<MidiPortMissingError> port_missing;  // set when the failure is the missing port
};

// Opens `port` (created for `api`) as `port_name`: creates it, or (open_existing) waits for a listed port of
// that name and connects to it. std::nullopt on success. Never throws; blocks up to
// _WINDOWS_PORT_WAIT_TIMEOUT_S when waiting.
std::optional<MidiOpenFailure> open_named_port(RtMidi& port, RtMidi::Api api, const std::string& port_name,
                                               MidiPortMode mode);

}  // namespace gigrail::live
