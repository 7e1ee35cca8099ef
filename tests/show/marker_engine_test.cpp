/*
 * Runs the marker engine against a fake Live set through a real OSC client on loopback UDP. A test
 * loads a set into the responder, asks the engine to refresh, then reads back songs, sections and
 * count-ins. A full refresh reads cue points, track names and clips, while the lighter change
 * check reads cue points and reuses the clips it already has. Other tests silence or distort
 * replies to show what is switched off and what survives.
 */
#include "show/marker_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "live/osc_addresses.hpp"
#include "live/osc_client.hpp"
#include "live_responder.hpp"

namespace gigrail::show {
namespace {

using testing::cue_point_reply;
using testing::FakeSet;
using testing::FakeTrack;
using testing::LiveResponder;

// Long enough for a loopback round trip on a busy machine, short enough to keep silent-address cases quick.
constexpr double SILENT_TIMEOUT_S = 0.3;

// Compared for equality with the engine's last error, so accents, spaces and punctuation all
// count. The two literals join into one string.
const std::string NO_REPLY_TEXT =
    "Pas de réponse d'Ableton. Vérifie qu'AbletonOSC est bien chargé dans Live "
    "(Preferences > Link/Tempo/MIDI > Control Surface).";

// A flat copy of a section that can be compared as a value. Equality on the doubles is exact, so
// expected positions that travel as floats must be written with the f suffix.
struct SectionView {
  std::string name;
  double start;
  double end;
  bool operator==(const SectionView&) const = default;
};

void PrintTo(const SectionView& s, std::ostream* os) { *os << s.name << " [" << s.start << ", " << s.end << ")"; }

std::vector<std::string> names_of(const MarkerList& markers) {
  std::vector<std::string> names;
  for (const MarkerPtr& marker : markers) names.push_back(marker->name);
  return names;
}

// A show of two songs with sections and count-ins, its cue points listed out of order as Live may list them.
FakeSet two_song_show() {
  FakeSet set;
  set.cue_points = cue_point_reply({{"Song A", 32}, {"END_LIVE", 200}, {"Intro", 0}});
  // Track order matters because a track's index is its place in this list: Drums is 0, the first
  // SECTION is 1 and COUNTIN is 2. Clips are also out of time order, so the tests show that the
  // engine sorts them.
  set.tracks = {
      FakeTrack{"Drums", {{"Beat", 0, 200}}},
      FakeTrack{"SECTION",
                {{"Chorus", 48, 2}, {"Verse", 32, 8}, {"Outro", 31.999f, 1}, {"Pre", -4, 4}, {"Encore", 200, 8}}},
      FakeTrack{"COUNTIN", {{"Count", 60, 4}, {"Go+EXIT", 28, 4}, {"go+exit", 100, 4}}},
      FakeTrack{"SECTION", {{"Ignored", 0, 4}}},  // only the first track of that name counts
  };
  return set;
}

// Gives each test its own responder, client and engine, with the two-song show already loaded but
// not yet read. A test must refresh before it looks at the model.
class MarkerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    responder.emplace();
    // The reply port is picked free, then bound by the client; another process may take it in between.
    std::uint16_t reply_port = 0;
    // A failed bind leaves the client not listening, so the loop picks a new port and builds a new
    // client, up to five times.
    for (int attempt = 0; attempt < 5 && !(osc && osc->is_listening()); ++attempt) {
      reply_port = testing::free_udp_port();
      osc.emplace("127.0.0.1", responder->port(), "127.0.0.1", reply_port);
      osc->start_listening();
    }
    ASSERT_TRUE(osc->is_listening()) << osc->last_error();
    // The responder has to know the reply port before the first request, or its answers would not
    // reach the client and queries would time out.
    responder->reply_to(reply_port);
    engine.emplace(*osc);
    responder->set_set(two_song_show());
  }

  // Copies the sections of one song in the engine's order and checks on the way that they carry
  // that song's name. A song without sections gives an empty list.
  std::vector<SectionView> sections_of(const std::string& song) const {
    std::vector<SectionView> views;
    for (const SubMarkerPtr& section : engine->sub_markers_of(song)) {
      EXPECT_EQ(section->song_name, song);
      views.push_back({section->section_name, section->position_beats, section->end_beats});
    }
    return views;
  }

  // These are optionals because they are built in SetUp, once the ports are known. Destruction
  // runs in reverse order: the engine goes first, then the client it was given, then the
  // responder.
  std::optional<LiveResponder> responder;
  std::optional<live::AbletonOSCClient> osc;
  std::optional<MarkerEngine> engine;
};

TEST_F(MarkerEngineTest, FullRefreshReadsSongsSectionsAndCountins) {
  auto songs = engine->refresh_markers();
  ASSERT_TRUE(songs);
  EXPECT_EQ(names_of(*songs), (std::vector<std::string>{"Intro", "Song A"}));
  EXPECT_EQ(names_of(engine->markers()), names_of(*songs));
  ASSERT_TRUE(engine->end_marker());
  EXPECT_DOUBLE_EQ(engine->end_marker()->position_beats, 200);

  // 31.999 closes Intro; Chorus, the last section before END_LIVE, ends there whatever its clip length;
  // clips before the first song or at END_LIVE are dropped.
  EXPECT_EQ(sections_of("Intro"), (std::vector<SectionView>{{"Outro", 31.999f, 32}}));
  // The Verse clip is 8 beats long and would stop at 40, but the section runs on to the start of
  // Chorus at 48.
  EXPECT_EQ(sections_of("Song A"), (std::vector<SectionView>{{"Verse", 32, 48}, {"Chorus", 48, 200}}));

  EXPECT_EQ(engine->countin_track_index(), 2);
  // The clips were listed at 60, 28 and 100 and come back sorted by start. Unlike sections,
  // count-ins keep their clip length: 28 + 4 gives 32.
  auto cues = engine->countin_cues();
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0]->name, "Go+EXIT");
  EXPECT_TRUE(cues[0]->is_exit);
  EXPECT_DOUBLE_EQ(cues[0]->start_beats, 28);
  EXPECT_DOUBLE_EQ(cues[0]->end_beats, 32);
  EXPECT_EQ(cues[1]->name, "Count");
  EXPECT_FALSE(cues[1]->is_exit);
  EXPECT_EQ(cues[2]->name, "go+exit");
  EXPECT_FALSE(cues[2]->is_exit);  // the suffix is case-sensitive
}

TEST_F(MarkerEngineTest, FullRefreshClearsTheCurrentSongSoItIsReportedAgain) {
  ASSERT_TRUE(engine->refresh_markers());
  // Makes Song A active. Without the clearing done by the next refresh, the second update at 40
  // would see the same song and report nothing.
  ASSERT_TRUE(engine->update(40));
  ASSERT_TRUE(engine->refresh_markers());
  EXPECT_FALSE(engine->current_marker());
  auto reported = engine->update(40);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->name, "Song A");
}

// 32.1 stored as a float is about 32.0999985, slightly below the double 32.1. Cue point and clip
// go through the same rounding, so Verse lands exactly on Song B rather than in Song A, and Tail
// sits exactly on END_LIVE and is dropped.
TEST_F(MarkerEngineTest, PositionsThatTravelAsFloatsAttachOnTheCuePoint) {
  FakeSet set;
  set.cue_points = cue_point_reply({{"Song A", 0}, {"Song B", 32.1f}, {"END_LIVE", 64.3f}});
  set.tracks = {FakeTrack{"SECTION", {{"Verse", 32.1f, 8}, {"Tail", 64.3f, 4}}}};
  responder->set_set(set);
  ASSERT_TRUE(engine->refresh_markers());
  EXPECT_TRUE(sections_of("Song A").empty());
  EXPECT_EQ(sections_of("Song B"), (std::vector<SectionView>{{"Verse", 32.1f, 64.3f}}));
}

// The sort by position must be stable: the three songs at 16 keep the order of the reply. The
// position lookup then takes the last of them.
TEST_F(MarkerEngineTest, CuePointsAtOnePositionKeepLiveOrder) {
  FakeSet set;
  set.cue_points = cue_point_reply({{"First", 16}, {"Zero", 0}, {"Second", 16}, {"Third", 16}});
  responder->set_set(set);
  auto songs = engine->refresh_markers();
  ASSERT_TRUE(songs);
  EXPECT_EQ(names_of(*songs), (std::vector<std::string>{"Zero", "First", "Second", "Third"}));
  EXPECT_EQ(engine->update(16)->name, "Third");
}

// The reply is a flat run of name and position pairs. The last name has no position after it, so
// it is dropped without spoiling the pairs before it.
TEST_F(MarkerEngineTest, OddLengthAndMalformedCuePointRepliesKeepTheWholePairs) {
  FakeSet set;
  set.cue_points = cue_point_reply({{"A", 0}, {"B", 32}});
  set.cue_points.emplace_back(std::string("C"));
  set.cue_points.emplace_back(std::int32_t{48});  // whole-number positions are positions too
  set.cue_points.emplace_back(std::string("dangling"));
  responder->set_set(set);
  auto songs = engine->refresh_markers();
  ASSERT_TRUE(songs);
  EXPECT_EQ(names_of(*songs), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_DOUBLE_EQ(songs->back()->position_beats, 48);
}

// With neither a following song nor an end marker, the last section falls back on its clip length:
// 100 + 4 gives 104. Verse still ends at the next section, at 100, not at 128.
TEST_F(MarkerEngineTest, LastSongWithoutEndLiveEndsItsLastSectionWithTheClip) {
  FakeSet set;
  set.cue_points = cue_point_reply({{"A", 0}, {"B", 96}});
  set.tracks = {FakeTrack{"SECTION", {{"Verse", 96, 32}, {"Tag", 100, 4}}}};
  responder->set_set(set);
  ASSERT_TRUE(engine->refresh_markers());
  EXPECT_FALSE(engine->end_marker());
  EXPECT_EQ(sections_of("B"), (std::vector<SectionView>{{"Verse", 96, 100}, {"Tag", 100, 104}}));
  EXPECT_FALSE(engine->countin_track_index());
  EXPECT_TRUE(engine->countin_cues().empty());
}

struct ClipReplyFault {
  std::string label;
  std::string address;
  bool silent;  // else the reply carries one value too many
};

void PrintTo(const ClipReplyFault& c, std::ostream* os) { *os << c.label; }

// Adds the parameter to the existing fixture through WithParamInterface. TestWithParam would bring
// in the GoogleTest base class a second time.
class MarkerEngineClipFaults : public MarkerEngineTest, public ::testing::WithParamInterface<ClipReplyFault> {};

TEST_P(MarkerEngineClipFaults, TurnSectionsAndCountinsOffButKeepTheCountinTrack) {
  const ClipReplyFault& fault = GetParam();
  if (fault.silent) {
    responder->silence(fault.address);
  } else {
    responder->set_handler(fault.address, [](const live::OscArguments& request) {
      // The reply repeats the requested track index so that it is accepted as an answer to this
      // query. Its six values then disagree with the other two lists, which hold five for SECTION
      // and three for COUNTIN.
      live::OscArguments reply{request.front()};
      for (int i = 0; i < 6; ++i) reply.emplace_back(1.0f);  // no track in the show has six clips
      return std::vector<live::OscArguments>{reply};
    });
  }
  auto songs = engine->refresh_markers(SILENT_TIMEOUT_S);
  ASSERT_TRUE(songs);
  EXPECT_EQ(songs->size(), 2u);
  // Names, starts and lengths are needed together, so losing one list empties the clips. The songs
  // and the track index come from other queries and remain.
  EXPECT_TRUE(engine->model()->sub_markers.empty());
  EXPECT_TRUE(engine->countin_cues().empty());
  EXPECT_EQ(engine->countin_track_index(), 2);
}

// The three clip queries are each broken in both ways, because the engine must not depend on which
// of the lists is the bad one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerEngineClipFaults,
    ::testing::Values(
        ClipReplyFault{"names_silent", std::string(live::TRACK_ARRANGEMENT_CLIPS_NAME_GET_ADDRESS), true},
        ClipReplyFault{"lengths_silent", std::string(live::TRACK_ARRANGEMENT_CLIPS_LENGTH_GET_ADDRESS), true},
        ClipReplyFault{"starts_silent", std::string(live::TRACK_ARRANGEMENT_CLIPS_START_TIME_GET_ADDRESS), true},
        ClipReplyFault{"names_longer", std::string(live::TRACK_ARRANGEMENT_CLIPS_NAME_GET_ADDRESS), false},
        ClipReplyFault{"lengths_longer", std::string(live::TRACK_ARRANGEMENT_CLIPS_LENGTH_GET_ADDRESS), false},
        ClipReplyFault{"starts_longer", std::string(live::TRACK_ARRANGEMENT_CLIPS_START_TIME_GET_ADDRESS), false}),
    [](const auto& info) { return info.param.label; });

TEST_F(MarkerEngineTest, SilentTrackNamesTurnBothClipTracksOff) {
  responder->silence(std::string(live::TRACK_NAMES_GET_ADDRESS));
  auto songs = engine->refresh_markers(SILENT_TIMEOUT_S);
  ASSERT_TRUE(songs);
  EXPECT_EQ(songs->size(), 2u);
  EXPECT_TRUE(engine->model()->sub_markers.empty());
  EXPECT_FALSE(engine->countin_track_index());
  // Without track names there is no index to ask about, so no clip query is sent at all.
  EXPECT_EQ(responder->request_count(std::string(live::TRACK_ARRANGEMENT_CLIPS_NAME_GET_ADDRESS)), 0);
}

TEST_F(MarkerEngineTest, ClipRepliesForAnotherTrackAreNotTaken) {
  // Every clip query is first answered for a track that is not the one asked for.
  for (auto address : {live::TRACK_ARRANGEMENT_CLIPS_NAME_GET_ADDRESS, live::TRACK_ARRANGEMENT_CLIPS_LENGTH_GET_ADDRESS,
                       live::TRACK_ARRANGEMENT_CLIPS_START_TIME_GET_ADDRESS}) {
    const bool names = address == live::TRACK_ARRANGEMENT_CLIPS_NAME_GET_ADDRESS;
    responder->set_handler(std::string(address), [names](const live::OscArguments& request) {
      // The first argument of a clip query is the track index. Adding 10 gives an index that none
      // of the four tracks has.
      const auto index = static_cast<std::int32_t>(*live::osc_as_integer(request.front()));
      live::OscArguments wrong{std::int32_t{index + 10}};
      live::OscArguments right{index};
      for (int i = 0; i < 2; ++i) {
        // Starts and lengths get the same numbers, 16 and 32, while the wrong reply carries 7s.
        // Had the engine taken that one, a section named "Wrong" would appear at beat 7.
        wrong.emplace_back(names ? live::OscValue(std::string("Wrong")) : live::OscValue(7.0f));
        right.emplace_back(names ? live::OscValue(std::string("Clip") + std::to_string(i))
                                 : live::OscValue(static_cast<float>(16 * i + 16)));
      }
      return std::vector<live::OscArguments>{wrong, right};
    });
  }
  ASSERT_TRUE(engine->refresh_markers());
  // Clips at 16 and 32 (length 16 and 32): Clip0 closes Intro at Song A; Clip1 runs to END_LIVE.
  EXPECT_EQ(sections_of("Intro"), (std::vector<SectionView>{{"Clip0", 16, 32}}));
  EXPECT_EQ(sections_of("Song A"), (std::vector<SectionView>{{"Clip1", 32, 200}}));
  ASSERT_EQ(engine->countin_cues().size(), 2u);
  // The COUNTIN track gets the same answers: its second clip starts at 32 and lasts 32, hence 64.
  EXPECT_DOUBLE_EQ(engine->countin_cues()[1]->end_beats, 64);
}

TEST_F(MarkerEngineTest, SilentCuePointsFailTheRefreshAndLeaveTheModel) {
  ASSERT_TRUE(engine->refresh_markers());
  auto before = engine->model();
  responder->silence(std::string(live::CUE_POINTS_GET_ADDRESS));
  EXPECT_FALSE(engine->refresh_markers(SILENT_TIMEOUT_S));
  EXPECT_EQ(engine->last_error(), NO_REPLY_TEXT);
  // The same model as before must still be in place, not an equal copy. A failed read builds
  // nothing new, so the show goes on with the last good markers.
  EXPECT_EQ(engine->model(), before);
  EXPECT_FALSE(engine->check_and_refresh(SILENT_TIMEOUT_S));
  EXPECT_EQ(engine->model(), before);
}

TEST_F(MarkerEngineTest, ChangeCheckReplacesTheSongsOnlyWhenTheCuePointsChange) {
  ASSERT_TRUE(engine->refresh_markers());
  // Taken as a baseline, since the full refresh has already asked for the track names. The later
  // comparison shows that the change check did not ask again.
  const int track_reads = responder->request_count(std::string(live::TRACK_NAMES_GET_ADDRESS));
  const auto cues_before = engine->countin_cues();
  MarkerPtr song_a = engine->find_marker_by_name("Song A");
  engine->set_current_marker(song_a);

  // With the same cue points the check returns false and leaves the active song alone, unlike a
  // full refresh, which clears it.
  EXPECT_FALSE(engine->check_and_refresh());
  EXPECT_EQ(engine->current_marker(), song_a);

  // Renaming a cue point: the songs are split again with the section clips already read.
  FakeSet renamed = two_song_show();
  renamed.cue_points = cue_point_reply({{"Song A (live)", 32}, {"END_LIVE", 200}, {"Intro", 0}});
  // If the check did read the tracks again, the sections and count-ins expected below would be
  // gone.
  renamed.tracks.clear();  // clip tracks are not read again by the change check
  responder->set_set(renamed);
  EXPECT_TRUE(engine->check_and_refresh());
  EXPECT_EQ(names_of(engine->markers()), (std::vector<std::string>{"Intro", "Song A (live)"}));
  EXPECT_FALSE(engine->current_marker());
  MarkerList markers = engine->markers();
  EXPECT_EQ(std::find(markers.begin(), markers.end(), song_a), markers.end());
  EXPECT_EQ(sections_of("Song A (live)"), (std::vector<SectionView>{{"Verse", 32, 48}, {"Chorus", 48, 200}}));
  EXPECT_TRUE(sections_of("Song A").empty());
  EXPECT_EQ(engine->countin_cues(), cues_before);
  EXPECT_EQ(engine->countin_track_index(), 2);
  EXPECT_EQ(responder->request_count(std::string(live::TRACK_NAMES_GET_ADDRESS)), track_reads);
  // The renamed cue points are now the reference for comparison, so a second check finds no
  // change.
  EXPECT_FALSE(engine->check_and_refresh());

  // Moving only END_LIVE counts too; the kept clips are resolved anew, so the clip that sat on the old
  // END_LIVE becomes the last section.
  renamed.cue_points = cue_point_reply({{"Song A (live)", 32}, {"END_LIVE", 240}, {"Intro", 0}});
  responder->set_set(renamed);
  EXPECT_TRUE(engine->check_and_refresh());
  EXPECT_DOUBLE_EQ(engine->end_marker()->position_beats, 240);
  // Encore was left out before because it started at 200, on the old end. Its clip would stop at
  // 208, but as the last section it runs to END_LIVE at 240.
  EXPECT_EQ(sections_of("Song A (live)"),
            (std::vector<SectionView>{{"Verse", 32, 48}, {"Chorus", 48, 200}, {"Encore", 200, 240}}));
}

// A record is recognised by its address, not its content. After a refresh the new Intro has the
// same position but is another object, so the old pointer is no longer in the list and its
// duration is unknown.
TEST_F(MarkerEngineTest, RecordsKeptAcrossARefreshOfTheSameSetAreNotFound) {
  ASSERT_TRUE(engine->refresh_markers());
  MarkerPtr intro = engine->find_marker_by_name("Intro");
  SubMarkerPtr verse = engine->sub_markers_of("Song A").front();
  ASSERT_TRUE(engine->refresh_markers());
  MarkerList markers = engine->markers();
  EXPECT_EQ(std::find(markers.begin(), markers.end(), intro), markers.end());
  EXPECT_NE(engine->find_marker_by_name("Intro"), intro);
  EXPECT_EQ(engine->find_marker_by_name("Intro")->position_beats, intro->position_beats);
  auto sections = engine->sub_markers_of("Song A");
  EXPECT_EQ(std::find(sections.begin(), sections.end(), verse), sections.end());
  EXPECT_FALSE(engine->get_marker_duration_beats(intro));
}

TEST_F(MarkerEngineTest, SongTimeIsTheFirstArgumentOrNull) {
  FakeSet set = two_song_show();
  // 42.5 has an exact float value, so the answer can be compared without a tolerance after its
  // trip over the wire.
  set.song_time_beats = 42.5f;
  responder->set_set(set);
  EXPECT_EQ(engine->get_current_song_time(), 42.5);
  responder->silence(std::string(live::CURRENT_SONG_TIME_GET_ADDRESS));
  EXPECT_EQ(engine->get_current_song_time(SILENT_TIMEOUT_S), std::nullopt);
}

}  // namespace
}  // namespace gigrail::show
