/*
 * Follows the playing position through a list of songs without any connection to Live. A test
 * installs a model, may set the active song by hand, then feeds positions to update, which returns
 * a song when the active one changes. The remaining tests cover lookups on the same state: next
 * song, search by name and duration. Installing a new model clears the active song and makes
 * records of the old one strangers to the tracker.
 */
#include "show/song_position_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_models.hpp"

namespace gigrail::show {
namespace {

using testing::make_model;

// Turns a null marker into an empty optional, so that "no song" can be compared and printed like a
// name.
std::optional<std::string> name_of(const MarkerPtr& marker) {
  return marker ? std::optional<std::string>(marker->name) : std::nullopt;
}

// Both outcomes are needed: update may report nothing either because the song is unchanged or
// because the active song was cleared.
struct UpdateStep {
  std::optional<std::string> set_current;  // made active first, as the engine's own moves do
  double t;
  std::optional<std::string> reported;
  std::optional<std::string> current_after;
};

struct UpdateCase {
  std::string label;
  std::vector<Marker> cue_points;
  std::vector<UpdateStep> steps;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.label; }

class ActiveSong : public ::testing::TestWithParam<UpdateCase> {};

// One tracker serves all steps of a case, so a step that sets no song starts from what the
// previous one left active.
TEST_P(ActiveSong, FollowsThePosition) {
  SongPositionTracker tracker;
  tracker.replace_model(make_model(GetParam().cue_points));
  int index = 0;
  for (const UpdateStep& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (step.set_current) {
      auto marker = tracker.find_marker_by_name(*step.set_current);
      ASSERT_TRUE(marker);
      tracker.set_current_marker(marker);
    }
    EXPECT_EQ(name_of(tracker.update(step.t)), step.reported);
    EXPECT_EQ(name_of(tracker.current_marker()), step.current_after);
  }
}

const std::vector<Marker> TWO_SONGS = {{"A", 0}, {"B", 32}};

// The guard ignores a step back of at most one beat from the start of the active song. With B at
// 32, 31.0 keeps B and 30.99 gives A. It measures from the active song and not from the one found:
// with C at 33, 32.5 falls in B but is 0.5 back and keeps C, while 31.9 is 1.1 back and gives A. A
// position before the first song clears the active song and returns nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveSong,
    ::testing::Values(
        UpdateCase{"first_reading_reports_the_song", TWO_SONGS, {{std::nullopt, 5, "A", "A"}}},
        UpdateCase{"same_song_reports_nothing", TWO_SONGS, {{"A", 5, std::nullopt, "A"}}},
        UpdateCase{"exactly_on_a_cue_point_is_that_song", TWO_SONGS, {{"A", 32, "B", "B"}}},
        UpdateCase{"guard_keeps_song_just_moved_to", TWO_SONGS, {{"B", 31.9, std::nullopt, "B"}}},
        UpdateCase{"guard_holds_at_exactly_one_beat", TWO_SONGS, {{"B", 31.0, std::nullopt, "B"}}},
        UpdateCase{"move_back_beyond_one_beat_passes", TWO_SONGS,
                   {{"B", 30.99, "A", "A"}, {"B", 30, "A", "A"}}},
        UpdateCase{"guard_spans_several_songs_back", {{"A", 0}, {"B", 32}, {"C", 33}},
                   {{"C", 32.5, std::nullopt, "C"}, {std::nullopt, 31.9, "A", "A"}}},
        UpdateCase{"before_first_song_clears_silently_then_reports_again", TWO_SONGS,
                   {{"B", -1, std::nullopt, std::nullopt}, {std::nullopt, 5, "A", "A"}}},
        UpdateCase{"after_end_marker_last_song_stays", {{"A", 0}, {"B", 32}, {"END_LIVE", 64}},
                   {{"A", 100, "B", "B"}, {std::nullopt, 200, std::nullopt, "B"}}},
        UpdateCase{"later_of_two_songs_at_one_position_wins", {{"X", 16}, {"Y", 16}},
                   {{std::nullopt, 16, "Y", "Y"}}},
        UpdateCase{"no_songs_reports_nothing", {{"END_LIVE", 64}}, {{std::nullopt, 5, std::nullopt, std::nullopt}}}),
    [](const auto& info) { return info.param.label; });

TEST(ActiveSong, RecordsKeptAcrossARefreshAreNotFoundInTheNewList) {
  SongPositionTracker tracker;
  tracker.replace_model(make_model(TWO_SONGS));
  MarkerPtr old_b = tracker.find_marker_by_name("B");
  tracker.set_current_marker(old_b);

  tracker.replace_model(make_model(TWO_SONGS));  // same content, new records
  EXPECT_FALSE(tracker.current_marker());
  MarkerList markers = tracker.markers();
  EXPECT_EQ(std::find(markers.begin(), markers.end(), old_b), markers.end());
  EXPECT_NE(tracker.find_marker_by_name("B"), old_b);
  // The fallback end does not help here, since the record itself must be in the current list
  // before a duration is worked out.
  EXPECT_FALSE(tracker.get_marker_duration_beats(old_b, 100.0));

  // A stale active record has no successor, and the anti-regression guard does not shield it.
  tracker.set_current_marker(old_b);
  EXPECT_FALSE(tracker.get_next_marker());
  // 31.9 is 0.1 before B, so a current record of B would have been kept. The old one is not in the
  // list, and the position decides.
  EXPECT_EQ(name_of(tracker.update(31.9)), "A");
}

// With no active song there is no next song, yet the variant with the end still returns the end
// marker. It returns null when the last song is active and the show has no END_LIVE.
TEST(NextSong, FollowsPositionOrderThenTheEndMarker) {
  SongPositionTracker tracker;
  tracker.replace_model(make_model({{"A", 0}, {"B", 32}, {"END_LIVE", 64}}));
  EXPECT_FALSE(tracker.get_next_marker());
  EXPECT_EQ(tracker.get_next_marker_or_end(), tracker.end_marker());

  tracker.set_current_marker(tracker.find_marker_by_name("A"));
  EXPECT_EQ(name_of(tracker.get_next_marker()), "B");
  EXPECT_EQ(name_of(tracker.get_next_marker_or_end()), "B");

  tracker.set_current_marker(tracker.find_marker_by_name("B"));
  EXPECT_FALSE(tracker.get_next_marker());
  EXPECT_EQ(tracker.get_next_marker_or_end(), tracker.end_marker());

  tracker.replace_model(make_model({{"A", 0}, {"B", 32}}));
  tracker.set_current_marker(tracker.find_marker_by_name("B"));
  EXPECT_FALSE(tracker.get_next_marker_or_end());
}

// Of two songs with one name the earlier is returned, so the second Twin cannot be reached by
// name. The comparison is case-sensitive, and the end marker is kept out of the search.
TEST(FindMarker, FirstSongByExactNameNeverTheEndMarker) {
  SongPositionTracker tracker;
  tracker.replace_model(make_model({{"Twin", 0}, {"Twin", 32}, {"END_LIVE", 64}}));
  EXPECT_DOUBLE_EQ(tracker.find_marker_by_name("Twin")->position_beats, 0);
  EXPECT_FALSE(tracker.find_marker_by_name("twin"));
  EXPECT_FALSE(tracker.find_marker_by_name("END_LIVE"));
}

struct DurationCase {
  std::string label;
  std::size_t song_index;
  std::optional<double> fallback_end;
  std::optional<double> expected;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.label; }

class SongDuration : public ::testing::TestWithParam<DurationCase> {};

// The duration runs to the first song that starts strictly later: B skips its twin at 32 and gets
// 100 - 32 = 68. The last song uses the fallback end instead, so C gets 150 - 100 = 50. A fallback
// of 90 would give -10 and is raised to 0, and without a fallback the duration is unknown.
TEST_P(SongDuration, ReachesTheNearestLaterSong) {
  SongPositionTracker tracker;
  tracker.replace_model(make_model({{"A", 0}, {"B", 32}, {"B twin", 32}, {"C", 100}}));
  const DurationCase& c = GetParam();
  EXPECT_EQ(tracker.get_marker_duration_beats(tracker.markers().at(c.song_index), c.fallback_end), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SongDuration,
                         ::testing::Values(DurationCase{"to_next_song", 0, std::nullopt, 32.0},
                                           DurationCase{"skips_a_song_at_the_same_position", 1, std::nullopt, 68.0},
                                           DurationCase{"last_song_uses_fallback_end", 3, 150.0, 50.0},
                                           DurationCase{"last_song_never_negative", 3, 90.0, 0.0},
                                           DurationCase{"last_song_without_fallback_unknown", 3, std::nullopt,
                                                        std::nullopt}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace gigrail::show
