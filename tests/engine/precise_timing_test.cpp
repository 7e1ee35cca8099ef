// How early a STOP or a jump leaves, and which beat a precise send is anchored on.
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/precise_timing.hpp"

namespace gigrail::engine {
namespace {

// Checks the arithmetic that turns measured latencies into a lead in beats, and a rough position
// into the beat it belongs to. Milliseconds become beats by ms x tempo / 60000, and leads are
// capped at one beat. Latency samples are kept in a sliding window and summed up by their median,
// while a position jump goes by its slowest sample. A missing tempo or measurement gives a fixed
// lead instead of an error.
struct StopLeadCase {
  const char* name;
  bool midi_mode;
  std::optional<double> midi_latency_ms;
  std::optional<double> osc_latency_ms;
  double offset_ms;
  std::optional<double> tempo;
  double expected_beats;
};

TEST(StopLead, FollowsTheModeTheFloorTheOffsetAndTheCap) {
  // Worked through at 120 bpm: 60 ms is raised to the 96 ms floor and gives 0.192 beats, and an
  // offset of 24 ms on top makes 120 ms, or 0.24. In MIDI mode 4 ms gives 0.008, with neither the
  // floor nor the 50 ms offset applied. Without data OSC falls back to 0.5 beats and MIDI to none.
  const StopLeadCase cases[] = {
      {"OSC latency under the floor counts as 96 ms", false, std::nullopt, 60.0, 0.0, 120.0, 0.192},
      {"OSC floor at a fast tempo", false, std::nullopt, 60.0, 0.0, 220.0, 0.352},
      {"OSC latency above the floor as measured", false, std::nullopt, 150.0, 0.0, 120.0, 0.3},
      {"OSC offset added after the floor", false, std::nullopt, 60.0, 24.0, 120.0, 0.24},
      {"OSC offset below zero never leads negative", false, std::nullopt, 60.0, -200.0, 120.0, 0.0},
      {"OSC never measured: the fixed default", false, std::nullopt, std::nullopt, 0.0, 120.0, 0.5},
      {"OSC without a tempo: the fixed default", false, std::nullopt, 60.0, 0.0, std::nullopt, 0.5},
      {"OSC with a zero tempo: the fixed default", false, std::nullopt, 60.0, 0.0, 0.0, 0.5},
      {"MIDI median as is, no floor", true, 4.0, 300.0, 50.0, 120.0, 0.008},
      {"MIDI never measured: no lead", true, std::nullopt, 300.0, 0.0, 120.0, 0.0},
      {"MIDI without a tempo: no lead", true, 4.0, std::nullopt, 0.0, std::nullopt, 0.0},
      {"capped at one beat (800 ms at 100 bpm)", false, std::nullopt, 800.0, 0.0, 100.0, 1.0},
      {"MIDI capped too", true, 900.0, std::nullopt, 0.0, 100.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(stop_lead_beats(c.midi_mode, c.midi_latency_ms, c.osc_latency_ms, c.offset_ms, c.tempo),
                c.expected_beats, 1e-9);
  }
}

TEST(PositionJumpLead, TakesTheSlowestSampleCappedAtOneBeat) {
  EXPECT_DOUBLE_EQ(position_jump_lead_beats(std::nullopt, {10.0}), 0.0);
  EXPECT_DOUBLE_EQ(position_jump_lead_beats(120.0, {}), 0.0);
  // The slowest sample, 12 ms, gives 12 x 120 / 60000 = 0.024 beats; the order of the samples does
  // not matter.
  EXPECT_NEAR(position_jump_lead_beats(120.0, {3.0, 12.0, 5.0}), 0.024, 1e-12);
  EXPECT_DOUBLE_EQ(position_jump_lead_beats(100.0, {900.0}), 1.0);
}

// 31.5 and 32.5 both give 32, and 0.5 gives 0. Rounding halves away from zero, as std::round does,
// would fail these cases.
TEST(AnchorBeat, NearestWholeBeatWithHalvesToEven) {
  const std::pair<double, double> cases[] = {
      {31.6, 32.0}, {32.4, 32.0}, {31.5, 32.0}, {32.5, 32.0}, {33.5, 34.0}, {0.5, 0.0}, {-0.4, 0.0}, {7.49, 7.0},
  };
  for (const auto& [estimate, anchored] : cases) EXPECT_EQ(anchor_beat(estimate), anchored) << estimate;
  // A coarse estimate 0.4 beats off still finds the beat that just started; 0.6 off finds its neighbour.
  EXPECT_EQ(anchor_beat(40.0 + 0.4), 40.0);
  EXPECT_EQ(anchor_beat(40.0 - 0.4), 40.0);
  EXPECT_EQ(anchor_beat(40.0 + 0.6), 41.0);
}

TEST(LatencyWindow, KeepsTheLastTwentyAndTakesTheirMedian) {
  EXPECT_DOUBLE_EQ(latency_median({5.0}), 5.0);
  EXPECT_DOUBLE_EQ(latency_median({9.0, 1.0, 5.0}), 5.0);
  // With an even number of samples the two middle ones are averaged: 3 and 5 give 4.
  EXPECT_DOUBLE_EQ(latency_median({9.0, 1.0, 5.0, 3.0}), 4.0);
  std::vector<double> window;
  // Pushing 1 to 25 with a limit of 20 drops the five oldest and leaves 6 to 25, whose middle
  // values 15 and 16 give 15.5.
  for (int i = 1; i <= 25; ++i) push_latency_sample(window, i, 20);
  ASSERT_EQ(window.size(), 20u);
  EXPECT_DOUBLE_EQ(window.front(), 6.0);
  EXPECT_DOUBLE_EQ(latency_median(window), 15.5);
}

}  // namespace
}  // namespace gigrail::engine
