/*
 * Drives LTCPositionSource with hand-made frames and a manual clock, then once with decoded audio.
 * The source compares how far the timecode moved with how far the clock moved, so a test sets
 * both: play advances them together, while send leaves the clock alone to create gaps and jumps. A
 * frame that does not fit the followed timeline is held as a candidate and shown only once a
 * second frame confirms it. Calibration ties a followed time to a beat position, and estimates run
 * on from there at the tempo, across midnight too.
 */
#include "ltc/ltc_position_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ltc/ltc_decoder.hpp"
#include "ltc_decode_helpers.hpp"
#include "ltc_signal_generator.hpp"
#include "manual_clock.hpp"

namespace gigrail::ltc::test {
namespace {

constexpr double FRAME_PERIOD_S = 1.0 / 25.0;

// The frame a 25 fps timecode shows at `seconds` of its day.
LTCFrame frame_at(double seconds) {
  // The inner fmod keeps the sign of its input, so a day is added and the result reduced again: -1
  // becomes 86399, and 86401 becomes 1.
  const double day_seconds = std::fmod(std::fmod(seconds, 86400.0) + 86400.0, 86400.0);
  // Rounding, not truncation, because a time such as 3723.04 s times 25 may land just under 93076
  // and would then give the frame before. The modulo is needed after it as well: 86399.99 s rounds
  // up to 2160000 frames, which must become 0.
  const auto whole_frames = static_cast<long>(std::llround(day_seconds * 25.0)) % (86400L * 25);
  LTCFrame frame;
  frame.frames = static_cast<int>(whole_frames % 25);
  frame.seconds = static_cast<int>(whole_frames / 25 % 60);
  frame.minutes = static_cast<int>(whole_frames / 25 / 60 % 60);
  frame.hours = static_cast<int>(whole_frames / 25 / 3600);
  return frame;
}

class PositionSourceTest : public ::testing::Test {
 protected:
  // `count` frames from `ltc_seconds`, one every 40 ms of the clock.
  void play(double ltc_seconds, int count) {
    for (int i = 0; i < count; ++i) {
      // The clock moves before the frame is sent, so after play it stands at the arrival of the
      // last frame, with no time elapsed since.
      clock.now += FRAME_PERIOD_S;
      source.on_ltc_frame(frame_at(ltc_seconds + i * FRAME_PERIOD_S));
    }
  }
  void send(double ltc_seconds) { source.on_ltc_frame(frame_at(ltc_seconds)); }
  std::string shown() const { return source.last_frame_timecode_display().value_or("none"); }

  // Must stay declared before source: members are initialised in declaration order, and source
  // takes its time function from this clock.
  ManualClock clock;
  LTCPositionSource source{clock.function()};
};

TEST_F(PositionSourceTest, FollowsTheFirstSignalAtItsSecondConsistentFrame) {
  EXPECT_FALSE(source.has_ever_received_signal());
  EXPECT_EQ(source.last_frame_timecode_display(), std::nullopt);
  EXPECT_EQ(source.ltc_seconds_now(), std::nullopt);
  send(3723.0);
  EXPECT_EQ(shown(), "none");
  clock.now += FRAME_PERIOD_S;
  send(3723.0 + FRAME_PERIOD_S);
  EXPECT_EQ(shown(), "01:02:03:01");
  clock.now += FRAME_PERIOD_S;
  send(3723.0 + 2 * FRAME_PERIOD_S);
  EXPECT_EQ(shown(), "01:02:03:02");
  clock.now += 0.5;
  // The last frame, 3723.08, plus the half second the clock has run since.
  EXPECT_NEAR(source.ltc_seconds_now().value(), 3723.58, 1e-9);
  EXPECT_TRUE(source.has_ever_received_signal());
}

TEST_F(PositionSourceTest, AFalseFirstFrameFromALockOutOfNoiseIsNeverFollowed) {
  send(3720.0);  // well-formed but wrong: the true timeline starts at 3723.04
  for (int i = 1; i <= 3; ++i) {
    clock.now += FRAME_PERIOD_S;
    // The first pass sends 3723.04, which is 3.04 s on from the held frame after only 0.04 s of
    // clock, so it cannot confirm that frame. The second pass, 3723.08, confirms 3723.04.
    send(3723.0 + i * FRAME_PERIOD_S);
    EXPECT_NE(shown(), "01:02:00:00");
  }
  EXPECT_EQ(shown(), "01:02:03:03");
}

TEST_F(PositionSourceTest, FollowsAJumpOnlyAtItsSecondConsistentFrame) {
  play(100.0, 10);
  EXPECT_EQ(shown(), "00:01:40:09");

  // One valid-looking frame 10 s ahead, then the old timeline goes on: never followed.
  clock.now += FRAME_PERIOD_S;
  // The timeline would be at 100.40 here, so this frame is exactly 10 s off.
  send(110.4);
  EXPECT_EQ(shown(), "00:01:40:09");
  for (int i = 11; i < 20; ++i) {
    clock.now += FRAME_PERIOD_S;
    // Resumes at 100.44, two periods after the last followed frame, 100.36. The glitch in between
    // must not have disturbed that reference, so the display follows at once.
    send(100.0 + i * FRAME_PERIOD_S);
    // The text is HH:MM:SS:FF, so the frame number starts at index 9.
    EXPECT_EQ(frame_at(100.0 + i * FRAME_PERIOD_S).frames, std::stoi(shown().substr(9)));
  }

  // A real locate: held at its first frame, followed at the second.
  clock.now += FRAME_PERIOD_S;
  send(500.0);
  EXPECT_EQ(shown(), "00:01:40:19");
  clock.now += FRAME_PERIOD_S;
  send(500.0 + FRAME_PERIOD_S);
  EXPECT_EQ(shown(), "00:08:20:01");
  clock.now += FRAME_PERIOD_S;
  send(500.0 + 2 * FRAME_PERIOD_S);
  EXPECT_EQ(shown(), "00:08:20:02");
}

TEST_F(PositionSourceTest, AfterAPauseTheFirstFrameIsHeldEvenAtTheSamePosition) {
  play(200.0, 5);
  clock.now += 30.0;
  // Repeats the last timecode after 30 s of clock. The position is unchanged but the time is not,
  // so the frame is held and does not count as a recent signal.
  send(200.0 + 4 * FRAME_PERIOD_S);
  EXPECT_FALSE(source.has_recent_signal());
  clock.now += FRAME_PERIOD_S;
  send(200.0 + 5 * FRAME_PERIOD_S);
  EXPECT_TRUE(source.has_recent_signal());
  EXPECT_EQ(shown(), "00:03:20:05");
}

TEST_F(PositionSourceTest, StaysContinuousAcrossMidnight) {
  play(86400.0 - 2.0, 25);  // 23:59:58:00 to 23:59:58:24
  source.calibrate(100.0, 120.0);
  for (int i = 0; i < 50; ++i) {  // 23:59:59:00 to 00:00:00:24
    clock.now += FRAME_PERIOD_S;
    // The argument passes 86400 halfway through the loop, and frame_at folds it back to the start
    // of the day.
    send(86400.0 - 1.0 + i * FRAME_PERIOD_S);
  }
  EXPECT_EQ(shown(), "00:00:00:24");
  // Calibrated at 23:59:58.96, now 00:00:00.96: two seconds at 120 bpm.
  EXPECT_NEAR(source.estimate_position_beats().value(), 104.0, 1e-6);
}

TEST_F(PositionSourceTest, CalibratesOnlyFromAFreshFrameAndAtThisInstant) {
  send(1000.0);
  clock.now += 0.15;
  source.calibrate(10.0, 120.0);
  EXPECT_FALSE(source.is_calibrated());
  EXPECT_EQ(source.calibration_state(), std::nullopt);

  // The timecode moved 0.16 s while the clock moved 0.15 s. That 10 ms difference is still
  // accepted as consistent, as the calibration at 1000.16 + 0.05 shows.
  send(1000.16);
  clock.now += 0.05;
  source.calibrate(10.0, 120.0);
  ASSERT_TRUE(source.is_calibrated());
  const LTCCalibration calibration = source.calibration_state().value();
  EXPECT_NEAR(calibration.ltc_seconds, 1000.21, 1e-6);  // epoch-sized clock values
  EXPECT_EQ(calibration.position_beats, 10.0);
  EXPECT_EQ(calibration.tempo_bpm, 120.0);

  // A missing, zero, negative or NaN tempo must leave the earlier calibration whole, position
  // included. NaN is listed because it compares false with everything, so a test for tempo <= 0
  // alone would let it through.
  for (const std::optional<double> tempo : {std::optional<double>(), std::optional<double>(0.0),
                                            std::optional<double>(-90.0), std::optional<double>(NAN)}) {
    source.calibrate(50.0, tempo);
    EXPECT_EQ(source.calibration_state(), calibration);
  }
}

TEST_F(PositionSourceTest, CalibrateWithoutAnyFrameDoesNothing) {
  source.calibrate(10.0, 120.0);
  EXPECT_FALSE(source.is_calibrated());
  EXPECT_EQ(source.estimate_position_beats(), std::nullopt);
}

TEST_F(PositionSourceTest, EstimatesFromTheLastFrameAndTheCalibration) {
  play(50.0, 3);
  EXPECT_EQ(source.estimate_position_beats(), std::nullopt);
  source.calibrate(100.0, 120.0);
  // Carries on from 50.08 to 52.08: two seconds at 120 bpm are 4 beats on top of 100.
  play(50.0 + 3 * FRAME_PERIOD_S, 50);
  EXPECT_NEAR(source.estimate_position_beats().value(), 104.0, 1e-6);
  // Without frames the estimate runs on from the last one.
  EXPECT_NEAR(source.estimate_position_beats(clock.now + 1.0).value(), 106.0, 1e-6);
}

TEST_F(PositionSourceTest, RecentSignalMeansAnAcceptedFrameWithinTheAge) {
  EXPECT_FALSE(source.has_recent_signal());
  send(10.0 - FRAME_PERIOD_S);
  clock.now += FRAME_PERIOD_S;
  send(10.0);
  // This pair puts the default age limit between 1.4 s and 1.6 s; the next pair passes its own
  // limit of 0.5 s.
  EXPECT_TRUE(source.has_recent_signal(clock.now + 1.4));
  EXPECT_FALSE(source.has_recent_signal(clock.now + 1.6));
  EXPECT_TRUE(source.has_recent_signal(clock.now + 0.4, 0.5));
  EXPECT_FALSE(source.has_recent_signal(clock.now + 0.6, 0.5));
  // Frames that are only held as jump candidates do not refresh the signal.
  clock.now += 1.0;
  send(5000.0);
  clock.now += 0.6;
  // The last accepted frame is now 1.6 s old and the held one only 0.6 s, so a true result would
  // mean the held frame had been counted.
  EXPECT_FALSE(source.has_recent_signal());
  EXPECT_TRUE(source.has_ever_received_signal());
}

TEST_F(PositionSourceTest, IgnoresInvalidFrames) {
  LTCFrame invalid = frame_at(10.0);
  invalid.valid = false;
  source.on_ltc_frame(invalid);
  EXPECT_FALSE(source.has_ever_received_signal());
}

TEST(WrapDay, ReducesDifferencesIntoHalfADayEitherSide) {
  struct Case {
    double difference;
    double expected;
  };
  // The range includes its lower end only, so half a day either way gives -43200. The last case is
  // so small that adding 86400 to it rounds to exactly 86400, which could leave a result one day
  // off.
  for (const Case c : {Case{0.0, 0.0}, Case{1.5, 1.5}, Case{-1.5, -1.5}, Case{43200.0, -43200.0},
                       Case{-43200.0, -43200.0}, Case{43199.5, 43199.5}, Case{86399.0, -1.0},
                       Case{-86399.96, 0.04}, Case{86400.0 * 3 + 2.0, 2.0}, Case{-1e-13, -1e-13}}) {
    const double wrapped = wrap_day(c.difference);
    EXPECT_NEAR(wrapped, c.expected, 1e-6) << c.difference;
    EXPECT_GE(wrapped, -43200.0);
    EXPECT_LT(wrapped, 43200.0);
  }
}

TEST(ExtrapolateBeats, AdvancesAtTheTempoAcrossMidnight) {
  // 90 bpm is 1.5 beats per second, so 4 s after the calibration is 32 + 6 = 38. 86403 and 3.0
  // name the same instant, the second being reached through the wrapped difference.
  const LTCCalibration calibration{86399.0, 32.0, 90.0};
  EXPECT_DOUBLE_EQ(LTCPositionSource::extrapolate_beats(calibration, 86399.0), 32.0);
  EXPECT_DOUBLE_EQ(LTCPositionSource::extrapolate_beats(calibration, 86403.0), 38.0);
  EXPECT_DOUBLE_EQ(LTCPositionSource::extrapolate_beats(calibration, 3.0), 38.0);
  EXPECT_DOUBLE_EQ(LTCPositionSource::extrapolate_beats(calibration, 86395.0), 26.0);
}

// The whole chain on generated audio: the decoder's frames time the clock through their sample index. A
// frame corrupted into a valid time 10 s ahead is never followed; a real locate is followed at its second
// frame.
TEST(PositionSourceFromAudio, IgnoresAGlitchFrameAndFollowsARealLocate) {
  auto sent = consecutive_timecodes({1, 0, 0, 0}, 100, 25);
  const auto located = consecutive_timecodes({2, 0, 0, 0}, 50, 25);
  sent.insert(sent.end(), located.begin(), located.end());
  auto frames = frames_for(sent);
  // Replaces 01:00:02:00.
  frames[50] = frame_bits(fields_of({1, 0, 12, 0}));
  const Signal signal = render(frames, SignalOptions{});

  ManualClock clock;
  const double start = clock.now;
  LTCPositionSource source(clock.function());
  std::vector<std::string> shown;
  LTCDecoder decoder(48000.0);
  std::vector<LTCFrame> decoded;
  decoder.on_frame = [&](const LTCFrame& frame) {
    // Time comes from the frame's place in the audio, so neither the 512-sample blocks nor the
    // speed of the test affects the intervals the source sees.
    clock.now = start + static_cast<double>(frame.sample_index) / 48000.0;
    source.on_ltc_frame(frame);
    decoded.push_back(frame);
    // Read after the source has taken the frame, so shown[i] is the display just after decoded[i].
    shown.push_back(source.last_frame_timecode_display().value_or("none"));
  };
  for (std::size_t i = 0; i < signal.samples.size(); i += 512) {
    decoder.process(std::span<const float>(signal.samples.data() + i, std::min<std::size_t>(512, signal.samples.size() - i)));
  }
  // 150 frames are sent, so up to five may go undecoded.
  ASSERT_GE(decoded.size(), 145u);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const LTCFrame& frame = decoded[i];
    EXPECT_NE(shown[i], "01:00:12:00");
    if (frame.hours == 2 && frame.frames == 0 && frame.seconds == 0) {
      // The first frame after the locate is held, so the display still shows the last of the 100
      // frames before it.
      EXPECT_EQ(shown[i], "01:00:03:24");
    }
    if (frame.hours == 2 && (frame.frames > 0 || frame.seconds > 0)) {
      EXPECT_EQ(shown[i].substr(0, 2), "02");
    }
  }
  EXPECT_EQ(shown.back(), "02:00:01:24");
}

}  // namespace
}  // namespace gigrail::ltc::test
