#pragma once
// Which MIDI layer the program uses on this machine, and how its two ports come to exist there.

#include <initializer_list>

#include <rtmidi/RtMidi.h>

namespace gigrail::live {

// Under JACK every port lists as "client:port", so the program's ports list as "Gigrail:Gigrail" and
// "Gigrail:Gigrail Reply" (JACK numbers a second client of the same name "Gigrail-01").
inline constexpr const char* MIDI_CLIENT_NAME = "Gigrail";

enum class MidiPortMode {
  create_virtual,  // macOS and Linux: the program creates its ports; Live binds to them by name
  open_existing,   // Windows: WinMM has no virtual ports, the user creates them once with loopMIDI
};

// WinMM on Windows, CoreMIDI on macOS; on Linux ALSA when the kernel's sequencer exists, else JACK.
RtMidi::Api midi_backend();

MidiPortMode platform_port_mode();

// Closes each port (null ones skipped) and lets a MIDI process cycle still under way see them closed.
// Call it before destroying any RtMidi port: RtMidi's JACK output frees its ring buffers before it closes its
// client, so destroying an open port races the process callback (a crash at teardown). Input ports go first in
// the list when a callback of theirs sends on one of the outputs.
void close_midi_ports(std::initializer_list<RtMidi*> ports);

}  // namespace gigrail::live
