#pragma once
// libltc, the independent reference codec, behind an interface of our own: its encoder renders test signals
// and its decoder decodes the very buffers ours is given, for comparison. Tests and benchmarks only. ltc.h
// stays inside the .cpp, since its global LTCFrame and LTCDecoder would meet ours (even a declaration makes
// the names ambiguous wherever our namespace is used).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ltc_signal_generator.hpp"

namespace gigrail::ltc::test {

struct LibltcSignalOptions {
  double sample_rate_hz = 48000.0;
  double frame_rate = 25.0;  // 24, 25, 29.97 (drop-frame numbering and flag) or 30
  // Varispeed: the encoder runs at sample_rate_hz / speed, so every bit lasts 1 / speed as long.
  double speed = 1.0;
  // Peak level. libltc encodes 8-bit samples (its floor is about -42 dBFS), so it encodes at 0 dBFS and the
  // level is applied to the samples afterwards, before they are rounded to 16 bits.
  double level_dbfs = -6.0;
  bool inverted = false;
  double rise_time_us = 40.0;   // libltc's edge filter (its default, the nominal rise time); 0 = square wave
  std::optional<double> snr_db;  // white Gaussian noise of RMS = peak level / 10^(snr / 20)
  std::uint32_t noise_seed = 1;
  bool reversed = false;  // each frame encoded backwards, as tape played in reverse gives it
  double lead_in_s = 0.005;  // silence before the first bit
  double tail_s = 0.005;     // silence after the closing transition
};

struct LibltcSignal {
  std::vector<std::int16_t> samples;
  std::vector<Timecode> sent;  // as the encoder numbered them
  bool drop_frame = false;     // the flag the encoder set in every frame
  // Per frame, the first sample after the transition that closes it (the first sample of the next frame, or
  // of the closing transition after the last).
  std::vector<std::int64_t> frame_end_samples;
};

// `count` consecutive frames from `start`, numbered by libltc's encoder (drop-frame skipping at 29.97).
LibltcSignal encode_with_libltc(const Timecode& start, int count, const LibltcSignalOptions& options);

struct LibltcFrame {
  Timecode timecode;
  bool drop_frame = false;
  bool reverse = false;         // libltc recognised a frame played backwards
  std::int64_t end_sample = 0;  // libltc's off_end: in the stream's sample count, first sample = 0
};

// libltc's decoder fed block by block with the samples' running position, like ours. It works on 8-bit
// samples internally: 16-bit input keeps its top 8 bits, float input is scaled by 127.
class LibltcDecoder {
 public:
  using FrameCallback = std::function<void(const LibltcFrame&)>;

  // samples_per_frame seeds its bit-length estimate; it tracks speed from there.
  explicit LibltcDecoder(double samples_per_frame, FrameCallback callback = {});
  ~LibltcDecoder();
  LibltcDecoder(const LibltcDecoder&) = delete;
  LibltcDecoder& operator=(const LibltcDecoder&) = delete;
  LibltcDecoder(LibltcDecoder&&) = delete;
  LibltcDecoder& operator=(LibltcDecoder&&) = delete;

  FrameCallback on_frame;  // called inside process() for every frame the block completed

  void process(std::span<const std::int16_t> samples);
  void process(std::span<const float> samples);

 private:
  struct Handle;  // libltc's decoder

  void deliver_frames();

  std::unique_ptr<Handle> _handle;
  std::int64_t _sample_position = 0;
};

template <typename Sample>
std::vector<LibltcFrame> decode_with_libltc(const std::vector<Sample>& samples, double samples_per_frame,
                                            std::size_t block_size) {
  std::vector<LibltcFrame> decoded;
  LibltcDecoder decoder(samples_per_frame, [&decoded](const LibltcFrame& frame) { decoded.push_back(frame); });
  for (std::size_t start = 0; start < samples.size(); start += block_size) {
    const std::size_t length = std::min(block_size, samples.size() - start);
    decoder.process(std::span<const Sample>(samples.data() + start, length));
  }
  return decoded;
}

}  // namespace gigrail::ltc::test
