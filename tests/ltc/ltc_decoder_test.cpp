#include "ltc/ltc_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ltc_decode_helpers.hpp"
#include "ltc_signal_generator.hpp"

namespace gigrail::ltc::test {
namespace {

struct RateCase {
  const char* name;
  double frame_rate;
  int frames_per_second;  // nominal numbering
  bool drop_frame;
  double detected_rate;  // what the decoder settles on
};

const RateCase RATE_CASES[] = {
    {"24", 24.0, 24, false, 24.0},
    {"25", 25.0, 25, false, 25.0},
    {"2997df", 30000.0 / 1001.0, 30, true, 30.0},
    {"30", 30.0, 30, false, 30.0},
};

void PrintTo(const RateCase& rate, std::ostream* out) { *out << rate.name << " fps"; }

using DecodeTableParam = std::tuple<RateCase, double, std::size_t>;

class DecodeTable : public ::testing::TestWithParam<DecodeTableParam> {};

// Every frame after lock decodes with its timecode, flags and own end sample; the rate is learnt from one
// complete second of frame numbers and reported from then on. Crosses a minute boundary so drop-frame
// numbering skips frames 0 and 1.
TEST_P(DecodeTable, DecodesEveryFrameWithItsEndSampleAndLearnsTheRate) {
  const auto& [rate, sample_rate, block_size] = GetParam();
  const int count = rate.frames_per_second * 5;
  const auto sent = consecutive_timecodes({0, 0, 58, 0}, count, rate.frames_per_second, rate.drop_frame);
  SignalOptions options;
  options.sample_rate_hz = sample_rate;
  options.frame_rate = rate.frame_rate;
  const Signal signal = render(frames_for(sent, rate.drop_frame), options);

  LTCDecoder decoder(sample_rate);
  const auto decoded = decode_in_blocks(decoder, signal.samples, block_size);
  const MatchReport report = match_frames(decoded, sent, signal, rate.drop_frame);

  EXPECT_GE(report.first_index, 0);
  EXPECT_LE(report.first_index, 2);  // the bootstrap spends 150 intervals, under two frames
  EXPECT_EQ(report.wrong, 0);
  EXPECT_EQ(report.missing, 0);
  EXPECT_EQ(report.matched, count - report.first_index);

  // 25 (the default) until a complete second was seen, then the nominal rate, at the latest 2.1 s after lock.
  ASSERT_FALSE(decoded.empty());
  const double lock_sample = static_cast<double>(decoded.front().sample_index);
  bool detected = false;
  for (const LTCFrame& frame : decoded) {
    detected = detected || frame.frame_rate != 25.0;
    EXPECT_EQ(frame.frame_rate, detected ? rate.detected_rate : 25.0);
    if (static_cast<double>(frame.sample_index) - lock_sample > 2.1 * sample_rate) {
      EXPECT_EQ(frame.frame_rate, rate.detected_rate);
    }
  }
  EXPECT_EQ(decoder.frame_rate(), rate.detected_rate);
  const bool minute_starts_at_zero = std::any_of(decoded.begin(), decoded.end(), [](const LTCFrame& frame) {
    return frame.minutes == 1 && frame.seconds == 0 && frame.frames == 0;
  });
  EXPECT_EQ(minute_starts_at_zero, !rate.drop_frame);
}

INSTANTIATE_TEST_SUITE_P(
    RatesSampleRatesBlocks, DecodeTable,
    ::testing::Combine(::testing::ValuesIn(RATE_CASES), ::testing::Values(44100.0, 48000.0),
                       ::testing::Values(std::size_t{1}, std::size_t{333}, std::size_t{512},
                                         std::size_t{1} << 24)),
    [](const ::testing::TestParamInfo<DecodeTableParam>& info) {
      const std::size_t block = std::get<2>(info.param);
      return std::string("fps") + std::get<0>(info.param).name + "_" +
             std::to_string(static_cast<int>(std::get<1>(info.param))) + "Hz_" +
             (block > 100000 ? std::string("whole") : std::to_string(block)) + "samples";
    });

TEST(LTCDecoder, Int16AndFloatInputGiveIdenticalFrames) {
  const auto sent = consecutive_timecodes({12, 34, 56, 0}, 100, 25);
  SignalOptions options;
  options.noise_rms = 0.02;
  options.dc_offset = 0.01;
  const Signal signal = render(frames_for(sent, false, true), options);
  const std::vector<std::int16_t> as_int16 = to_int16(signal.samples);
  const std::vector<float> as_float = to_unit_float(as_int16);

  for (const std::size_t block_size : {std::size_t{1}, std::size_t{512}, as_int16.size()}) {
    SCOPED_TRACE(block_size);
    LTCDecoder int16_decoder(48000.0);
    LTCDecoder float_decoder(48000.0);
    const auto from_int16 = decode_in_blocks(int16_decoder, as_int16, block_size);
    const auto from_float = decode_in_blocks(float_decoder, as_float, block_size);
    EXPECT_GE(from_int16.size(), 97u);
    EXPECT_EQ(from_int16, from_float);
    EXPECT_TRUE(from_int16.front().color_frame);
    EXPECT_EQ(int16_decoder.smoothed_peak(), float_decoder.smoothed_peak());
  }
}

struct ConditionCase {
  const char* name;
  double amplitude;
  bool inverted;
  double dc_offset;    // relative to the amplitude
  double snr_db;       // noise level against the square wave's RMS (its amplitude); 0 = no noise
  double rise_time_s;  // edge duration
  double speed;
  int max_missing;
};

const ConditionCase CONDITION_CASES[] = {
    {"full_scale", 1.0, false, 0.0, 0.0, 25e-6, 1.0, 0},
    {"minus50dBFS", std::pow(10.0, -50.0 / 20.0), false, 0.0, 0.0, 25e-6, 1.0, 0},
    {"inverted", 0.5, true, 0.0, 0.0, 25e-6, 1.0, 0},
    {"dc_offset_30pc", 0.5, false, 0.3, 0.0, 25e-6, 1.0, 0},
    {"snr30dB", 0.5, false, 0.0, 30.0, 25e-6, 1.0, 0},
    {"snr20dB_inverted_offset", 0.3, true, 0.1, 20.0, 25e-6, 1.0, 0},
    {"snr14dB", 0.5, false, 0.0, 14.0, 25e-6, 1.0, 3},
    {"slow_edges_150us", 0.5, false, 0.0, 0.0, 150e-6, 1.0, 0},
    {"varispeed_0p9", 0.5, false, 0.0, 0.0, 25e-6, 0.9, 0},
    {"varispeed_1p1", 0.5, false, 0.0, 30.0, 25e-6, 1.1, 0},
};

void PrintTo(const ConditionCase& condition, std::ostream* out) { *out << condition.name; }

class DecodeConditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(DecodeConditions, DecodesThroughLevelPolarityOffsetNoiseAndSpeed) {
  const ConditionCase& condition = GetParam();
  const auto sent = consecutive_timecodes({1, 2, 3, 4}, 250, 25);
  SignalOptions options;
  options.amplitude = condition.amplitude;
  options.inverted = condition.inverted;
  options.dc_offset = condition.dc_offset * condition.amplitude;
  options.noise_rms = condition.snr_db > 0.0 ? condition.amplitude / std::pow(10.0, condition.snr_db / 20.0) : 0.0;
  options.rise_time_s = condition.rise_time_s;
  options.speed = condition.speed;
  const Signal signal = render(frames_for(sent), options);

  LTCDecoder decoder(48000.0);
  const auto decoded = decode_in_blocks(decoder, to_int16(signal.samples), 512);
  const MatchReport report = match_frames(decoded, sent, signal);
  EXPECT_GE(report.first_index, 0);
  EXPECT_LE(report.first_index, 3);
  EXPECT_EQ(report.wrong, 0);
  EXPECT_LE(report.missing, condition.max_missing);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeConditions, ::testing::ValuesIn(CONDITION_CASES),
                         [](const ::testing::TestParamInfo<ConditionCase>& info) { return info.param.name; });

// Up to a 26 dB drop the signal stays outside the hysteresis band (5 % of the smoothed peak): nothing is lost.
TEST(LTCDecoder, FollowsLevelStepsWithinTheHysteresisRangeWithoutLoss) {
  const auto sent = consecutive_timecodes({2, 0, 0, 0}, 150, 25);
  const Signal signal = render(frames_for(sent), SignalOptions{});
  for (const float gain : {0.1f, 0.06f, 4.0f}) {
    SCOPED_TRACE(gain);
    std::vector<float> samples = signal.samples;
    for (std::size_t i = 48000 * 2; i < 48000 * 4; ++i) {
      samples[i] *= gain;
    }
    LTCDecoder decoder(48000.0);
    const auto decoded = decode_in_blocks(decoder, samples, 512);
    const MatchReport report = match_frames(decoded, sent, signal);
    EXPECT_GE(report.first_index, 0);
    EXPECT_EQ(report.wrong, 0);
    EXPECT_EQ(report.missing, 0);
  }
}

// A 40 dB drop leaves the signal inside the band until the peak has decayed (about 15 blocks); the interval
// spanning that hole is taken for a long "0" bit and throws the half-bit estimate off, so frames come back
// only once three seconds without a valid frame have relearnt the timing. Never a wrong frame meanwhile.
TEST(LTCDecoder, AfterADropIntoTheHysteresisBandRecoversByRelearning) {
  const auto sent = consecutive_timecodes({2, 0, 0, 0}, 200, 25);
  const Signal signal = render(frames_for(sent), SignalOptions{});
  std::vector<float> samples = signal.samples;
  const std::int64_t drop_at = 48000 * 2;
  for (std::size_t i = drop_at; i < samples.size(); ++i) {
    samples[i] *= 0.01f;
  }
  LTCDecoder decoder(48000.0);
  const auto decoded = decode_in_blocks(decoder, samples, 512);
  const MatchReport report = match_frames(decoded, sent, signal);
  EXPECT_EQ(report.wrong, 0);
  const bool back_after_relearning = std::any_of(decoded.begin(), decoded.end(), [&](const LTCFrame& frame) {
    return frame.sample_index > drop_at + 48000 && frame.sample_index < drop_at + 3.3 * 48000;
  });
  EXPECT_TRUE(back_after_relearning);
  EXPECT_EQ(decoded.back().frames, sent.back().frames);
}

// The first frame after every bootstrap carries the sample where its own closing edge was detected, even
// though the bootstrap classifies it only after 150 intervals, up to a frame later. 00:00:00:00 sends only
// "0" bits before its sync word, the case where the bare minimum interval would be a whole bit.
TEST(LTCDecoder, FirstFrameAfterBootstrapCarriesItsOwnEndSample) {
  const auto sent = consecutive_timecodes({0, 0, 0, 0}, 10, 25);
  const Signal signal = render(frames_for(sent), SignalOptions{});
  LTCDecoder decoder(48000.0);
  const auto decoded = decode_in_blocks(decoder, signal.samples, signal.samples.size());
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.front().frames, 0);
  EXPECT_EQ(decoded.front().seconds, 0);
  const double end = signal.frame_end_samples.front();
  EXPECT_GE(static_cast<double>(decoded.front().sample_index), end);
  EXPECT_LE(static_cast<double>(decoded.front().sample_index), end + MatchReport::MAX_DETECTION_DELAY_SAMPLES);
  const MatchReport report = match_frames(decoded, sent, signal);
  EXPECT_EQ(report.first_index, 0);
  EXPECT_EQ(report.matched, 10);
}

// After three seconds without a valid frame the bit timing is learnt again from 150 new intervals, while the
// stream's continuity (peak, frame-rate tracker) is kept.
TEST(LTCDecoder, ThreeSecondsWithoutFrameRelearnBitTimingAndKeepStreamState) {
  SignalOptions options;
  options.frame_rate = 30.0;
  const auto first_sent = consecutive_timecodes({5, 0, 0, 0}, 90, 30);
  const Signal first = render(frames_for(first_sent), options);
  LTCDecoder decoder(48000.0);
  decode_in_blocks(decoder, first.samples, 480);
  ASSERT_EQ(decoder.frame_rate(), 30.0);
  const double half_bit_before = decoder.half_bit_samples().value();
  const double peak_before = decoder.smoothed_peak();

  decode_in_blocks(decoder, silence(2.9, 48000.0), 480);
  EXPECT_EQ(decoder.half_bit_samples(), half_bit_before);
  decode_in_blocks(decoder, silence(0.2, 48000.0), 480);
  EXPECT_FALSE(decoder.half_bit_samples().has_value());
  EXPECT_EQ(decoder.smoothed_peak(), peak_before);
  EXPECT_EQ(decoder.frame_rate(), 30.0);

  const auto second_sent = consecutive_timecodes({7, 30, 0, 0}, 60, 30);
  const Signal second = render(frames_for(second_sent), options);
  const double offset = static_cast<double>(decoder.sample_position());
  const auto decoded = decode_in_blocks(decoder, second.samples, 480);
  const MatchReport report = match_frames(decoded, second_sent, second, false, offset);
  // The new bootstrap ends inside the second frame; the first one, classified then, keeps its own end sample.
  EXPECT_EQ(report.first_index, 0);
  EXPECT_EQ(report.wrong, 0);
  EXPECT_EQ(report.missing, 0);
  for (const LTCFrame& frame : decoded) {
    EXPECT_EQ(frame.frame_rate, 30.0);
  }
}

TEST(LTCDecoder, ThreeSecondsOfNoiseThenTimecodeDecodesAgain) {
  const auto first_sent = consecutive_timecodes({5, 0, 0, 0}, 50, 25);
  const Signal first = render(frames_for(first_sent), SignalOptions{});
  std::vector<float> gap;
  std::mt19937 engine(7);
  std::normal_distribution<float> white(0.0f, 0.01f);
  for (int i = 0; i < 48000 * 4; ++i) {
    gap.push_back(white(engine));
  }
  LTCDecoder decoder(48000.0);
  decode_in_blocks(decoder, first.samples, 512);
  EXPECT_TRUE(decode_in_blocks(decoder, gap, 512).empty());

  const auto second_sent = consecutive_timecodes({9, 0, 0, 0}, 50, 25);
  const Signal second = render(frames_for(second_sent), SignalOptions{});
  const double offset = static_cast<double>(decoder.sample_position());
  const auto decoded = decode_in_blocks(decoder, second.samples, 512);
  const MatchReport report = match_frames(decoded, second_sent, second, false, offset);
  EXPECT_GE(report.first_index, 0);
  EXPECT_LE(report.first_index, 4);
  EXPECT_EQ(report.wrong, 0);
  EXPECT_EQ(report.missing, 0);
}

// A frame with out-of-range digits behind a valid sync word is dropped; the timing it came with is kept, so
// the very next frame decodes.
TEST(LTCDecoder, DropsFramesWithOutOfRangeDigitsAndKeepsTiming) {
  auto sent = consecutive_timecodes({3, 0, 0, 0}, 30, 25);
  auto frames = frames_for(sent);
  FrameFields minutes_tens_six = fields_of(sent[10]);
  minutes_tens_six.minutes_tens = 6;
  frames[10] = frame_bits(minutes_tens_six);
  FrameFields frame_units_ten = fields_of(sent[20]);
  frame_units_ten.frame_units = 10;
  frames[20] = frame_bits(frame_units_ten);
  const Signal signal = render(frames, SignalOptions{});

  LTCDecoder decoder(48000.0);
  const auto decoded = decode_in_blocks(decoder, signal.samples, 512);
  const MatchReport report = match_frames(decoded, sent, signal);
  EXPECT_EQ(report.wrong, 0);
  EXPECT_EQ(report.missing, 2);
  for (const LTCFrame& frame : decoded) {
    EXPECT_TRUE(frame.valid);
    EXPECT_NE(frame.frames, 10);
    EXPECT_NE(frame.frames, 20);
  }
  EXPECT_TRUE(std::any_of(decoded.begin(), decoded.end(), [](const LTCFrame& frame) { return frame.frames == 11; }));
  EXPECT_TRUE(std::any_of(decoded.begin(), decoded.end(), [](const LTCFrame& frame) { return frame.frames == 21; }));
}

// An edge that lingers near zero longer than 0.3 ms before reaching the hysteresis level is no transition.
// Played at quarter speed so a half bit (1 ms) has room for such an edge.
TEST(LTCDecoder, RejectsEdgesSlowerThanTheEdgeGate) {
  const auto sent = consecutive_timecodes({4, 0, 0, 0}, 20, 25);
  struct GateCase {
    double pause_s;
    bool decodes;
  };
  for (const GateCase gate : {GateCase{0.00025, true}, GateCase{0.00035, false}}) {
    SCOPED_TRACE(gate.pause_s);
    SignalOptions options;
    options.speed = 0.25;
    options.edge_pause_s = gate.pause_s;
    const Signal signal = render(frames_for(sent), options);
    LTCDecoder decoder(48000.0);
    const auto decoded = decode_in_blocks(decoder, signal.samples, 512);
    EXPECT_EQ(!decoded.empty(), gate.decodes);
  }
}

TEST(LTCDecoder, ANonFiniteSampleDoesNotBlindTheDecoder) {
  const auto sent = consecutive_timecodes({6, 0, 0, 0}, 100, 25);
  const Signal signal = render(frames_for(sent), SignalOptions{});
  std::vector<float> samples = signal.samples;
  samples[48000] = std::numeric_limits<float>::infinity();
  samples[48001] = std::numeric_limits<float>::quiet_NaN();
  LTCDecoder decoder(48000.0);
  const auto decoded = decode_in_blocks(decoder, samples, 512);
  const MatchReport report = match_frames(decoded, sent, signal);
  EXPECT_TRUE(std::isfinite(decoder.smoothed_peak()));
  EXPECT_EQ(report.wrong, 0);
  EXPECT_LE(report.missing, 1);
  EXPECT_EQ(decoded.back().frames, sent.back().frames);
}

// Ten minutes per rate: the running positions and the learnt timing hold over a long stretch.
TEST(LTCDecoder, DecodesEveryFrameOfTenCleanMinutes) {
  for (const RateCase& rate : {RATE_CASES[0], RATE_CASES[1], RATE_CASES[3]}) {
    SCOPED_TRACE(rate.name);
    const int count = rate.frames_per_second * 600;
    const auto sent = consecutive_timecodes({23, 55, 0, 0}, count, rate.frames_per_second);
    SignalOptions options;
    options.frame_rate = rate.frame_rate;
    const Signal signal = render(frames_for(sent), options);
    LTCDecoder decoder(48000.0);
    const auto decoded = decode_in_blocks(decoder, to_int16(signal.samples), 512);
    const MatchReport report = match_frames(decoded, sent, signal);
    EXPECT_LE(report.first_index, 2);
    EXPECT_EQ(report.wrong, 0);
    EXPECT_EQ(report.missing, 0);
    EXPECT_EQ(decoded.back().hours, 0);  // through midnight
  }
}

TEST(LTCDecoder, ReversePlayProducesNoFrames) {
  const auto sent = consecutive_timecodes({6, 7, 8, 0}, 100, 25);
  const Signal signal = render(frames_for(sent), SignalOptions{});
  std::vector<float> reversed(signal.samples.rbegin(), signal.samples.rend());
  LTCDecoder decoder(48000.0);
  EXPECT_TRUE(decode_in_blocks(decoder, reversed, 512).empty());
}

// Frames are placed within the block from the running position; only the frame completed inside the
// bootstrap lies before the block, by less than a frame (1920 samples at 25 fps).
TEST(LTCDecoder, InsideTheCallbackThePositionIsTheStartOfTheBlock) {
  const Signal signal = render(frames_for(consecutive_timecodes({0, 0, 1, 0}, 30, 25)), SignalOptions{});
  LTCDecoder decoder(48000.0);
  int frames = 0;
  std::int64_t block_start = 0;
  decoder.on_frame = [&](const LTCFrame& frame) {
    const std::int64_t offset = frame.sample_index - decoder.sample_position();
    EXPECT_EQ(decoder.sample_position(), block_start);
    EXPECT_GT(offset, frames == 0 ? -1920 : -1);
    EXPECT_LT(offset, 512);
    ++frames;
  };
  for (std::size_t start = 0; start + 512 <= signal.samples.size(); start += 512) {
    block_start = static_cast<std::int64_t>(start);
    decoder.process(std::span<const float>(signal.samples.data() + start, 512));
  }
  EXPECT_GE(frames, 27);
}

TEST(LTCDecoder, EmptyBlockChangesNothing) {
  const Signal signal = render(frames_for(consecutive_timecodes({0, 0, 1, 0}, 10, 25)), SignalOptions{});
  LTCDecoder decoder(48000.0);
  decode_in_blocks(decoder, signal.samples, 512);
  const std::int64_t position = decoder.sample_position();
  const double peak = decoder.smoothed_peak();
  const auto half_bit = decoder.half_bit_samples();
  decoder.process(std::span<const float>());
  decoder.process(std::span<const std::int16_t>());
  EXPECT_EQ(decoder.sample_position(), position);
  EXPECT_EQ(decoder.smoothed_peak(), peak);
  EXPECT_EQ(decoder.half_bit_samples(), half_bit);
}

TEST(LTCDecoder, NewSampleRateRestartsTheBootstrapAndTheSameRateDoesNot) {
  const auto sent = consecutive_timecodes({8, 0, 0, 0}, 20, 25);
  const Signal at_48k = render(frames_for(sent), SignalOptions{});
  LTCDecoder decoder(48000.0);
  decode_in_blocks(decoder, at_48k.samples, 512);
  ASSERT_TRUE(decoder.half_bit_samples().has_value());
  decoder.set_sample_rate(48000.0);
  EXPECT_TRUE(decoder.half_bit_samples().has_value());
  decoder.set_sample_rate(44100.0);
  EXPECT_FALSE(decoder.half_bit_samples().has_value());
  EXPECT_EQ(decoder.sample_rate(), 44100.0);

  decode_in_blocks(decoder, silence(0.1, 44100.0), 512);  // the reopened stream starts quiet
  SignalOptions options;
  options.sample_rate_hz = 44100.0;
  const Signal at_44k = render(frames_for(sent), options);
  const double offset = static_cast<double>(decoder.sample_position());
  const auto decoded = decode_in_blocks(decoder, at_44k.samples, 512);
  const MatchReport report = match_frames(decoded, sent, at_44k, false, offset);
  EXPECT_GE(report.first_index, 0);
  EXPECT_LE(report.first_index, 2);
  EXPECT_EQ(report.wrong, 0);
  EXPECT_EQ(report.missing, 0);
  EXPECT_NEAR(decoder.half_bit_samples().value(), 44100.0 / 2000.0 / 2.0, 0.5);
}

TEST(LTCDecoder, RefusesANonPositiveSampleRate) {
  EXPECT_THROW(LTCDecoder(0.0), std::invalid_argument);
  LTCDecoder decoder(48000.0);
  EXPECT_THROW(decoder.set_sample_rate(-1.0), std::invalid_argument);
  EXPECT_EQ(decoder.sample_rate(), 48000.0);
}

TEST(BootstrapEstimate, MeansTheShortClusterBelowTheLargestGap) {
  struct Case {
    std::vector<double> sorted;
    double expected;
  };
  const std::vector<Case> cases = {
      {{}, 1.0},
      {{7.0}, 7.0},
      {{12.0, 12.0, 12.0}, 12.0},
      {{11.0, 12.0, 13.0, 24.0, 24.5}, 12.0},
      {{24.0, 24.0, 24.0, 24.0}, 24.0},             // all zeros: the whole bit, nothing shorter known
      {{3.0, 11.5, 12.0, 12.5, 24.0}, 9.75},        // a wild short interval only shifts the mean
      {{10.0, 12.0, 14.0, 16.0}, 10.0},             // equal gaps: the first one counts
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(bootstrap_half_bit_estimate(c.sorted), c.expected);
  }
}

}  // namespace
}  // namespace gigrail::ltc::test
