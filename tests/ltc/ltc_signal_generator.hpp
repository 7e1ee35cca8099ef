#pragma once
// Test signals in SMPTE linear timecode: 80-bit frames (BCD fields, drop-frame and colour-frame flags, sync word
// 0x3FFD), biphase-mark coded, rendered at any sample rate with chosen level, polarity, DC offset, noise,
// edge shape and speed.

#include <array>
#include <cstdint>
#include <vector>

namespace gigrail::ltc::test {

struct Timecode {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int frames = 0;
};

// Raw digits of one frame, so tests can also send out-of-range values.
struct FrameFields {
  int frame_units = 0, frame_tens = 0;
  int seconds_units = 0, seconds_tens = 0;
  int minutes_units = 0, minutes_tens = 0;
  int hours_units = 0, hours_tens = 0;
  bool drop_frame = false;
  bool color_frame = false;
  std::uint32_t user_bits = 0;  // the eight 4-bit user groups, group 1 in the lowest nibble
};

using FrameBits = std::array<std::uint8_t, 80>;

FrameFields fields_of(const Timecode& timecode, bool drop_frame = false, bool color_frame = false);
FrameBits frame_bits(const FrameFields& fields);

// `count` timecodes from `start` at `frames_per_second` nominal frames (30 for 29.97), skipping frames 0 and 1
// at every minute not divisible by ten when drop_frame is set; wraps at 24:00:00:00.
std::vector<Timecode> consecutive_timecodes(const Timecode& start, int count, int frames_per_second,
                                            bool drop_frame = false);
std::vector<FrameBits> frames_for(const std::vector<Timecode>& timecodes, bool drop_frame = false,
                                  bool color_frame = false);

struct SignalOptions {
  double sample_rate_hz = 48000.0;
  double frame_rate = 25.0;  // frames transmitted per second at speed 1 (24, 25, 29.97, 30)
  double speed = 1.0;        // varispeed: every bit lasts 1 / speed as long
  double amplitude = 0.5;    // peak level, full scale 1
  bool inverted = false;
  double dc_offset = 0.0;
  double noise_rms = 0.0;  // white Gaussian noise
  std::uint32_t noise_seed = 1;
  double rise_time_s = 25e-6;  // each edge is a linear ramp from one level to the other
  // Time an edge lingers at 1 % of the level just past its zero crossing before finishing its swing.
  double edge_pause_s = 0.0;
  double lead_in_s = 0.005;  // idle line before the first bit
  double tail_s = 0.005;     // idle line after the closing transition
};

struct Signal {
  std::vector<float> samples;
  // Per frame, the time (in samples, fractional) of the transition that ends it: the first edge after its
  // bit 79, where a decoder can first know the frame is complete.
  std::vector<double> frame_end_samples;
};

Signal render(const std::vector<FrameBits>& frames, const SignalOptions& options);

// Silence of the given length.
std::vector<float> silence(double seconds, double sample_rate_hz);
// Appends b to a.
void append(std::vector<float>& a, const std::vector<float>& b);

std::vector<std::int16_t> to_int16(const std::vector<float>& samples);  // rounded, clipped at full scale
std::vector<float> to_unit_float(const std::vector<std::int16_t>& samples);  // n / 32768, exact

}  // namespace gigrail::ltc::test
