/*
 * Turns the 80 bits of a timecode frame into clock fields by reading tens and units digits at
 * fixed positions. Out-of-range digits do not throw; they only clear the valid flag, which the
 * caller has to check.
 */
#include "ltc/ltc_frame.hpp"

#include <stdexcept>
#include <string>

namespace gigrail::ltc {

namespace {

// A binary-coded decimal digit: `width` bits from `first`, least significant first.
int bcd_field(std::span<const std::uint8_t> bits, int first, int width) {
  int value = 0;
  for (int i = 0; i < width; ++i) {
    if (bits[first + i] != 0) {
      value |= 1 << i;
    }
  }
  return value;
}

}  // namespace

LTCFrame parse_ltc_frame(std::span<const std::uint8_t> bits, double frame_rate, std::int64_t sample_index) {
  // The fixed bit positions below rely on this length.
  if (bits.size() != FRAME_BIT_COUNT) {
    throw std::invalid_argument("Une trame LTC fait " + std::to_string(FRAME_BIT_COUNT) + " bits, reçu " +
                                std::to_string(bits.size()));
  }
  const int frame_units = bcd_field(bits, 0, 4);
  const int seconds_units = bcd_field(bits, 16, 4);
  const int minutes_units = bcd_field(bits, 32, 4);
  const int hours_units = bcd_field(bits, 48, 4);

  LTCFrame frame;
  frame.frames = bcd_field(bits, 8, 2) * 10 + frame_units;
  frame.seconds = bcd_field(bits, 24, 3) * 10 + seconds_units;
  frame.minutes = bcd_field(bits, 40, 3) * 10 + minutes_units;
  frame.hours = bcd_field(bits, 56, 2) * 10 + hours_units;
  frame.drop_frame = bits[10] != 0;
  frame.color_frame = bits[11] != 0;
  frame.frame_rate = frame_rate;
  frame.sample_index = sample_index;
  // Units are checked apart from the sums because four bits can hold up to 15: tens 1 with units
  // 12 makes 22 seconds, which passes the range test although 12 is no decimal digit.
  frame.valid = frame_units <= 9 && seconds_units <= 9 && minutes_units <= 9 && hours_units <= 9 &&
                frame.hours <= 23 && frame.minutes <= 59 && frame.seconds <= 59 && frame.frames <= 29;
  return frame;
}

}  // namespace gigrail::ltc
