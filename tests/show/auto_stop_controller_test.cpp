/*
 * Checks when the automatic stop fires for the active song and when it may fire again. The
 * threshold is the position of the next marker minus a lead in beats, and reaching it fires once
 * until the controller is rearmed. A table of scripted steps drives one tracker and one controller
 * per case, so each step depends on the state left by those before it. Separate tests cover
 * disabled songs, the distance query and the default lead.
 */
#include "show/auto_stop_controller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_models.hpp"

namespace gigrail::show {
namespace {

using testing::make_model;

// One scripted action. The loop reads t, lead and expected for a check and song for make_active;
// the other actions ignore them all.
struct CheckStep {
  enum class Action { check, reset_arming, make_active, refresh_model };
  Action action = Action::check;
  double t = 0.0;
  std::optional<double> lead;  // per-call lead
  bool expected = false;
  std::string song;  // make_active
};

// Leaving out the lead passes nullopt, which makes the controller use the lead it was built with.
CheckStep check(double t, bool expected, std::optional<double> lead = std::nullopt) {
  return {CheckStep::Action::check, t, lead, expected, {}};
}
CheckStep reset() { return {CheckStep::Action::reset_arming, 0, std::nullopt, false, {}}; }
CheckStep make_active(std::string song) { return {CheckStep::Action::make_active, 0, std::nullopt, false, song}; }
CheckStep refresh() { return {CheckStep::Action::refresh_model, 0, std::nullopt, false, {}}; }

// The cue points serve twice: they build the first model and rebuild an identical one at each
// refresh step. Without first_active the tracker starts with no active song.
struct CheckCase {
  std::string label;
  std::vector<Marker> cue_points;
  double controller_lead;
  std::optional<std::string> first_active;
  std::vector<CheckStep> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the case.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class AutoStopCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(AutoStopCheck, FiresOncePerSongSegment) {
  const CheckCase& c = GetParam();
  SongPositionTracker tracker;
  tracker.replace_model(make_model(c.cue_points));
  // The model must be loaded first, since the marker is looked up by name in it.
  if (c.first_active) tracker.set_current_marker(tracker.find_marker_by_name(*c.first_active));
  AutoStopController controller(c.controller_lead);
  int index = 0;
  for (const CheckStep& step : c.steps) {
    // Names the failing step by its zero-based index, as all checks share one source line.
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.action) {
      case CheckStep::Action::check:
        // The empty third argument supplies no enabled test, so no song is held back.
        EXPECT_EQ(controller.check(tracker, step.t, {}, step.lead), step.expected);
        break;
      case CheckStep::Action::reset_arming:
        controller.reset_arming();
        break;
      case CheckStep::Action::make_active:
        tracker.set_current_marker(tracker.find_marker_by_name(step.song));
        break;
      case CheckStep::Action::refresh_model: {
        // The name is copied before the model is replaced, because it is needed afterwards to find
        // the same song in the new one. This step needs an active song.
        auto name = tracker.current_marker()->name;
        tracker.replace_model(make_model(c.cue_points));
        tracker.set_current_marker(tracker.find_marker_by_name(name));
        break;
      }
    }
  }
}

// With a lead of 0.5, A fires from 63.5 (64 - 0.5) and B from 127.5 (128 - 0.5), END_LIVE bounding
// the last song.
const std::vector<Marker> SHOW = {{"A", 0}, {"B", 64}, {"END_LIVE", 128}};

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoStopCheck,
    ::testing::Values(
        CheckCase{"threshold_then_once_then_rearmed", SHOW, 0.5, "A",
                  {check(63.4, false), check(63.5, true), check(70, false), reset(), check(70, true)}},
        CheckCase{"no_active_song_never_fires", SHOW, 0.5, std::nullopt, {check(100, false)}},
        CheckCase{"last_song_stops_at_the_end_marker", SHOW, 1.0, "B", {check(126.9, false), check(127, true)}},
        CheckCase{"last_song_without_end_marker_never_fires", {{"A", 0}, {"B", 64}}, 1.0, "B", {check(500, false)}},
        CheckCase{"successor_nearer_than_the_lead_fires_at_first_check", {{"A", 0}, {"B", 0.5}}, 1.0, "A",
                  {check(0, true)}},
        CheckCase{"per_call_lead_overrides", SHOW, 1.0, "A",
                  {check(63.5, false, 0.0), check(64, true, 0.0)}},
        CheckCase{"change_of_song_rearms_by_name", SHOW, 0.5, "A",
                  {check(63.5, true), make_active("B"), check(127.4, false), check(127.5, true), make_active("A"),
                   check(63.6, true)}},
        CheckCase{"same_name_after_refresh_stays_triggered_until_reset", SHOW, 0.5, "A",
                  {check(63.5, true), refresh(), check(63.6, false), reset(), check(63.6, true)}}),
    [](const auto& info) { return info.param.label; });

// A refused check must not use up the song's single shot: the same position, 63.5, fires as soon
// as the song is enabled.
TEST(AutoStopCheck, DisabledSongNeitherFiresNorArms) {
  SongPositionTracker tracker;
  tracker.replace_model(make_model(SHOW));
  tracker.set_current_marker(tracker.find_marker_by_name("A"));
  AutoStopController controller(0.5);
  bool enabled = false;
  // Captures the flag by reference, so changing it below affects the next call without building a
  // new test.
  AutoStopEnabledTest is_enabled = [&](const std::string& name) { return name != "A" || enabled; };
  EXPECT_FALSE(controller.check(tracker, 63.5, is_enabled));
  EXPECT_FALSE(controller.distance_to_threshold(tracker, 60, is_enabled));
  enabled = true;
  EXPECT_TRUE(controller.check(tracker, 63.5, is_enabled));
}

// The distance is signed: 63.5 - 60 = 3.5 before the threshold and 63.5 - 65 = -1.5 past it. A
// lead of 0 moves the threshold to 64, hence 4.0.
TEST(AutoStopDistance, ThresholdMinusPositionWithoutChangingState) {
  SongPositionTracker tracker;
  tracker.replace_model(make_model(SHOW));
  AutoStopController controller(0.5);
  EXPECT_DOUBLE_EQ(controller.lead_beats(), 0.5);
  EXPECT_FALSE(controller.distance_to_threshold(tracker, 60));  // no active song

  tracker.set_current_marker(tracker.find_marker_by_name("A"));
  EXPECT_DOUBLE_EQ(*controller.distance_to_threshold(tracker, 60), 3.5);
  EXPECT_DOUBLE_EQ(*controller.distance_to_threshold(tracker, 60, {}, 0.0), 4.0);
  EXPECT_DOUBLE_EQ(*controller.distance_to_threshold(tracker, 65), -1.5);
  EXPECT_TRUE(controller.check(tracker, 63.5));  // the distance calls above did not arm or trigger it

  EXPECT_DOUBLE_EQ(*controller.distance_to_threshold(tracker, 63.5), 0.0);  // still answered once triggered

  // A single marker has neither a successor nor an end marker, so there is no threshold to measure
  // from.
  tracker.replace_model(make_model({{"A", 0}}));
  tracker.set_current_marker(tracker.find_marker_by_name("A"));
  EXPECT_FALSE(controller.distance_to_threshold(tracker, 10));  // nothing bounds the song
}

TEST(AutoStopController, DefaultLeadIsOneBeat) { EXPECT_DOUBLE_EQ(AutoStopController().lead_beats(), 1.0); }

}  // namespace
}  // namespace gigrail::show
