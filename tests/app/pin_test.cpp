#include <gtest/gtest.h>

#include <array>
#include <random>

#include "app/pin.hpp"

namespace gigrail {
namespace {

// With bound = 3·2^30, 2^32 mod bound = 2^30: a bare modulo would send half of all words below 2^30
// (they map twice); uniform sampling sends a third there.
TEST(UniformBelow, LargeRemainderShowsNoModuloBias) {
  std::mt19937 engine(12345);
  const RandomWords words = [&] { return static_cast<std::uint32_t>(engine()); };
  constexpr std::uint32_t BOUND = 3u << 30;
  constexpr int DRAWS = 60000;
  int below_quarter = 0;
  for (int i = 0; i < DRAWS; ++i) {
    const std::uint32_t value = uniform_below(BOUND, words);
    ASSERT_LT(value, BOUND);
    below_quarter += value < (1u << 30);
  }
  // Binomial(60000, 1/3): sd ≈ 115, so ±1000 is ~9 sd; a modulo-biased draw would give ~30000.
  EXPECT_NEAR(below_quarter, DRAWS / 3, 1000);
}

TEST(UniformBelow, RejectsWordsAboveTheLastFullMultiple) {
  // 2^32 - 1 lies in the incomplete last block for bound 10: it must be drawn again, not folded.
  std::array<std::uint32_t, 2> sequence = {0xFFFFFFFFu, 7u};
  std::size_t next = 0;
  EXPECT_EQ(uniform_below(10, [&] { return sequence[next++]; }), 7u);
  EXPECT_EQ(next, 2u);
}

TEST(GeneratePin, SixZeroPaddedDigitsUniformAtEveryPlace) {
  constexpr int DRAWS = 20000;
  std::array<std::array<int, 10>, 6> counts{};
  for (int i = 0; i < DRAWS; ++i) {
    const std::string pin = generate_pin();
    ASSERT_EQ(pin.size(), 6u);
    for (int place = 0; place < 6; ++place) {
      ASSERT_TRUE(pin[place] >= '0' && pin[place] <= '9') << pin;
      ++counts[place][pin[place] - '0'];
    }
  }
  // Chi-square with 9 degrees of freedom; 33.7 is the 0.9999 quantile.
  for (int place = 0; place < 6; ++place) {
    double chi_square = 0.0;
    for (int count : counts[place]) chi_square += (count - DRAWS / 10.0) * (count - DRAWS / 10.0) / (DRAWS / 10.0);
    EXPECT_LT(chi_square, 33.7) << "digit place " << place;
  }
}

TEST(GeneratePin, KeepsLeadingZeros) {
  EXPECT_EQ(generate_pin([] { return 42u; }), "000042");
}

}  // namespace
}  // namespace gigrail
