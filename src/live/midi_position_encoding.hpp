#pragma once
// Positions in beats as four base-127 digits (hundredths of a beat), the form the remote script decodes:
// digit i = velocity − 1, position = Σ digit i × 127^i / 100.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "live/midi_protocol.hpp"

namespace gigrail::live {

struct EncodedPosition {
  std::int64_t units = 0;                                        // hundredths of a beat, 0 to MAX_POSITION_UNITS
  std::array<std::uint8_t, POSITION_DIGIT_COUNT> digits{};       // 0 to 126, least significant first
  std::array<std::uint8_t, POSITION_DIGIT_COUNT> velocities{};   // digit + 1 (1 to 127): velocity 0 is a note-off
};

// std::nullopt for a negative, non-finite or too large position, with the reason (a journal text) in `error`.
// An exact half hundredth goes to the even neighbour.
std::optional<EncodedPosition> encode_position(double beats, std::string& error);

// The shortest text that reads back as `value`, with ".0" on whole numbers ("12.34", "-0.01", "5.0").
std::string format_beats(double value);

}  // namespace gigrail::live
