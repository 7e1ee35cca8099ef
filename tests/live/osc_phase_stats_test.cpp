// Circular statistics of arrival phases (the latency probe's diagnostic).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "live/osc_client.hpp"

namespace gigrail::live {
namespace {

// A set of arrival times in seconds with the expected result for a period in milliseconds. The
// resultant length is 1 when all times share one phase and 0 when their directions cancel out.
struct PhaseCase {
  const char* name;
  std::vector<double> timestamps_s;
  double period_ms;
  double resultant_length;
  std::optional<double> phase_ms;  // null: undefined (spread evenly), only the range is checked
};
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class CircularPhaseTest : public ::testing::TestWithParam<PhaseCase> {};

// Distance on the circle, so 99.9 and 0.1 are 0.2 apart.
double circular_distance(double a, double b, double period) {
  // The fmod folds differences longer than one cycle before the shorter way round is chosen.
  const double d = std::fmod(std::fabs(a - b), period);
  return std::min(d, period - d);
}

TEST_P(CircularPhaseTest, ResultantAndMeanPhase) {
  const auto& param = GetParam();
  const auto [length, phase] = _circular_phase_stats(param.timestamps_s, param.period_ms);
  EXPECT_NEAR(length, param.resultant_length, 1e-3);
  if (param.phase_ms) {
    EXPECT_LT(circular_distance(phase, *param.phase_ms, param.period_ms), 1e-3);
  }
  if (!param.timestamps_s.empty()) {
    // The circular distance would accept a phase equal to the whole period as zero, so the
    // half-open range is checked on its own.
    EXPECT_GE(phase, 0.0);
    EXPECT_LT(phase, param.period_ms);
  }
}

// For "BothEndsOfTheCycle", 99 ms and 101 ms lie 3.6 degrees either side of zero, and cos(3.6°) is
// about 0.998. In "NegativeTimes", -30 and -130 ms both wrap to 70.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircularPhaseTest,
    ::testing::Values(PhaseCase{"Empty", {}, 100.0, 0.0, 0.0},
                      PhaseCase{"BothEndsOfTheCycle", {0.099, 0.101}, 100.0, 0.998, 0.0},
                      PhaseCase{"OnePhase", {1.025, 7.025, 1000.025}, 100.0, 1.0, 25.0},
                      PhaseCase{"EvenlySpread", {0.0, 0.025, 0.05, 0.075}, 100.0, 0.0, std::nullopt},
                      PhaseCase{"NegativeTimes", {-0.030, -0.130}, 100.0, 1.0, 70.0},
                      PhaseCase{"OtherPeriod", {0.010, 0.050}, 40.0, 1.0, 10.0},
                      PhaseCase{"HalfCircle", {0.0, 0.05}, 100.0, 0.0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CircularPhaseTest, BothEndsOfTheCycleLandNearZeroOrNearTheEnd) {
  const auto [length, phase] = _circular_phase_stats({0.099, 0.101});
  EXPECT_GT(length, 0.99);
  // Rounding may put the mean a hair below zero, which wraps to just under 100, so both ends are
  // accepted.
  EXPECT_TRUE(phase < 0.01 || phase > 99.99) << phase;
}

}  // namespace
}  // namespace gigrail::live
