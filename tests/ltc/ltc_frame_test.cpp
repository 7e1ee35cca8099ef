/*
 * Checks two units: parse_ltc_frame, on bit arrays built from raw digits, and LTCFrameRateTracker,
 * on plain lists of frame numbers. The parser tests go through the parse helper, which lets
 * frame_bits lay the digits out as a transmitted frame, so a digit outside its decimal range still
 * reaches the parser. The tracker test needs no signal: it feeds numbers one by one and collects
 * the rates that observe returns.
 */
#include "ltc/ltc_frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "ltc/ltc_frame_rate_tracker.hpp"
#include "ltc_signal_generator.hpp"

namespace gigrail::ltc::test {
namespace {

LTCFrame parse(const FrameFields& fields, double frame_rate = 25.0, std::int64_t sample_index = 0) {
  const FrameBits bits = frame_bits(fields);
  return parse_ltc_frame(bits, frame_rate, sample_index);
}

TEST(ParseLTCFrame, ReadsEveryFieldAndIgnoresUserBits) {
  FrameFields fields = fields_of({23, 59, 58, 29}, true, true);
  // With all user groups set to ones, a parser that took one bit too many for a digit would read a
  // wrong number here.
  fields.user_bits = 0xFFFFFFFF;
  const LTCFrame frame = parse(fields, 30.0, 123456789);
  EXPECT_EQ(frame.hours, 23);
  EXPECT_EQ(frame.minutes, 59);
  EXPECT_EQ(frame.seconds, 58);
  EXPECT_EQ(frame.frames, 29);
  EXPECT_TRUE(frame.drop_frame);
  EXPECT_TRUE(frame.color_frame);
  EXPECT_EQ(frame.frame_rate, 30.0);
  EXPECT_EQ(frame.sample_index, 123456789);
  EXPECT_TRUE(frame.valid);
  EXPECT_DOUBLE_EQ(frame.total_seconds(), 23 * 3600.0 + 59 * 60.0 + 58.0 + 29.0 / 30.0);

  const LTCFrame plain = parse(fields_of({1, 2, 3, 4}));
  EXPECT_FALSE(plain.drop_frame);
  EXPECT_FALSE(plain.color_frame);
  EXPECT_DOUBLE_EQ(plain.total_seconds(), 3723.0 + 4.0 / 25.0);
}

TEST(ParseLTCFrame, FlagsOutOfRangeDigitsInvalid) {
  struct Case {
    const char* what;
    void (*spoil)(FrameFields&);
  };
  // The bad units digits need a check of their own: hours units 10 with tens 0 adds up to hour 10,
  // which a range check on the sum alone would accept.
  const Case cases[] = {
      {"frame units 10", [](FrameFields& f) { f.frame_units = 10; }},
      {"frames 30", [](FrameFields& f) { f.frame_tens = 3; f.frame_units = 0; }},
      {"seconds units 12", [](FrameFields& f) { f.seconds_units = 12; }},
      {"seconds 60", [](FrameFields& f) { f.seconds_tens = 6; f.seconds_units = 0; }},
      {"minutes tens 6", [](FrameFields& f) { f.minutes_tens = 6; }},
      {"minutes tens 7", [](FrameFields& f) { f.minutes_tens = 7; }},
      {"minutes units 15", [](FrameFields& f) { f.minutes_units = 15; }},
      {"hours 24", [](FrameFields& f) { f.hours_tens = 2; f.hours_units = 4; }},
      {"hours units 10", [](FrameFields& f) { f.hours_units = 10; }},
  };
  for (const Case& c : cases) {
    FrameFields fields = fields_of({0, 0, 0, 0});
    c.spoil(fields);
    EXPECT_FALSE(parse(fields).valid) << c.what;
  }
  // The unspoiled base frame is valid, so each refusal above comes from the spoiled digit.
  EXPECT_TRUE(parse(fields_of({0, 0, 0, 0})).valid);
}

TEST(ParseLTCFrame, RefusesAnyBitCountButEighty) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{79}, std::size_t{81}, std::size_t{160}}) {
    const std::vector<std::uint8_t> bits(count, 0);
    try {
      parse_ltc_frame(bits, 25.0, 0);
      // Reached only if nothing was thrown, since the handler below is skipped in that case.
      ADD_FAILURE() << "no error for " << count << " bits";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "Une trame LTC fait 80 bits, reçu " + std::to_string(count));
    }
  }
}

// Both ends are included, so run_of(0, 29) gives 30 numbers.
std::vector<int> run_of(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

std::vector<int> joined(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

TEST(LTCFrameRateTracker, ChangesRateOnlyAfterACompleteSecondFollowedByZero) {
  struct Case {
    const char* what;
    std::vector<int> numbers;
    std::vector<double> detections;  // rates announced, in order
  };
  // The closing 0 both ends one second and opens the next. In "two seconds" the 0 of the second
  // run announces the first 30.0 and the last 0 the other. In "late start" the run from 5
  // announces nothing at its 0, but that same 0 starts the full second that does.
  const std::vector<Case> cases = {
      {"full second at 30", joined({run_of(0, 29), {0}}), {30.0}},
      {"full second at 24", joined({run_of(0, 23), {0}}), {24.0}},
      {"full second at 25", joined({run_of(0, 24), {0}}), {25.0}},
      {"second started late", joined({run_of(5, 29), {0}}), {}},
      {"late start, then a full second", joined({run_of(5, 29), run_of(0, 29), {0}}), {30.0}},
      {"gap inside the second", joined({run_of(0, 10), run_of(12, 29), {0}}), {}},
      {"27 is not a rate", joined({run_of(0, 26), {0}}), {}},
      {"stray 0 inside a run", joined({run_of(0, 20), {0}, run_of(22, 29), {0}}), {}},
      {"stray 29 then 0", {10, 11, 29, 0}, {}},
      {"two seconds", joined({run_of(0, 29), run_of(0, 29), {0}}), {30.0, 30.0}},
  };
  for (const Case& c : cases) {
    // A new tracker for each case, so no run carries over from the one before.
    LTCFrameRateTracker tracker;
    std::vector<double> detections;
    for (const int n : c.numbers) {
      if (const auto rate = tracker.observe(n)) {
        detections.push_back(*rate);
      }
    }
    EXPECT_EQ(detections, c.detections) << c.what;
  }
}

}  // namespace
}  // namespace gigrail::ltc::test
