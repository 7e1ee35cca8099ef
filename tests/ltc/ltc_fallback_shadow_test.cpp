#include "ltc/ltc_fallback_shadow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "manual_clock.hpp"

namespace gigrail::ltc::test {
namespace {

LTCFrame frame_at(double seconds) {
  const long whole_frames = std::lround(seconds * 25.0);
  LTCFrame frame;
  frame.frames = static_cast<int>(whole_frames % 25);
  frame.seconds = static_cast<int>(whole_frames / 25 % 60);
  frame.minutes = static_cast<int>(whole_frames / 25 / 60 % 60);
  frame.hours = static_cast<int>(whole_frames / 25 / 3600 % 24);
  return frame;
}

constexpr double FRAME_S = 0.04;

// A show on a simulated clock: LTC frames every 40 ms while Live plays, a read of Live every second that
// calibrates the source and feeds the shadow as the engine does.
struct SimulatedShow {

  // Seconds of simulated time, in 40 ms steps.
  void run(double seconds) {
    const long steps = std::lround(seconds / FRAME_S);
    for (long i = 0; i < steps; ++i) {
      ++tick;
      // Whole seconds fall on exact clock values, so the measured durations add up exactly.
      clock.now = 1000.0 + static_cast<double>(tick) * FRAME_S;
      if (playing) {
        ltc_seconds += FRAME_S;
        position_beats += FRAME_S * live_tempo / 60.0;
        if (ltc_present) {
          source.on_ltc_frame(frame_at(ltc_seconds));
        }
      }
      if (tick % read_every_steps == 0) {
        read_live();
      }
    }
  }

  void read_live() {
    const double reported_position = position_readable ? position_beats : std::nan("");
    source.calibrate(reported_position, reported_tempo);
    if (const std::optional<std::string> line = shadow.observe(reported_position, reported_tempo, song)) {
      lines.push_back(*line);
    }
  }

  int ticks(int family) const {
    const auto result = shadow.summary(family);
    return result ? result->ticks : 0;
  }

  ManualClock clock{1000.0};
  LTCPositionSource source{clock.function()};
  LTCFallbackShadow shadow{source, clock.function()};
  long tick = 0;
  long read_every_steps = 25;
  double ltc_seconds = 36000.0;
  double position_beats = 0.0;
  double live_tempo = 120.0;                     // how fast Live really moves
  std::optional<double> reported_tempo = 120.0;  // the tempo the engine believes
  bool playing = true;
  bool ltc_present = true;
  bool position_readable = true;  // false: the read gives a non-finite number
  std::optional<std::string> song = "Intro";
  std::vector<std::string> lines;
};

class ShadowTest : public ::testing::Test, public SimulatedShow {};

TEST_F(ShadowTest, SteadyPlaybackGivesOneLinePerMinuteWithTheFirstMinuteClasses) {
  run(62.0);
  EXPECT_TRUE(lines.empty());
  run(1.0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[ltc] Précision du repli LTC sur 60 s de mesure (mesure seule, rien n'est commandé) -- "
            "si Ableton se taisait depuis moins de 10 s : écart médian 0.0 ms, max 0.0 ms (repli sans biais) ; "
            "si Ableton se taisait depuis 10 à 60 s : écart médian 0.0 ms, max 0.0 ms (repli sans biais).");
  EXPECT_EQ(shadow.summary(0), std::nullopt);  // the window was emptied

  run(60.0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" ; si Ableton se taisait depuis plus de 60 s : écart médian 0.0 ms"), std::string::npos)
      << lines[1];
}

// With a tempo off from Live's real speed, an anchor's error grows with its age: under 10 s, each anchor is
// measured at ages 1 to 9 s, so the median is the error at 5 s and the maximum the error at 9 s.
TEST_F(ShadowTest, ReportsMedianMaximumAndSideOfTheError) {
  struct Case {
    double reported_tempo;
    const char* first_class;
  };
  const Case cases[] = {
      {125.0, "depuis moins de 10 s : écart médian 200 ms, max 360 ms (repli en avance de 200 ms)"},
      {120.12, "depuis moins de 10 s : écart médian 5.0 ms, max 9.0 ms (repli en avance de 5.0 ms)"},
      {119.88, "depuis moins de 10 s : écart médian 5.0 ms, max 9.0 ms (repli en retard de 5.0 ms)"},
      {120.001, "depuis moins de 10 s : écart médian 0.0 ms, max 0.1 ms (repli sans biais)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported_tempo);
    ManualClock case_clock{1000.0};
    LTCPositionSource case_source(case_clock.function());
    LTCFallbackShadow case_shadow(case_source, case_clock.function());
    double beats = 0.0;
    std::vector<std::string> case_lines;
    for (int step = 1; step <= 63 * 25; ++step) {
      case_clock.now = 1000.0 + step * FRAME_S;
      beats += FRAME_S * 2.0;
      case_source.on_ltc_frame(frame_at(36000.0 + step * FRAME_S));
      if (step % 25 == 0) {
        case_source.calibrate(beats, c.reported_tempo);
        if (auto line = case_shadow.observe(beats, c.reported_tempo, std::string("Intro"))) {
          case_lines.push_back(*line);
        }
      }
    }
    ASSERT_EQ(case_lines.size(), 1u);
    EXPECT_NE(case_lines[0].find(std::string("sur 60 s de mesure (mesure seule, rien n'est commandé) -- si Ableton se taisait ") +
                                 c.first_class + " ; si Ableton se taisait depuis 10 à 60 s : écart médian "),
              std::string::npos)
        << case_lines[0];
    EXPECT_EQ(case_lines[0].back(), '.');
  }
}

TEST_F(ShadowTest, WritesNothingWhileTheTransportIsStopped) {
  playing = false;
  run(200.0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(shadow.summary(0), std::nullopt);
}

TEST_F(ShadowTest, AStopAfterTwentyFiveSecondsOfMeasureReportsAtOnce) {
  run(28.0);  // 25 s measured (from the third second on)
  playing = false;
  run(1.0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ltc] Précision du repli LTC sur 25 s de mesure", 0), 0u) << lines[0];
  run(30.0);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ShadowTest, AStopAfterFifteenSecondsKeepsTheWindow) {
  run(18.0);
  const int before = ticks(0);
  ASSERT_GE(before, LTCFallbackShadow::MIN_TICKS);
  playing = false;
  run(5.0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ticks(0), before);
  // Playback resumes; the kept 15 s count toward the next minute.
  playing = true;
  run(49.0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ltc] Précision du repli LTC sur 60 s de mesure", 0), 0u) << lines[0];
}

// Anchors older than 10 s feed the 10-60 s class: after a restart that class gets nothing for 10 s more.
TEST_F(ShadowTest, RestartsAfterAJumpASongChangeOddDataOrLostTimecode) {
  struct Case {
    const char* what;
    std::function<void(SimulatedShow&)> disturb;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"loop jump of 8 beats", [](SimulatedShow& t) { t.position_beats -= 8.0; }, true},
      {"departure of half a beat", [](SimulatedShow& t) { t.position_beats += 0.5; }, false},
      {"song change", [](SimulatedShow& t) { t.song = "Verse"; }, true},
      {"absent tempo", [](SimulatedShow& t) { t.reported_tempo.reset(); t.run(1.0); t.reported_tempo = 120.0; }, true},
      {"tempo 0", [](SimulatedShow& t) { t.reported_tempo = 0.0; t.run(1.0); t.reported_tempo = 120.0; }, true},
      {"infinite tempo",
       [](SimulatedShow& t) {
         t.reported_tempo = std::numeric_limits<double>::infinity();
         t.run(1.0);
         t.reported_tempo = 120.0;
       },
       true},
      {"non-finite position", [](SimulatedShow& t) { t.position_readable = false; t.run(1.0); t.position_readable = true; }, true},
      {"timecode lost for 2 s", [](SimulatedShow& t) { t.ltc_present = false; t.run(2.0); t.ltc_present = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedShow t;
    t.run(33.0);
    const int before = t.ticks(1);
    ASSERT_GT(before, 0);
    c.disturb(t);
    t.run(9.0);
    if (c.restarts) {
      EXPECT_EQ(t.ticks(1), before);
    } else {
      EXPECT_GT(t.ticks(1), before);
    }
    EXPECT_GT(t.ticks(0), 0);
    EXPECT_TRUE(t.lines.empty());
  }
}

TEST_F(ShadowTest, ObservesAtMostTwicePerSecond) {
  read_every_steps = 1;
  run(23.0);
  // 20 s after the settling time, an observation every 13 steps of 40 ms.
  EXPECT_GE(ticks(0), 34);
  EXPECT_LE(ticks(0), 41);
}

TEST_F(ShadowTest, AClockGoingBackwardsRestarts) {
  run(33.0);
  const int before = ticks(1);
  tick -= 100;
  run(9.0);
  EXPECT_EQ(ticks(1), before);
}

TEST(ShadowSummary, IsAbsentForAnUnknownClass) {
  ManualClock clock;
  LTCPositionSource source(clock.function());
  LTCFallbackShadow shadow(source, clock.function());
  EXPECT_EQ(shadow.summary(-1), std::nullopt);
  EXPECT_EQ(shadow.summary(3), std::nullopt);
}

TEST(MedianOf, TakesTheMiddleOrTheMeanOfTheTwoMiddleValues) {
  EXPECT_EQ(median_of({}), 0.0);
  EXPECT_EQ(median_of({3.0}), 3.0);
  EXPECT_EQ(median_of({5.0, 1.0, 3.0}), 3.0);
  EXPECT_EQ(median_of({1.0, 5.0}), 3.0);
  EXPECT_EQ(median_of({4.0, 1.0, 3.0, 2.0}), 2.5);
  EXPECT_EQ(median_of({-2.0, 7.0, -2.0, 9.0, 0.0, 1.0}), 0.5);
}

}  // namespace
}  // namespace gigrail::ltc::test
