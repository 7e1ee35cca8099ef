// Our decoder side by side with libltc's on the same libltc-encoded buffers: decode speed (frames per
// CPU-second, multiple of real time at 48 kHz, libltc/ours time ratio), per-block cost of two decoders on
// 512-sample blocks, and the decode rate against noise from 30 dB down to 12 dB.
// Usage: ltc_versus_libltc_bench [seconds of signal, default 60]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <vector>

#include "libltc_reference.hpp"
#include "ltc/ltc_decoder.hpp"
#include "ltc_signal_generator.hpp"
#include "ltc_snr_sweep.hpp"

namespace {

using gigrail::ltc::LTCDecoder;
using gigrail::ltc::LTCFrame;
namespace test = gigrail::ltc::test;

constexpr double SAMPLE_RATE_HZ = 48000.0;
constexpr double FRAME_RATE = 25.0;
constexpr std::size_t BLOCK_SAMPLES = 512;
constexpr int ROUNDS = 7;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

template <typename Sample>
int decode_ours(const std::vector<Sample>& samples) {
  int frames = 0;
  LTCDecoder decoder(SAMPLE_RATE_HZ, FRAME_RATE, [&frames](const LTCFrame&) { ++frames; });
  for (std::size_t start = 0; start + BLOCK_SAMPLES <= samples.size(); start += BLOCK_SAMPLES) {
    decoder.process(std::span<const Sample>(samples.data() + start, BLOCK_SAMPLES));
  }
  return frames;
}

template <typename Sample>
int decode_libltc(const std::vector<Sample>& samples) {
  int frames = 0;
  test::LibltcDecoder decoder(SAMPLE_RATE_HZ / FRAME_RATE, [&frames](const test::LibltcFrame&) { ++frames; });
  for (std::size_t start = 0; start + BLOCK_SAMPLES <= samples.size(); start += BLOCK_SAMPLES) {
    decoder.process(std::span<const Sample>(samples.data() + start, BLOCK_SAMPLES));
  }
  return frames;
}

// Rounds alternate between the two decoders so that both see the same machine state.
template <typename Sample>
void throughput(const char* label, const std::vector<Sample>& samples) {
  std::vector<double> ours_s;
  std::vector<double> libltc_s;
  int ours_frames = 0;
  int libltc_frames = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    double start = thread_cpu_seconds();
    ours_frames = decode_ours(samples);
    ours_s.push_back(thread_cpu_seconds() - start);
    start = thread_cpu_seconds();
    libltc_frames = decode_libltc(samples);
    libltc_s.push_back(thread_cpu_seconds() - start);
  }
  const double used = static_cast<double>(samples.size() / BLOCK_SAMPLES * BLOCK_SAMPLES);
  const double ours_time = median(ours_s);
  const double libltc_time = median(libltc_s);
  const double blocks = used / BLOCK_SAMPLES;
  auto line = [&](const char* who, double time, int frames) {
    std::printf("  %-6s %-6s %8.0f frames per CPU-second  %7.0fx real time  %6.3f us per block (two decoders: "
                "%6.3f us)  %d frames\n",
                label, who, frames / time, used / time / SAMPLE_RATE_HZ, time / blocks * 1e6,
                2.0 * time / blocks * 1e6, frames);
  };
  line("ours", ours_time, ours_frames);
  line("libltc", libltc_time, libltc_frames);
  std::printf("  %-6s speed ratio ours/libltc (libltc CPU time / ours) %.2f\n", label, libltc_time / ours_time);
}

// The costliest blocks matter inside an audio callback: two decoders of a kind fed the same 512-sample
// blocks, each pair timed on the steady clock. Every block's cost is its fastest of several passes, which
// leaves out the time the thread was preempted. Our worst block is the one that ends the bootstrap (sorting
// and classifying 150 intervals on code that has gone cold), here for both decoders at once.
// Each kind runs its passes alone, so neither inherits caches and branch history the other left.
template <typename Decoder>
std::vector<double> pair_cost_per_block_us(const std::vector<std::int16_t>& samples, double decoder_argument) {
  constexpr int PASSES = 5;
  const std::size_t block_count = samples.size() / BLOCK_SAMPLES;
  std::vector<double> cost_us(block_count, 1e300);
  for (int pass = 0; pass < PASSES; ++pass) {
    Decoder first(decoder_argument);
    Decoder second(decoder_argument);
    for (std::size_t b = 0; b < block_count; ++b) {
      const std::span<const std::int16_t> block(samples.data() + b * BLOCK_SAMPLES, BLOCK_SAMPLES);
      const auto begin = std::chrono::steady_clock::now();
      first.process(block);
      second.process(block);
      const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - begin;
      cost_us[b] = std::min(cost_us[b], spent.count());
    }
  }
  return cost_us;
}

void per_block_cost(const std::vector<std::int16_t>& samples) {
  auto line = [](const char* who, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    std::printf("  %-6s median %6.2f us  p99 %6.2f us  max %6.2f us\n", who, us[us.size() / 2],
                us[us.size() * 99 / 100], us.back());
  };
  std::printf("two decoders, one 512-sample int16 block (%zu blocks, fastest of 5 passes each; target < 20 us)\n",
              samples.size() / BLOCK_SAMPLES);
  line("ours", pair_cost_per_block_us<LTCDecoder>(samples, SAMPLE_RATE_HZ));
  line("libltc", pair_cost_per_block_us<test::LibltcDecoder>(samples, SAMPLE_RATE_HZ / FRAME_RATE));
}

void decode_rate_against_noise(double seconds) {
  std::printf("decode rate against noise: frames correct / sent (%.0f s per point, 25 fps, 48 kHz, -10 dBFS, "
              "int16, 512-sample blocks, fixed seeds)\n",
              seconds);
  std::printf("  SNR dB   ours    (wrong)   libltc  (wrong)\n");
  for (const int snr_db : test::snr_steps_db()) {
    const test::SnrPoint point = test::measure_snr_point(snr_db, seconds);
    std::printf("  %6d   %6.4f  (%3d)     %6.4f  (%3d)\n", snr_db, point.ours_rate(), point.ours_wrong,
                point.libltc_rate(), point.libltc_wrong);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  test::LibltcSignalOptions options;
  options.frame_rate = FRAME_RATE;
  options.snr_db = 40.0;
  const test::LibltcSignal signal =
      test::encode_with_libltc({1, 0, 0, 0}, static_cast<int>(seconds * FRAME_RATE), options);
  const std::vector<float> as_float = test::to_unit_float(signal.samples);
  std::printf("%.0f s of libltc-encoded 25 fps LTC at 48 kHz, -6 dBFS, 40 dB SNR; median of %d rounds, thread "
              "CPU time, one core\n",
              seconds, ROUNDS);
  throughput("int16", signal.samples);
  throughput("float", as_float);
  per_block_cost(signal.samples);
  decode_rate_against_noise(std::min(seconds, 60.0));
  return 0;
}
