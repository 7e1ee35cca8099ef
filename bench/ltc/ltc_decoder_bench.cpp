// Decoder throughput on one core, against a reference loop that only reads the samples and tracks their
// smoothed peak (the floor any decoder pays), run side by side on the same buffers; then the decode rate
// against noise. Usage: ltc_decoder_bench [seconds of signal, default 60]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <vector>

#include "ltc/ltc_decoder.hpp"
#include "ltc_decode_helpers.hpp"
#include "ltc_signal_generator.hpp"

namespace {

using namespace gigrail::ltc;
using namespace gigrail::ltc::test;

// Each round times one reference pass and then one decode pass over the same buffer, and the
// medians over the rounds become rates and a cost ratio. The main function renders one lightly
// noisy signal and measures it as int16 and as float. The noise sweep times nothing: it renders
// its own signal for each level and compares the decoded frames with those sent. The sample rate
// below goes to the decoders and into the real-time figures but is not passed to render, so it has
// to agree with the rate the generator uses.
constexpr double SAMPLE_RATE_HZ = 48000.0;
constexpr std::size_t BLOCK_SAMPLES = 512;
constexpr int ROUNDS = 7;

// Counts only the CPU time of the calling thread, so time spent preempted does not enter a
// measurement, and neither would work handed to another thread.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What every decoder must do anyway: read each sample as a double and keep the block peak smoothed.
template <typename Sample>
double reference_pass(const std::vector<Sample>& samples) {
  double smoothed_peak = 0.000001;
  // A tail shorter than one block is skipped, exactly as in decode_pass, so both passes cover the
  // same samples: of 1000 samples, 512 are read.
  for (std::size_t start = 0; start + BLOCK_SAMPLES <= samples.size(); start += BLOCK_SAMPLES) {
    double block_peak = 0.0;
    for (std::size_t i = start; i < start + BLOCK_SAMPLES; ++i) {
      // Scales int16 to the range -1.0 up to just under 1.0 (-32768 becomes -1.0); float samples
      // are only widened to double.
      const double value = std::is_same_v<Sample, std::int16_t> ? samples[i] / 32768.0 : samples[i];
      block_peak = std::max(block_peak, std::fabs(value));
    }
    smoothed_peak = 0.9 * smoothed_peak + 0.1 * block_peak;
  }
  return smoothed_peak;
}

template <typename Sample>
int decode_pass(const std::vector<Sample>& samples) {
  int frames = 0;
  // A new decoder for every pass means each round starts without state from the last one, and its
  // construction is part of the timed work.
  LTCDecoder decoder(SAMPLE_RATE_HZ, 25.0, [&frames](const LTCFrame&) { ++frames; });
  for (std::size_t start = 0; start + BLOCK_SAMPLES <= samples.size(); start += BLOCK_SAMPLES) {
    decoder.process(std::span<const Sample>(samples.data() + start, BLOCK_SAMPLES));
  }
  return frames;
}

// Takes a copy because it sorts, and needs at least one value. With 7 rounds it returns the fourth
// smallest; an even count would average the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

template <typename Sample>
void throughput(const char* label, const std::vector<Sample>& samples) {
  std::vector<double> decoder_s;
  std::vector<double> reference_s;
  int frames = 0;
  // The volatile sink makes the reference result observable, so the optimiser cannot drop the pass
  // whose time is being measured.
  volatile double sink = 0.0;
  for (int round = 0; round < ROUNDS; ++round) {
    double start = thread_cpu_seconds();
    sink = sink + reference_pass(samples);
    reference_s.push_back(thread_cpu_seconds() - start);
    start = thread_cpu_seconds();
    frames = decode_pass(samples);
    decoder_s.push_back(thread_cpu_seconds() - start);
  }
  // The integer division comes first and rounds down to whole blocks, so the rates count just the
  // samples the passes really read.
  const double used = static_cast<double>(samples.size() / BLOCK_SAMPLES * BLOCK_SAMPLES);
  const double decoder_time = median(decoder_s);
  const double reference_time = median(reference_s);
  const double blocks = used / BLOCK_SAMPLES;
  // For example, 2,880,000 samples decoded in 0.01 s give 288 Msamples/s and 6000x real time; over
  // 5625 blocks, two decoders then cost about 3.56 us per block.
  std::printf("%-6s decoder %7.1f Msamples/s (%6.0fx real time at 48 kHz, %8.0f frames per CPU-second, "
              "%5.2f us per 512-sample block for two decoders) | reference %7.1f Msamples/s | "
              "decoder/reference time %.2f\n",
              label, used / decoder_time / 1e6, used / decoder_time / SAMPLE_RATE_HZ, frames / decoder_time,
              2.0 * decoder_time / blocks * 1e6, used / reference_time / 1e6, decoder_time / reference_time);
}

void decode_rate_against_noise(double seconds) {
  const int count = static_cast<int>(seconds * 25.0);
  const auto sent = consecutive_timecodes({10, 0, 0, 0}, count, 25);
  std::printf("SNR dB  frames correct / sent (25 fps, 48 kHz, int16, 512-sample blocks)\n");
  for (int snr_db = 30; snr_db >= 12; snr_db -= 2) {
    SignalOptions options;
    options.amplitude = 0.5;
    // The ratio is taken against the amplitude, not the signal's own RMS: at 20 dB, 0.5 / 10 gives
    // a noise RMS of 0.05.
    options.noise_rms = options.amplitude / std::pow(10.0, snr_db / 20.0);
    // Deriving the seed from the level keeps the noise fixed for each level, so runs can be
    // compared with each other.
    options.noise_seed = static_cast<std::uint32_t>(snr_db);
    const Signal signal = render(frames_for(sent), options);
    LTCDecoder decoder(SAMPLE_RATE_HZ);
    const auto decoded = decode_in_blocks(decoder, to_int16(signal.samples), BLOCK_SAMPLES);
    const MatchReport report = match_frames(decoded, sent, signal);
    std::printf("%6d  %6.4f  (%d wrong)\n", snr_db, static_cast<double>(report.matched) / count, report.wrong);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  SignalOptions options;
  options.noise_rms = 0.005;
  const auto sent = consecutive_timecodes({1, 0, 0, 0}, static_cast<int>(seconds * 25.0), 25);
  const Signal signal = render(frames_for(sent), options);
  const std::vector<std::int16_t> as_int16 = to_int16(signal.samples);
  std::printf("%.0f s of 25 fps LTC at 48 kHz, median of %d rounds, thread CPU time\n", seconds, ROUNDS);
  throughput("int16", as_int16);
  throughput("float", signal.samples);
  // The sweep renders and decodes a whole signal per level, so its length is capped at 60 s; a
  // longer argument lengthens only the throughput part.
  decode_rate_against_noise(std::min(seconds, 60.0));
  return 0;
}
