#include "live/midi_port_opening.hpp"

#include <vector>

#include "live/midi_port_names.hpp"
#include "live/midi_protocol.hpp"

namespace gigrail::live {
namespace {

std::vector<std::string> listed_names(RtMidi& port) {
  std::vector<std::string> names;
  const unsigned count = port.getPortCount();
  for (unsigned i = 0; i < count; ++i) names.push_back(port.getPortName(i));
  return names;
}

}  // namespace

MidiPortMissingError make_port_missing_error(const std::string& port_name) {
  return {port_name, "le port MIDI \"" + port_name + "\" n'existe pas -- sur Windows, crée-le au préalable avec loopMIDI (" +
                         LOOPMIDI_URL + "), nommé EXACTEMENT \"" + port_name + "\" (une seule fois par machine)."};
}

std::optional<MidiOpenFailure> open_named_port(RtMidi& port, RtMidi::Api api, const std::string& port_name,
                                               MidiPortMode mode) {
  try {
    if (mode == MidiPortMode::create_virtual) {
      // A leftover port of the same name from a crashed run is not looked for: Live binds by name, so the
      // fresh port takes over.
      port.openVirtualPort(port_name);
      return std::nullopt;
    }
    const auto resolved = wait_for_listed_port([&port] { return listed_names(port); }, port_name, api);
    if (resolved) {
      // Indices shift when ports come and go: take the index from a listing made right now.
      const auto names = listed_names(port);
      for (unsigned i = 0; i < names.size(); ++i) {
        if (names[i] == *resolved) {
          port.openPort(i, port_name);
          return std::nullopt;
        }
      }
    }
    auto missing = make_port_missing_error(port_name);
    return MidiOpenFailure{missing.message, std::move(missing)};
  } catch (const std::exception& error) {
    return MidiOpenFailure{error.what(), std::nullopt};
  }
}

}  // namespace gigrail::live
