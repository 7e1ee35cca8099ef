// Our decode rate against white noise, locked in: the curve the benchmark measured (60 s of libltc-encoded
// 25 fps timecode per point, fixed seeds, so every run decodes the same samples). Tolerance: each point
// must reach its locked rate less 2 percentage points, and report at most 0.5 % of the sent frames more wrong
// frames than it did; a change beyond that is a change of the decoder's noise behaviour, to be explained.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ltc_snr_sweep.hpp"

namespace gigrail::ltc::test {
namespace {

constexpr double SECONDS_PER_POINT = 60.0;
constexpr double RATE_TOLERANCE = 0.02;
constexpr double EXTRA_WRONG_FRACTION = 0.005;

struct LockedPoint {
  int snr_db;
  double rate;  // frames correct / sent
  int wrong;
};

const LockedPoint LOCKED_CURVE[] = {
    {30, 1.0000, 0}, {28, 1.0000, 0}, {26, 1.0000, 0}, {24, 1.0000, 0}, {22, 1.0000, 0},
    {20, 1.0000, 0}, {18, 1.0000, 0}, {16, 1.0000, 0}, {14, 1.0000, 0}, {12, 0.9880, 14},
};

class SnrRegression : public ::testing::TestWithParam<LockedPoint> {};

TEST_P(SnrRegression, DecodeRateHoldsItsLockedValue) {
  const LockedPoint& locked = GetParam();
  const SnrPoint point = measure_snr_point(locked.snr_db, SECONDS_PER_POINT);
  EXPECT_GE(point.ours_rate(), locked.rate - RATE_TOLERANCE);
  EXPECT_LE(point.ours_wrong, locked.wrong + static_cast<int>(EXTRA_WRONG_FRACTION * point.sent));
}

INSTANTIATE_TEST_SUITE_P(Curve, SnrRegression, ::testing::ValuesIn(LOCKED_CURVE),
                         [](const ::testing::TestParamInfo<LockedPoint>& info) {
                           return "snr" + std::to_string(info.param.snr_db) + "dB";
                         });

TEST(SnrRegression, CoversThirtyDownToTwelveDecibelsInTwoDecibelSteps) {
  std::vector<int> locked;
  for (const LockedPoint& point : LOCKED_CURVE) {
    locked.push_back(point.snr_db);
  }
  EXPECT_EQ(locked, snr_steps_db());
}

}  // namespace
}  // namespace gigrail::ltc::test
