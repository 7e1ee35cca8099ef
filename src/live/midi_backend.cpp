#include "live/midi_backend.hpp"

#include <chrono>
#include <thread>

#if defined(__linux__)
#include <unistd.h>
#endif

namespace gigrail::live {

RtMidi::Api midi_backend() {
#if defined(_WIN32)
  return RtMidi::WINDOWS_MM;
#elif defined(__APPLE__)
  return RtMidi::MACOSX_CORE;
#else
  // Machines without the ALSA sequencer (containers, CI) still carry MIDI through a JACK server.
  return ::access("/dev/snd/seq", F_OK) == 0 ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
#endif
}

MidiPortMode platform_port_mode() {
#if defined(_WIN32)
  return MidiPortMode::open_existing;
#else
  return MidiPortMode::create_virtual;
#endif
}

void close_midi_ports(std::initializer_list<RtMidi*> ports) {
  // Several JACK periods even at large buffer sizes.
  constexpr auto PROCESS_CYCLE_GRACE = std::chrono::milliseconds(50);
  for (RtMidi* port : ports)
    if (port) port->closePort();
  std::this_thread::sleep_for(PROCESS_CYCLE_GRACE);
}

}  // namespace gigrail::live
