#include "ltc_snr_sweep.hpp"

#include "libltc_comparison.hpp"
#include "libltc_reference.hpp"
#include "ltc/ltc_decoder.hpp"
#include "ltc_decode_helpers.hpp"

namespace gigrail::ltc::test {

namespace {

constexpr double SAMPLE_RATE_HZ = 48000.0;
constexpr double FRAME_RATE = 25.0;
constexpr double LEVEL_DBFS = -10.0;  // leaves room for the noise peaks below full scale
constexpr std::size_t BLOCK_SAMPLES = 512;
constexpr std::int64_t LIBLTC_END_OFFSET_SAMPLES = -1;

}  // namespace

SnrPoint measure_snr_point(int snr_db, double seconds) {
  LibltcSignalOptions options;
  options.sample_rate_hz = SAMPLE_RATE_HZ;
  options.frame_rate = FRAME_RATE;
  options.level_dbfs = LEVEL_DBFS;
  options.snr_db = snr_db;
  options.noise_seed = 1000u + static_cast<std::uint32_t>(snr_db);
  // The noise starts with the timecode, and one pre-roll frame goes uncounted: the first edge out of silence
  // is no transition for our decoder, so its first frame is never decodable, while libltc counts that edge.
  options.lead_in_s = 0.0;
  const int count = static_cast<int>(seconds * FRAME_RATE);
  const LibltcSignal signal = encode_with_libltc({9, 59, 59, 24}, count + 1, options);

  LTCDecoder decoder(SAMPLE_RATE_HZ);
  const Score ours = score_against_sent(ends_of(decode_in_blocks(decoder, signal.samples, BLOCK_SAMPLES)), signal,
                                        0, SNR_END_TOLERANCE_SAMPLES, 1);
  const Score libltc =
      score_against_sent(ends_of(decode_with_libltc(signal.samples, SAMPLE_RATE_HZ / FRAME_RATE, BLOCK_SAMPLES)),
                         signal, LIBLTC_END_OFFSET_SAMPLES, SNR_END_TOLERANCE_SAMPLES, 1);
  return SnrPoint{snr_db, count, ours.correct, ours.wrong, libltc.correct, libltc.wrong};
}

std::vector<int> snr_steps_db() {
  std::vector<int> steps;
  for (int snr_db = 30; snr_db >= 12; snr_db -= 2) {
    steps.push_back(snr_db);
  }
  return steps;
}

}  // namespace gigrail::ltc::test
