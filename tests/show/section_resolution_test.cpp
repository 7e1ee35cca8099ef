/*
 * Checks how section clips are shared out among songs, with plain values and no connection to
 * Live. The table feeds songs, an optional end and clips to the resolver, then flattens its map
 * into a list that can be compared in order. The last tests go one level up and split raw cue
 * points into songs, end marker and sections in one call.
 */
#include "show/section_resolution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "show/cue_point_split.hpp"

namespace gigrail::show {
namespace {

struct ExpectedSection {
  std::string song;
  std::string section;
  double start;
  double end;
};

// An empty end_live means a show without an end marker. Blocks are given as name, start and
// length, while expected sections hold a start and an end.
struct ResolutionCase {
  std::string label;
  std::vector<Marker> songs;
  std::optional<double> end_live;
  std::vector<SectionTrackBlock> blocks;
  std::vector<ExpectedSection> expected;  // per song in song order, then by start
};

void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.label; }

class SectionResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(SectionResolution, AttachesBlocksToTheirSongs) {
  const ResolutionCase& c = GetParam();
  MarkerList songs;
  for (const Marker& song : c.songs) songs.push_back(std::make_shared<const Marker>(song));
  // The resolver takes a null end marker to mean that the last song has no upper bound.
  MarkerPtr end_marker = c.end_live ? std::make_shared<const Marker>(Marker{"END_LIVE", *c.end_live}) : nullptr;

  auto result = resolve_section_track_sections(songs, end_marker, c.blocks);

  // The result is keyed by song name, so walking the case's own song list gives a fixed order to
  // compare. Songs without sections have no entry and are skipped.
  std::vector<ExpectedSection> actual;
  for (const Marker& song : c.songs) {
    auto found = result.find(song.name);
    if (found == result.end()) continue;
    for (const ResolvedSection& s : found->second)
      actual.push_back({song.name, s.section_name, s.start_beats, s.end_beats});
    result.erase(found);  // a song name listed twice is reported once
  }
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(actual.size(), c.expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].song, c.expected[i].song);
    EXPECT_EQ(actual[i].section, c.expected[i].section);
    EXPECT_DOUBLE_EQ(actual[i].start, c.expected[i].start);
    EXPECT_DOUBLE_EQ(actual[i].end, c.expected[i].end);
  }
}

// A block belongs to the last song starting at or before it, and ends at the next block of that
// song or at the song's own end. With equal starts the first block gets zero length, from 0 to 0,
// and the second runs to 32. The two songs named Reprise share one map entry, yet their sections
// end at 32 and 96, each at the bound of its own song.
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionResolution,
    ::testing::Values(
        ResolutionCase{"just_before_a_cue_point_closes_the_previous_song",
                       {{"Intro", 0}, {"Song A", 32}},
                       200,
                       {{"Outro", 31.999, 1}, {"Verse", 32, 16}},
                       {{"Intro", "Outro", 31.999, 32}, {"Song A", "Verse", 32, 200}}},
        ResolutionCase{"ends_at_next_block_then_song_boundary_whatever_the_lengths",
                       {{"Song A", 0}, {"Song B", 96}},
                       200,
                       {{"Chorus", 48, 2}, {"Verse", 32, 200}},
                       {{"Song A", "Verse", 32, 48}, {"Song A", "Chorus", 48, 96}}},
        ResolutionCase{"before_first_song_and_at_or_after_end_are_dropped",
                       {{"Song A", 8}},
                       64,
                       {{"Early", 4, 4}, {"Verse", 8, 8}, {"AtEnd", 64, 8}, {"After", 70, 8}},
                       {{"Song A", "Verse", 8, 64}}},
        ResolutionCase{"last_song_without_end_marker_uses_clip_length",
                       {{"Song A", 0}, {"Song B", 96}},
                       std::nullopt,
                       {{"Verse", 96, 8}, {"Tag", 100, 4}},
                       {{"Song B", "Verse", 96, 100}, {"Song B", "Tag", 100, 104}}},
        ResolutionCase{"same_name_twice_in_a_song_both_kept",
                       {{"Song A", 0}},
                       128,
                       {{"COUPLET", 32, 16}, {"REFRAIN", 64, 16}, {"COUPLET", 96, 16}},
                       {{"Song A", "COUPLET", 32, 64}, {"Song A", "REFRAIN", 64, 96}, {"Song A", "COUPLET", 96, 128}}},
        ResolutionCase{"equal_starts_keep_clip_order",
                       {{"Song A", 0}},
                       32,
                       {{"First", 0, 4}, {"Second", 0, 4}},
                       {{"Song A", "First", 0, 0}, {"Song A", "Second", 0, 32}}},
        ResolutionCase{"cue_points_at_one_position_give_blocks_to_the_later_song",
                       {{"Twin 1", 16}, {"Twin 2", 16}},
                       64,
                       {{"Verse", 16, 8}},
                       {{"Twin 2", "Verse", 16, 64}}},
        ResolutionCase{"songs_sharing_a_name_keep_their_own_bounds",
                       {{"Reprise", 0}, {"Ballad", 32}, {"Reprise", 64}},
                       96,
                       {{"Verse", 0, 4}, {"Verse", 64, 4}},
                       {{"Reprise", "Verse", 0, 32}, {"Reprise", "Verse", 64, 96}}},
        ResolutionCase{"no_blocks_no_entries", {{"Song A", 0}}, 32, {}, {}}),
    [](const auto& info) { return info.param.label; });

// The names are matched exactly, so "end_live" at 100 stays a song. Of the two real end markers,
// at 150 and 200, the later entry is kept.
TEST(SplitCuePoints, EndLiveLeavesTheSongsAndTheLastOneWins) {
  auto model = split_cue_points({{"Intro", 0}, {"Song A", 32}, {"end_live", 100}, {"END_LIVE", 150}, {"END_LIVE", 200}},
                                {{"Verse", 32, 8}});
  ASSERT_EQ(model.markers.size(), 3u);
  EXPECT_EQ(model.markers[0]->name, "Intro");
  EXPECT_EQ(model.markers[1]->name, "Song A");
  EXPECT_EQ(model.markers[2]->name, "end_live");  // the end marker's name is case-sensitive
  ASSERT_TRUE(model.end_marker);
  EXPECT_DOUBLE_EQ(model.end_marker->position_beats, 200);
  ASSERT_EQ(model.sub_markers.count("Song A"), 1u);
  const SubMarker& verse = *model.sub_markers.at("Song A").at(0);
  EXPECT_EQ(verse.song_name, "Song A");
  EXPECT_EQ(verse.section_name, "Verse");
  EXPECT_DOUBLE_EQ(verse.position_beats, 32);
  // Verse ends at 100 because the song "end_live" starts there. Neither its clip end at 40 nor the
  // end marker at 200 applies.
  EXPECT_DOUBLE_EQ(verse.end_beats, 100);
  // A song without sections has no key at all rather than an empty list, so callers must look it
  // up before reading.
  EXPECT_EQ(model.sub_markers.count("Intro"), 0u);
}

// The clip at 0 lies before the end marker, but there is no song to attach it to, so it is dropped
// without an error.
TEST(SplitCuePoints, OnlyEndLiveGivesNoSongs) {
  auto model = split_cue_points({{"END_LIVE", 64}}, {{"Verse", 0, 8}});
  EXPECT_TRUE(model.markers.empty());
  ASSERT_TRUE(model.end_marker);
  EXPECT_TRUE(model.sub_markers.empty());
}

}  // namespace
}  // namespace gigrail::show
