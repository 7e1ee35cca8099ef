#pragma once
// The one place that picks the MIDI system: ALSA's sequencer when the machine has one, JACK otherwise
// (containers and CI have no /dev/snd/seq but run a jackd). The tests' harness uses the same choice.

#include <filesystem>
#include <regex>
#include <string>

#include <rtmidi/RtMidi.h>

namespace livesim {

inline RtMidi::Api midi_api() {
  return std::filesystem::exists("/dev/snd/seq") ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// A listed port's own name: JACK lists "client:port", ALSA "client:port 128:0".
inline std::string midi_port_base_name(const std::string& listed) {
  const auto colon = listed.find(':');
  std::string name = colon == std::string::npos ? listed : listed.substr(colon + 1);
  static const std::regex alsa_address(R"( \d+:\d+$)");
  return std::regex_replace(name, alsa_address, "");
}

}  // namespace livesim
