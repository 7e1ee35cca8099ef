/*
 * Builds the three-byte note messages of the protocol and maps jump slots to note addresses.
 */
#include "live/midi_protocol.hpp"

namespace gigrail::live {

std::optional<NoteAddress> jump_slot_note(int index) {
  if (index < 0 || index >= MAX_JUMP_SLOTS) return std::nullopt;
  // Slot 250 is entry 2 of the channel table, channel 3, and note 10.
  return NoteAddress{JUMP_CHANNELS[static_cast<std::size_t>(index / SLOTS_PER_JUMP_CHANNEL)],
                     static_cast<std::uint8_t>(index % SLOTS_PER_JUMP_CHANNEL)};
}

MidiMessage note_on(NoteAddress address, std::uint8_t velocity) {
  // The mask keeps a channel above 15 from altering the status bits.
  return {static_cast<std::uint8_t>(NOTE_ON_STATUS | (address.channel & 0x0F)), address.note, velocity};
}

MidiMessage note_off(NoteAddress address) {
  return {static_cast<std::uint8_t>(NOTE_OFF_STATUS | (address.channel & 0x0F)), address.note, 0};
}

}  // namespace gigrail::live
