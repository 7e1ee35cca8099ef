// The engine's pure decisions: plausibility, the two reading streaks, the poll interval, the tempo to count
// with, the loop that holds the automatic stop, and the number formats of its journal lines.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/auto_stop_rules.hpp"
#include "engine/engine_constants.hpp"
#include "engine/live_view_tempo.hpp"
#include "engine/log_format.hpp"
#include "engine/poll_interval.hpp"
#include "engine/position_checks.hpp"
#include "engine/reading_cadence.hpp"

namespace gigrail::engine {
namespace {

// A position passes when its distance from the reference is at most the tolerance plus twice the
// beats that the tempo would have covered since then. The default tolerance is 20 beats. After 2 s
// at 120 bpm the limit is 20 + 2 x 4 = 28, so 128.0 and 72.0 pass around 100 and 128.1 does not.
TEST(Plausibility, ToleranceGrowsWithTheDriftExpectedSinceTheReference) {
  // Position in beats, then the time in seconds at which it was held.
  const TrustedPosition reference{100.0, 10.0};
  const struct {
    const char* name;
    double t;
    double now;
    std::optional<double> tempo;
    bool expected;
  } cases[] = {
      {"at the reference", 100.0, 10.0, std::nullopt, true},
      {"exactly the tolerance ahead", 120.0, 10.0, std::nullopt, true},
      {"just past the tolerance", 120.01, 10.0, std::nullopt, false},
      {"the tolerance behind", 80.0, 10.0, 120.0, true},
      {"past the tolerance behind", 79.9, 10.0, 120.0, false},
      // 2 s at 120 bpm: 4 beats of drift, counted twice.
      {"within tolerance plus twice the drift", 128.0, 12.0, 120.0, true},
      {"beyond tolerance plus twice the drift", 128.1, 12.0, 120.0, false},
      {"no tempo: no drift allowance", 121.0, 12.0, std::nullopt, false},
      {"drift allowance applies both ways", 72.0, 12.0, 120.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_plausible_position(c.t, reference, c.now, c.tempo), c.expected);
  }
  EXPECT_TRUE(is_plausible_position(5000.0, std::nullopt, 0.0, 120.0)) << "without a reference";
  // 6 beats away would pass with the default 20; the last argument replaces it with 5.
  EXPECT_FALSE(is_plausible_position(106.0, reference, 10.0, std::nullopt, 5.0)) << "explicit tolerance";
}

TEST(ManualMoveStreak, ThreeConsistentReadingsOverAtLeastFourTenthsConfirm) {
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> readings;  // (beats, seconds)
    bool confirmed_at_last;
  } cases[] = {
      {"three readings over 0.5 s", {{64.0, 1.0}, {64.1, 1.25}, {64.2, 1.5}}, true},
      {"three readings too quick", {{64.0, 1.0}, {64.0, 1.1}, {64.0, 1.3}}, false},
      {"quick readings then a fourth after 0.4 s", {{64.0, 1.0}, {64.0, 1.1}, {64.0, 1.3}, {64.0, 1.45}}, true},
      {"two readings only", {{64.0, 1.0}, {64.0, 1.6}}, false},
      {"a jump of more than 0.25 beat restarts", {{64.0, 1.0}, {64.2, 1.2}, {64.5, 1.5}}, false},
      {"restarted streak confirms on its own", {{10.0, 0.0}, {64.0, 1.0}, {64.0, 1.25}, {64.0, 1.5}}, true},
      {"0.25 beat from the previous reading still extends", {{64.0, 1.0}, {64.25, 1.25}, {64.5, 1.5}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualMoveStreak streak;
    bool confirmed = false;
    // Only the answer to the last reading is kept, so a case says nothing about earlier ones.
    for (const auto& [beats, at] : c.readings) confirmed = streak.observe(beats, at);
    EXPECT_EQ(confirmed, c.confirmed_at_last);
  }
  ManualMoveStreak streak;
  streak.observe(64.0, 1.0);
  streak.observe(64.0, 1.2);
  streak.reset();
  // Without the reset this would be the third reading over 0.5 s and would confirm; with it, the
  // streak holds just this one.
  EXPECT_FALSE(streak.observe(64.0, 1.5)) << "a reset forgets the readings";
  EXPECT_EQ(streak.count(), 1);
}

// Takes times only, not positions: the second reading is enough once 0.5 s have passed since the
// first, and more readings do not shorten that wait.
TEST(RejectedReadingStreak, TwoReadingsOverHalfASecondAreAccepted) {
  const struct {
    const char* name;
    std::vector<double> readings_at;
    bool accepted_at_last;
  } cases[] = {
      {"a single wild reading", {5.0}, false},
      {"two readings close together", {5.0, 5.1}, false},
      {"two readings 0.5 s apart", {5.0, 5.5}, true},
      {"many quick readings then 0.5 s reached", {5.0, 5.1, 5.2, 5.3, 5.5}, true},
      {"readings just short of 0.5 s", {5.0, 5.2, 5.49}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RejectedReadingStreak streak;
    bool accepted = false;
    for (double at : c.readings_at) accepted = streak.observe(at);
    EXPECT_EQ(accepted, c.accepted_at_last);
  }
  RejectedReadingStreak streak;
  streak.observe(5.0);
  streak.reset();
  // 5.6 is 0.6 s after the first reading, so it would be accepted had the reset not dropped that
  // reading.
  EXPECT_FALSE(streak.observe(5.6)) << "a plausible reading in between starts over";
}

TEST(ReadingCadence, MedianStepBetweenReadingsLeavingOutPauses) {
  const struct {
    const char* name;
    std::vector<double> readings_at;  // a negative entry: a pass without a position
    std::optional<double> expected_s;
  } cases[] = {
      {"no reading", {}, std::nullopt},
      {"a single reading", {1.0}, std::nullopt},
      {"a steady 100 ms tick", {1.0, 1.1, 1.2, 1.3}, 0.1},
      {"one late reply does not move the median", {1.0, 1.1, 1.2, 1.45, 1.55}, 0.1},
      {"a pause longer than half a second is no step", {1.0, 1.1, 2.0, 2.1}, 0.1},
      {"a pass without a position breaks the chain", {1.0, 1.1, -1.0, 1.4, 1.5}, 0.1},
      {"only the last nine steps count (six of 0.3 s, then five of 0.1 s)",
       {0.0, 0.3, 0.6, 0.9, 1.2, 1.5, 1.8, 1.9, 2.0, 2.1, 2.2, 2.3}, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingCadence cadence;
    for (double at : c.readings_at) {
      if (at < 0.0)
        cadence.forget();
      else
        cadence.observe(at);
    }
    // Must stop the test on a mismatch, because the next line dereferences both values.
    ASSERT_EQ(cadence.interval_s().has_value(), c.expected_s.has_value());
    if (c.expected_s) EXPECT_NEAR(*cadence.interval_s(), *c.expected_s, 1e-9);
  }
}

// Both ends of the window count as tight: 0 and 1.5 beats. A negative distance, with the target
// already passed, and no distance at all give the normal pace.
TEST(PollInterval, TightOnlyWithinTheApproachWindow) {
  const struct {
    std::optional<double> distance;
    double expected;
  } cases[] = {
      {std::nullopt, PLAYBACK_POLL_INTERVAL}, {-0.01, PLAYBACK_POLL_INTERVAL}, {0.0, TIGHT_POLL_INTERVAL},
      {0.7, TIGHT_POLL_INTERVAL},             {1.5, TIGHT_POLL_INTERVAL},      {1.51, PLAYBACK_POLL_INTERVAL},
      {40.0, PLAYBACK_POLL_INTERVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distance ? std::to_string(*c.distance) : "none");
    EXPECT_EQ(poll_interval_for(c.distance), c.expected);
  }
  // The table uses the constants by name and would follow a change to them; these two lines pin
  // the values themselves.
  EXPECT_EQ(PLAYBACK_POLL_INTERVAL, 0.05);
  EXPECT_EQ(TIGHT_POLL_INTERVAL, 0.015);
}

// The live reading wins only if playing, above zero and marked with the current song. Otherwise
// the surveyed tempo is used if above zero. Failing that, the live reading serves as a last
// resort, even when stopped or marked with another song.
TEST(LiveViewTempo, LiveReadingWinsOnlyWhenPlayingAndTakenDuringThisSong) {
  const std::optional<std::string> song = "Song A";
  const std::optional<std::string> other = "Song B";
  const struct {
    const char* name;
    std::optional<double> table;
    std::optional<double> live;
    std::optional<std::string> live_marker;
    std::optional<std::string> current;
    bool playing;
    std::optional<double> expected;
  } cases[] = {
      {"playing, live reading of this song", 120.0, 96.0, song, song, true, 96.0},
      {"stopped: the surveyed tempo", 120.0, 96.0, song, song, false, 120.0},
      {"live reading from another song", 120.0, 96.0, other, song, true, 120.0},
      {"no current song", 120.0, 96.0, song, std::nullopt, true, 120.0},
      {"live reading zero", 120.0, 0.0, song, song, true, 120.0},
      {"no survey: the live reading", std::nullopt, 96.0, other, song, false, 96.0},
      {"survey zero: the live reading", 0.0, 96.0, other, song, false, 96.0},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, song, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_view_tempo(c.table, c.live, c.live_marker, c.current, c.playing), c.expected);
  }
}

// The song is held only if a loop exists, names this song and has not been released.
TEST(LoopHoldsSong, OnlyAnUnreleasedLoopOnTheCurrentSong) {
  show::ActiveLoop loop;
  loop.song_name = "Song A";
  loop.section_name = "Chorus";
  loop.mode = show::LoopMode::infinite;
  EXPECT_TRUE(loop_holds_song(loop, "Song A"));
  EXPECT_FALSE(loop_holds_song(loop, "Song B"));
  EXPECT_FALSE(loop_holds_song(std::nullopt, "Song A"));
  // The same loop with one flag changed, so the release alone explains the different answer.
  loop.release_requested = true;
  EXPECT_FALSE(loop_holds_song(loop, "Song A")) << "a released loop lets the song end";
}

TEST(LogFormat, NumbersAsTheJournalShowsThem) {
  EXPECT_EQ(fixed(63.456, 2), "63.46");
  EXPECT_EQ(fixed(8.0, 2), "8.00");
  // The sign survives rounding to zero, so a tiny negative offset shows as "-0.00".
  EXPECT_EQ(fixed(-0.001, 2), "-0.00");
  EXPECT_EQ(fixed(0.5, 3), "0.500");
  EXPECT_EQ(fixed(96.4, 0), "96");
  EXPECT_EQ(fixed(3.0, 0), "3");
  EXPECT_EQ(signed_fixed(0.125, 3), "+0.125");
  EXPECT_EQ(signed_fixed(-0.03, 3), "-0.030");
  // An OSC value is written bare: a string such as 1/4 gets no quotes.
  EXPECT_EQ(osc_value_text(live::OscValue(std::int32_t{4})), "4");
  EXPECT_EQ(osc_value_text(live::OscValue(std::string("1/4"))), "1/4");
}

}  // namespace
}  // namespace gigrail::engine
