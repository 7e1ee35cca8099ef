// The per-block call runs inside the audio callback: it must never allocate. Counts every allocation the
// process makes while a decoder works through a signal with frames, noise, a reset and a bootstrap.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ltc/ltc_decoder.hpp"
#include "ltc_signal_generator.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot see that new and delete are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace gigrail::ltc::test {
namespace {

TEST(LTCDecoderAllocation, ProcessNeverAllocates) {
  SignalOptions options;
  options.noise_rms = 0.02;
  const Signal signal = render(frames_for(consecutive_timecodes({1, 0, 0, 0}, 200, 25)), options);
  std::vector<float> samples = signal.samples;
  append(samples, silence(3.5, 48000.0));
  append(samples, signal.samples);
  const std::vector<std::int16_t> as_int16 = to_int16(samples);

  int frames = 0;
  LTCDecoder float_decoder(48000.0, 25.0, [&frames](const LTCFrame&) { ++frames; });
  LTCDecoder int16_decoder(48000.0, 25.0, [&frames](const LTCFrame&) { ++frames; });
  counting = true;
  for (std::size_t start = 0; start + 512 <= samples.size(); start += 512) {
    float_decoder.process(std::span<const float>(samples.data() + start, 512));
    int16_decoder.process(std::span<const std::int16_t>(as_int16.data() + start, 512));
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_GT(frames, 700);
}

}  // namespace
}  // namespace gigrail::ltc::test
