#pragma once
// One SMPTE linear-timecode frame and the parsing of its 80 bits.

#include <array>
#include <cstdint>
#include <span>

namespace gigrail::ltc {

inline constexpr int FRAME_BIT_COUNT = 80;

// The sync word closing every frame, bits 64 to 79 in transmission order.
inline constexpr std::array<std::uint8_t, 16> SYNC_WORD_BITS = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};

struct LTCFrame {
  int hours = 0;    // 0-23 in a valid frame
  int minutes = 0;  // 0-59
  int seconds = 0;  // 0-59
  int frames = 0;   // number within the second, 0-29
  // Frames per second the decoder assumed when it parsed this frame (24, 25 or 30; 29.97 drop-frame counts as 30).
  double frame_rate = 25.0;
  bool drop_frame = false;   // bit 10; reported, never used in any computation
  bool color_frame = false;  // bit 11
  // Running sample count of the decoder (samples received since its creation, first sample = 0) at the
  // sample where the frame's last transition was detected.
  std::int64_t sample_index = 0;
  bool valid = true;  // every field within the ranges above and every units digit at most 9

  // Seconds since 00:00:00:00 of the timecode day, frames converted at frame_rate.
  double total_seconds() const {
    return hours * 3600.0 + minutes * 60.0 + seconds + frames / frame_rate;
  }

  bool operator==(const LTCFrame&) const = default;
};

// Builds a frame from exactly FRAME_BIT_COUNT bits (0 or 1, bit 0 first as transmitted). User bits and the
// flags other than drop-frame and colour-frame are ignored. Any other bit count throws std::invalid_argument
// with "Une trame LTC fait 80 bits, reçu {n}".
LTCFrame parse_ltc_frame(std::span<const std::uint8_t> bits, double frame_rate, std::int64_t sample_index);

}  // namespace gigrail::ltc
