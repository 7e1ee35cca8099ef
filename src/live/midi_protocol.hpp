#pragma once
// The note protocol between the program and its GigrailMIDI remote script inside Live. Channels are zero-based,
// as they travel in the status byte: channel 0 is MIDI channel 1 in Live's menus.

#include <array>
#include <cstdint>
#include <optional>

namespace gigrail::live {

inline constexpr const char* DEFAULT_VIRTUAL_PORT_NAME = "Gigrail";      // program → Live
inline constexpr const char* DEFAULT_REPLY_PORT_NAME = "Gigrail Reply";  // Live → program

inline constexpr std::uint8_t STOP_NOTE = 60;
inline constexpr std::uint8_t STOP_CHANNEL = 0;
inline constexpr std::uint8_t CONFIRM_NOTE = 61;
inline constexpr std::uint8_t CONFIRM_CHANNEL = 0;
inline constexpr std::uint8_t REFRESH_NOTE = 62;
inline constexpr std::uint8_t REFRESH_CHANNEL = 0;

inline constexpr std::array<std::uint8_t, 6> JUMP_CHANNELS = {1, 2, 3, 4, 5, 6};
inline constexpr int SLOTS_PER_JUMP_CHANNEL = 120;
inline constexpr int MAX_JUMP_SLOTS = 720;  // indices 0 to 719

inline constexpr std::uint8_t POSITION_CHANNEL = 7;
inline constexpr std::array<std::uint8_t, 4> POSITION_DIGIT_NOTES = {0, 1, 2, 3};  // least significant first
inline constexpr std::uint8_t POSITION_COMMIT_NOTE = 4;
inline constexpr std::uint8_t POSITION_CONFIRM_NOTE = 5;
inline constexpr int POSITION_DIGIT_BASE = 127;
inline constexpr int POSITION_DIGIT_COUNT = 4;
inline constexpr int POSITION_PRECISION = 100;  // positions travel in hundredths of a beat
inline constexpr std::int64_t MAX_POSITION_UNITS = 260144640;  // 127^4 - 1: 2601446.40 beats

inline constexpr std::uint8_t COMMAND_VELOCITY = 127;
inline constexpr std::uint8_t NOTE_ON_STATUS = 0x90;
inline constexpr std::uint8_t NOTE_OFF_STATUS = 0x80;

inline constexpr const char* LOOPMIDI_URL = "https://www.tobias-erichsen.de/software/loopmidi.html";

struct NoteAddress {
  std::uint8_t channel = 0;  // 0 to 15
  std::uint8_t note = 0;     // 0 to 127
  bool operator==(const NoteAddress&) const = default;
};

// Jump slot `index` (0 to 719) → channel 1 + index div 120, note index mod 120; std::nullopt outside the slots.
std::optional<NoteAddress> jump_slot_note(int index);

using MidiMessage = std::array<std::uint8_t, 3>;
MidiMessage note_on(NoteAddress address, std::uint8_t velocity);
// A real note-off (status 0x80, velocity 0): Live's script must not mistake it for a second command.
MidiMessage note_off(NoteAddress address);

}  // namespace gigrail::live
