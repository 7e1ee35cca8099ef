// Our decoder against libltc, the independent reference: libltc's encoder renders the signals, and libltc's
// decoder decodes the very buffers ours is given. The generator-based tests beside this file are separate
// evidence; here the signal comes from a codec we did not write.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "libltc_comparison.hpp"
#include "libltc_reference.hpp"
#include "ltc/ltc_decoder.hpp"
#include "ltc_decode_helpers.hpp"
#include "ltc_signal_generator.hpp"

namespace gigrail::ltc::test {
namespace {

constexpr std::size_t BLOCK_SAMPLES = 512;
// libltc's end sample is its own convention (one to three samples before ours, depending on the rate); its
// frames are matched to the sent ones within a few samples of that.
constexpr std::int64_t LIBLTC_END_OFFSET_SAMPLES = -1;
constexpr std::int64_t LIBLTC_END_TOLERANCE_SAMPLES = 8;

// Our frames, with the decoder's frame rate sampled after every block: the rate is learnt from frame numbers
// inside process(), so a block boundary is where the caller first sees it.
struct OurDecode {
  std::vector<LTCFrame> frames;
  std::optional<std::int64_t> rate_known_at;  // end of the first block after which frame_rate() was `expected`
};

template <typename Sample>
OurDecode decode_ours(const std::vector<Sample>& samples, double sample_rate_hz, double initial_rate,
                      double expected_rate) {
  OurDecode result;
  LTCDecoder decoder(sample_rate_hz, initial_rate,
                     [&result](const LTCFrame& frame) { result.frames.push_back(frame); });
  for (std::size_t start = 0; start < samples.size(); start += BLOCK_SAMPLES) {
    const std::size_t length = std::min(BLOCK_SAMPLES, samples.size() - start);
    decoder.process(std::span<const Sample>(samples.data() + start, length));
    if (!result.rate_known_at && decoder.frame_rate() == expected_rate) {
      result.rate_known_at = decoder.sample_position();
    }
  }
  return result;
}

// A rate the decoder must unlearn, so that detecting the nominal one is a real event.
double other_rate_than(double frame_rate) { return std::lround(frame_rate) == 25 ? 30.0 : 25.0; }

class TenMinutesAgainstLibltc : public ::testing::TestWithParam<double> {};

// Every frame of ten clean minutes (through midnight) decodes with its timecode, exactly at the sample
// after the encoder's frame boundary, and within one sample of libltc's end once libltc's own constant
// offset is taken out. Only the first frame is lost: its first edge rises out of silence and only arms the
// decoder. The rate is known within 2 s of the first frame, and 16-bit and float input agree frame for frame.
TEST_P(TenMinutesAgainstLibltc, DecodesEveryFrameWhereLibltcDoes) {
  const double frame_rate = GetParam();
  const int count = static_cast<int>(frame_rate) * 600;
  LibltcSignalOptions options;
  options.frame_rate = frame_rate;
  const LibltcSignal signal = encode_with_libltc({23, 55, 0, 0}, count, options);

  const OurDecode ours = decode_ours(signal.samples, 48000.0, other_rate_than(frame_rate), frame_rate);
  const Score score = score_against_sent(ends_of(ours.frames), signal, 0, 0);
  EXPECT_EQ(score.first_index, 1);
  EXPECT_EQ(score.correct, count - 1);
  EXPECT_EQ(score.wrong, 0);
  EXPECT_EQ(score.missing, 0);
  ASSERT_FALSE(ours.frames.empty());
  EXPECT_EQ(ours.frames.back().hours, 0);

  const std::vector<LibltcFrame> libltc = decode_with_libltc(signal.samples, 48000.0 / frame_rate, BLOCK_SAMPLES);
  const EndAgreement agreement = compare_end_samples(ends_of(ours.frames), ends_of(libltc));
  EXPECT_EQ(agreement.pairs, count - 1);
  EXPECT_LE(agreement.max_deviation, 1);
  EXPECT_GE(agreement.offset, 1);  // ours is the later of the two: libltc ends a frame before its closing edge
  EXPECT_LE(agreement.offset, 3);

  ASSERT_TRUE(ours.rate_known_at.has_value());
  EXPECT_LE(*ours.rate_known_at - ours.frames.front().sample_index, 2 * 48000);
  for (const LTCFrame& frame : ours.frames) {
    if (frame.sample_index > *ours.rate_known_at) {
      ASSERT_EQ(frame.frame_rate, frame_rate);
    }
  }

  const OurDecode from_float =
      decode_ours(to_unit_float(signal.samples), 48000.0, other_rate_than(frame_rate), frame_rate);
  EXPECT_EQ(from_float.frames, ours.frames);
  EXPECT_EQ(from_float.rate_known_at, ours.rate_known_at);
}

INSTANTIATE_TEST_SUITE_P(Rates, TenMinutesAgainstLibltc, ::testing::Values(24.0, 25.0, 30.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "fps" + std::to_string(static_cast<int>(info.param));
                         });

using RateStartParam = std::tuple<double, int>;  // frame rate, number of the first frame sent
class RateDetection : public ::testing::TestWithParam<RateStartParam> {};

// One complete second of numbers followed by 0 teaches the rate: at worst, when the first decoded frame is
// number 1, that takes two seconds less one frame.
TEST_P(RateDetection, KnowsTheRateWithinTwoSecondsOfTheFirstFrame) {
  const auto [frame_rate, first_number] = GetParam();
  LibltcSignalOptions options;
  options.frame_rate = frame_rate;
  const LibltcSignal signal = encode_with_libltc({4, 0, 0, first_number}, static_cast<int>(frame_rate * 3.5),
                                                 options);
  const OurDecode ours = decode_ours(signal.samples, 48000.0, other_rate_than(frame_rate), frame_rate);
  ASSERT_FALSE(ours.frames.empty());
  ASSERT_TRUE(ours.rate_known_at.has_value());
  EXPECT_LE(*ours.rate_known_at - ours.frames.front().sample_index, 2 * 48000);
  EXPECT_EQ(score_against_sent(ends_of(ours.frames), signal, 0, 0).wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(RatesAndStarts, RateDetection,
                         ::testing::Combine(::testing::Values(24.0, 25.0, 30.0), ::testing::Values(0, 1, 12, 23)),
                         [](const ::testing::TestParamInfo<RateStartParam>& info) {
                           return "fps" + std::to_string(static_cast<int>(std::get<0>(info.param))) + "_from" +
                                  std::to_string(std::get<1>(info.param));
                         });

struct ConditionCase {
  const char* name;
  double frame_rate;
  double sample_rate_hz;
  double level_dbfs;
  bool inverted;
  std::optional<double> snr_db;
  double rise_time_us;  // libltc's edge filter
  double speed;
  double lead_in_s;                // silence (or noise only) before the timecode
  std::int64_t end_tolerance;      // our end sample against the encoder's frame boundary
  int max_first_index;
  int max_missing;
  // Noise before the timecode crosses the still low hysteresis band (the peak is smoothed over about ten
  // blocks), so its intervals enter the bootstrap and the first frame, classified from them, can come out
  // wrong yet valid. Every later frame must be right.
  bool first_may_be_wrong;
};

const ConditionCase CONDITION_CASES[] = {
    // name                    fps     rate     dBFS   inv    snr   rise  speed lead  tol  first miss  first wrong
    {"fps24",                  24.0,   48000.0, -6.0,  false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"fps2997df",              29.97,  48000.0, -6.0,  false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"fps25_44k1",             25.0,   44100.0, -6.0,  false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"fps30_44k1",             30.0,   44100.0, -6.0,  false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"level_0dBFS",            25.0,   48000.0, 0.0,   false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"level_minus20dBFS",      25.0,   48000.0, -20.0, false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"level_minus40dBFS",      25.0,   48000.0, -40.0, false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"level_minus50dBFS",      25.0,   48000.0, -50.0, false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"fps30_minus50dBFS",      30.0,   48000.0, -50.0, false, {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"inverted",               25.0,   48000.0, -6.0,  true,  {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"fps24_inverted_minus40", 24.0,   48000.0, -40.0, true,  {},   40.0, 1.0,  0.005, 0, 1, 0, false},
    {"snr30dB",                25.0,   48000.0, -10.0, false, 30.0, 40.0, 1.0,  0.005, 1, 1, 0, true},
    {"snr20dB",                25.0,   48000.0, -10.0, false, 20.0, 40.0, 1.0,  0.005, 2, 1, 0, true},
    {"snr14dB",                25.0,   48000.0, -10.0, false, 14.0, 40.0, 1.0,  0.005, 3, 1, 2, true},
    {"fps30_snr20dB_inverted", 30.0,   48000.0, -10.0, true,  20.0, 40.0, 1.0,  0.005, 2, 1, 0, true},
    {"noise_before_timecode",  25.0,   48000.0, -10.0, false, 26.0, 40.0, 1.0,  0.5,   1, 1, 0, true},
    {"rise_200us",             25.0,   48000.0, -6.0,  false, {},   200.0, 1.0, 0.005, 0, 1, 0, false},
    {"rise_1000us",            25.0,   48000.0, -6.0,  false, {},   1000.0, 1.0, 0.005, 0, 1, 0, false},
    {"fps30_rise_1000us_m40",  30.0,   48000.0, -40.0, false, {},   1000.0, 1.0, 0.005, 0, 1, 0, false},
    {"speed_0p9",              25.0,   48000.0, -6.0,  false, {},   40.0, 0.9,  0.005, 0, 1, 0, false},
    {"speed_1p1",              25.0,   48000.0, -6.0,  false, {},   40.0, 1.1,  0.005, 0, 1, 0, false},
    {"fps30_speed_0p8",        30.0,   48000.0, -6.0,  false, {},   40.0, 0.8,  0.005, 0, 1, 0, false},
    {"fps24_speed_1p25",       24.0,   48000.0, -6.0,  false, {},   40.0, 1.25, 0.005, 0, 1, 0, false},
    {"speed_1p1_snr20dB",      25.0,   48000.0, -10.0, false, 20.0, 40.0, 1.1,  0.005, 2, 1, 0, true},
};

void PrintTo(const ConditionCase& condition, std::ostream* out) { *out << condition.name; }

class ConditionsAgainstLibltc : public ::testing::TestWithParam<ConditionCase> {};

// Levels, polarity, noise, slow edges and varispeed, all from libltc's encoder: ours decodes every frame
// after the first (a few more may go at 14 dB), each at the encoder's frame boundary, never a wrong one after
// the first, and at least every frame libltc's decoder finds in the same buffer.
TEST_P(ConditionsAgainstLibltc, DecodesAtLeastWhatLibltcDecodes) {
  const ConditionCase& condition = GetParam();
  LibltcSignalOptions options;
  options.sample_rate_hz = condition.sample_rate_hz;
  options.frame_rate = condition.frame_rate;
  options.level_dbfs = condition.level_dbfs;
  options.inverted = condition.inverted;
  options.snr_db = condition.snr_db;
  options.noise_seed = 7;
  options.rise_time_us = condition.rise_time_us;
  options.speed = condition.speed;
  options.lead_in_s = condition.lead_in_s;
  const LibltcSignal signal = encode_with_libltc({1, 2, 3, 4}, 250, options);

  LTCDecoder decoder(condition.sample_rate_hz);
  const std::vector<DecodedEnd> decoded = ends_of(decode_in_blocks(decoder, signal.samples, BLOCK_SAMPLES));
  ASSERT_FALSE(decoded.empty());
  const Score ours = score_against_sent(decoded, signal, 0, condition.end_tolerance);
  const Score after_first = score_against_sent({decoded.begin() + 1, decoded.end()}, signal, 0,
                                               condition.end_tolerance);
  EXPECT_GE(ours.first_index, 0);
  EXPECT_LE(ours.first_index, condition.max_first_index);
  EXPECT_EQ(after_first.wrong, 0);
  EXPECT_LE(ours.wrong, condition.first_may_be_wrong ? 1 : 0);
  EXPECT_LE(ours.missing, condition.max_missing);

  const double samples_per_frame = condition.sample_rate_hz / condition.frame_rate;
  const Score libltc = score_against_sent(
      ends_of(decode_with_libltc(signal.samples, samples_per_frame, BLOCK_SAMPLES)), signal,
      LIBLTC_END_OFFSET_SAMPLES, LIBLTC_END_TOLERANCE_SAMPLES);
  // libltc counts the first edge out of silence, so it may have the one frame ours never decodes.
  EXPECT_GE(ours.correct, libltc.correct - 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ConditionsAgainstLibltc, ::testing::ValuesIn(CONDITION_CASES),
                         [](const ::testing::TestParamInfo<ConditionCase>& info) { return info.param.name; });

// Where our decoder deliberately differs from libltc on the same buffer.

// Only forward play is decoded; libltc also recognises reversed frames.
TEST(LibltcDisagreement, ReversePlayIsDecodedByLibltcOnly) {
  LibltcSignalOptions options;
  options.reversed = true;
  const LibltcSignal signal = encode_with_libltc({6, 7, 8, 9}, 100, options);
  const std::vector<LibltcFrame> libltc = decode_with_libltc(signal.samples, 1920.0, BLOCK_SAMPLES);
  EXPECT_GE(std::count_if(libltc.begin(), libltc.end(), [](const LibltcFrame& frame) { return frame.reverse; }),
            95);
  LTCDecoder decoder(48000.0);
  EXPECT_TRUE(decode_in_blocks(decoder, signal.samples, BLOCK_SAMPLES).empty());
}

// A frame whose digits are out of range is dropped; libltc reports it as it came.
TEST(LibltcDisagreement, OutOfRangeDigitsAreReportedByLibltcOnly) {
  const auto sent = consecutive_timecodes({3, 0, 0, 0}, 30, 25);
  auto frames = frames_for(sent);
  FrameFields minutes_tens_six = fields_of(sent[10]);
  minutes_tens_six.minutes_tens = 6;
  frames[10] = frame_bits(minutes_tens_six);
  FrameFields frame_units_ten = fields_of(sent[20]);
  frame_units_ten.frame_units = 10;
  frames[20] = frame_bits(frame_units_ten);
  const std::vector<std::int16_t> samples = to_int16(render(frames, SignalOptions{}).samples);

  const std::vector<LibltcFrame> libltc = decode_with_libltc(samples, 1920.0, BLOCK_SAMPLES);
  EXPECT_TRUE(std::any_of(libltc.begin(), libltc.end(),
                          [](const LibltcFrame& frame) { return frame.timecode.minutes == 60; }));
  EXPECT_TRUE(std::any_of(libltc.begin(), libltc.end(),
                          [](const LibltcFrame& frame) { return frame.timecode.frames == 30; }));
  LTCDecoder decoder(48000.0);
  const auto ours = decode_in_blocks(decoder, samples, BLOCK_SAMPLES);
  EXPECT_GE(ours.size(), 27u);
  for (const LTCFrame& frame : ours) {
    EXPECT_TRUE(frame.valid);
    EXPECT_NE(frame.frames, 10);
    EXPECT_NE(frame.frames, 20);
  }
}

// libltc reads 16-bit samples by their top 8 bits, so below about -42 dBFS it sees nothing; ours keeps
// every bit of the input.
TEST(LibltcDisagreement, LevelsBelowLibltcsEightBitsAreDecodedByOursOnly) {
  LibltcSignalOptions options;
  options.level_dbfs = -50.0;
  const LibltcSignal signal = encode_with_libltc({2, 0, 0, 0}, 100, options);
  EXPECT_TRUE(decode_with_libltc(signal.samples, 1920.0, BLOCK_SAMPLES).empty());
  LTCDecoder decoder(48000.0);
  EXPECT_EQ(score_against_sent(ends_of(decode_in_blocks(decoder, signal.samples, BLOCK_SAMPLES)), signal, 0, 0)
                .correct,
            99);
}

}  // namespace
}  // namespace gigrail::ltc::test
