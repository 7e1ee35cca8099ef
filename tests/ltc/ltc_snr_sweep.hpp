#pragma once
// Decode rate against white noise, ours and libltc's on the same buffers: a libltc-encoded 25 fps timecode
// at 48 kHz and -10 dBFS peak, noise added with a fixed seed per point (so every run sees the same samples),
// rounded to 16 bits and fed in 512-sample blocks. Shared by the regression test and the benchmark.

#include <cstdint>
#include <vector>

namespace gigrail::ltc::test {

struct SnrPoint {
  int snr_db = 0;  // peak level over noise RMS
  int sent = 0;
  int ours_correct = 0;
  int ours_wrong = 0;
  int libltc_correct = 0;
  int libltc_wrong = 0;

  double ours_rate() const { return static_cast<double>(ours_correct) / sent; }
  double libltc_rate() const { return static_cast<double>(libltc_correct) / sent; }
};

// A frame counts as correct when it carries the sent timecode and ends within END_TOLERANCE_SAMPLES of the
// sent frame's end (after each decoder's own end convention: ours at the end, libltc's one sample before);
// `wrong` counts every other frame a decoder reported.
inline constexpr std::int64_t SNR_END_TOLERANCE_SAMPLES = 4;

SnrPoint measure_snr_point(int snr_db, double seconds);

// 30 dB down to 12 dB in 2 dB steps.
std::vector<int> snr_steps_db();

}  // namespace gigrail::ltc::test
