/*
 * Builds LTC test audio in stages: timecodes become digit fields, fields become 80-bit frames, and
 * render turns the frames into samples. Rendering first lists the ideal transitions in fractional
 * sample times, then walks the samples once and shapes each transition as a ramp. Level, polarity,
 * offset and noise are applied last. The remaining helpers join signals and convert sample
 * formats.
 */
#include "ltc_signal_generator.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace gigrail::ltc::test {

namespace {

// Lowest bit first: 12 in four bits is stored as 0, 0, 1, 1. Bits of value beyond width are
// dropped without notice.
void put_field(FrameBits& bits, int first, int width, int value) {
  for (int i = 0; i < width; ++i) {
    bits[first + i] = static_cast<std::uint8_t>((value >> i) & 1);
  }
}

constexpr std::array<int, 8> USER_GROUP_FIRST_BITS = {4, 12, 20, 28, 36, 44, 52, 60};
// Listed in sending order; the first element goes to bit 64.
constexpr std::array<std::uint8_t, 16> SYNC = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};

struct Edge {
  double at_samples;  // zero crossing
  double from_level;  // -1 or +1 before scaling
};

}  // namespace

FrameFields fields_of(const Timecode& timecode, bool drop_frame, bool color_frame) {
  FrameFields fields;
  fields.frame_units = timecode.frames % 10;
  fields.frame_tens = timecode.frames / 10;
  fields.seconds_units = timecode.seconds % 10;
  fields.seconds_tens = timecode.seconds / 10;
  fields.minutes_units = timecode.minutes % 10;
  fields.minutes_tens = timecode.minutes / 10;
  fields.hours_units = timecode.hours % 10;
  fields.hours_tens = timecode.hours / 10;
  fields.drop_frame = drop_frame;
  fields.color_frame = color_frame;
  return fields;
}

FrameBits frame_bits(const FrameFields& fields) {
  // Starting from zero matters: bits 27, 43, 58 and 59 belong to no field written below and stay
  // 0.
  FrameBits bits{};
  put_field(bits, 0, 4, fields.frame_units);
  put_field(bits, 8, 2, fields.frame_tens);
  bits[10] = fields.drop_frame ? 1 : 0;
  bits[11] = fields.color_frame ? 1 : 0;
  put_field(bits, 16, 4, fields.seconds_units);
  put_field(bits, 24, 3, fields.seconds_tens);
  put_field(bits, 32, 4, fields.minutes_units);
  put_field(bits, 40, 3, fields.minutes_tens);
  put_field(bits, 48, 4, fields.hours_units);
  put_field(bits, 56, 2, fields.hours_tens);
  for (int group = 0; group < 8; ++group) {
    put_field(bits, USER_GROUP_FIRST_BITS[group], 4, static_cast<int>((fields.user_bits >> (4 * group)) & 0xF));
  }
  std::copy(SYNC.begin(), SYNC.end(), bits.begin() + 64);
  return bits;
}

std::vector<Timecode> consecutive_timecodes(const Timecode& start, int count, int frames_per_second,
                                            bool drop_frame) {
  std::vector<Timecode> result;
  result.reserve(count);
  Timecode current = start;
  for (int i = 0; i < count; ++i) {
    result.push_back(current);
    if (++current.frames < frames_per_second) {
      continue;
    }
    current.frames = 0;
    if (++current.seconds < 60) {
      continue;
    }
    current.seconds = 0;
    if (++current.minutes == 60) {
      current.minutes = 0;
      current.hours = (current.hours + 1) % 24;
    }
    // Reached only when the minute has just changed, as the two continues above leave earlier.
    // With drop_frame at 30 frames, 00:00:59:29 is followed by 00:01:00:02, but 00:09:59:29 by
    // 00:10:00:00.
    if (drop_frame && current.minutes % 10 != 0) {
      current.frames = 2;
    }
  }
  return result;
}

std::vector<FrameBits> frames_for(const std::vector<Timecode>& timecodes, bool drop_frame, bool color_frame) {
  std::vector<FrameBits> frames;
  frames.reserve(timecodes.size());
  for (const Timecode& timecode : timecodes) {
    frames.push_back(frame_bits(fields_of(timecode, drop_frame, color_frame)));
  }
  return frames;
}

Signal render(const std::vector<FrameBits>& frames, const SignalOptions& options) {
  const double rate = options.sample_rate_hz;
  // At 48 kHz, 25 fps and speed 1 a bit lasts 24 samples, so a "1" has its middle edge 12 samples
  // after its start.
  const double bit_samples = rate / (80.0 * options.frame_rate * options.speed);
  const double lead_in = options.lead_in_s * rate;

  // Biphase mark: every bit starts with a transition, a "1" has one more at its middle.
  std::vector<Edge> edges;
  Signal signal;
  double level = -1.0;
  // Flips level at each call, so edges must be added in time order; from_level then alternates
  // between -1 and +1.
  auto add_edge = [&](double at) {
    edges.push_back(Edge{at, level});
    level = -level;
  };
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (int b = 0; b < 80; ++b) {
      // Computed from the indices, not summed bit by bit, so rounding errors do not build up when
      // a bit is not a whole number of samples (about 20.02 at 29.97 fps).
      const double start = lead_in + (static_cast<double>(f) * 80 + b) * bit_samples;
      add_edge(start);
      if (frames[f][b] != 0) {
        add_edge(start + bit_samples / 2.0);
      }
    }
    signal.frame_end_samples.push_back(lead_in + static_cast<double>(f + 1) * 80 * bit_samples);
  }
  // Ends the last bit, which has no following bit to do so. It also keeps edges from being empty
  // when no frames are given, which edges.back() below relies on.
  add_edge(lead_in + static_cast<double>(frames.size()) * 80 * bit_samples);

  const double half_ramp = options.rise_time_s * rate / 2.0;
  const double pause = options.edge_pause_s * rate;
  const auto total = static_cast<std::size_t>(std::ceil(edges.back().at_samples + pause + half_ramp +
                                                        options.tail_s * rate));
  signal.samples.resize(total);

  std::mt19937 noise_engine(options.noise_seed);
  // The distribution requires a deviation above zero. The 1.0 meets that when noise is off, and no
  // value is drawn then.
  std::normal_distribution<double> noise(0.0, options.noise_rms > 0.0 ? options.noise_rms : 1.0);
  const double polarity = options.inverted ? -1.0 : 1.0;

  std::size_t next = 0;  // first edge not yet finished at the current sample
  for (std::size_t n = 0; n < total; ++n) {
    const double t = static_cast<double>(n);
    // The edges are in ascending order, so next only moves forward, and the inner branches can
    // count on the current edge being unfinished at t.
    while (next < edges.size() && t >= edges[next].at_samples + pause + half_ramp) {
      ++next;
    }
    double value;
    if (next == edges.size()) {
      value = -edges.back().from_level;
    } else {
      const Edge& edge = edges[next];
      const double to_level = -edge.from_level;
      // With default options the first edge is at sample 240 and half_ramp is 0.6: sample 239
      // keeps the old level, 240 is at 1 % of the new one and 241 has reached it. With a rise time
      // of 0 neither division by half_ramp is reached, because the two tests before the first
      // coincide and the loop above has already passed an edge that would need the second.
      if (t < edge.at_samples - half_ramp) {
        value = edge.from_level;
      } else if (t < edge.at_samples) {
        value = edge.from_level * (edge.at_samples - t) / half_ramp;
      } else if (t < edge.at_samples + pause) {
        value = to_level * 0.01;
      } else {
        value = to_level * std::max(0.01, (t - edge.at_samples - pause) / half_ramp);
      }
    }
    // The offset is added after the polarity, so inverting the signal does not invert it.
    double sample = polarity * options.amplitude * value + options.dc_offset;
    if (options.noise_rms > 0.0) {
      sample += noise(noise_engine);
    }
    signal.samples[n] = static_cast<float>(sample);
  }
  return signal;
}

std::vector<float> silence(double seconds, double sample_rate_hz) {
  return std::vector<float>(static_cast<std::size_t>(std::llround(seconds * sample_rate_hz)), 0.0f);
}

void append(std::vector<float>& a, const std::vector<float>& b) { a.insert(a.end(), b.begin(), b.end()); }

std::vector<std::int16_t> to_int16(const std::vector<float>& samples) {
  std::vector<std::int16_t> result(samples.size());
  std::transform(samples.begin(), samples.end(), result.begin(), [](float sample) {
    // Scales by 32767, so 1.0 gives 32767 and -1.0 gives -32767; only input below that can reach
    // -32768. The clamp must come before the cast, which would not keep a larger value at full
    // scale.
    return static_cast<std::int16_t>(std::clamp(std::lround(sample * 32767.0), -32768L, 32767L));
  });
  return result;
}

std::vector<float> to_unit_float(const std::vector<std::int16_t>& samples) {
  std::vector<float> result(samples.size());
  // Divides by 32768, so a trip through to_int16 and back scales a sample by 32767 / 32768, apart
  // from rounding.
  std::transform(samples.begin(), samples.end(), result.begin(),
                 [](std::int16_t sample) { return static_cast<float>(sample / 32768.0); });
  return result;
}

}  // namespace gigrail::ltc::test
