// The setlist rules as plain data: completion, pruning, removal, plan validation and cycling, cues, presets and
// the standby's mirror operations with their diffs.
#include <gtest/gtest.h>

#include "web/setlist_state.hpp"

using namespace gigrail;
using nlohmann::json;

namespace {

// Numbers run from 1: songs(3) gives S1, S2, S3.
std::vector<std::string> songs(int count, const std::string& prefix = "S") {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// The saved order goes in first and set_all_songs() then completes it, so a case sees the state as
// it stands once the song list has arrived. Chain, plans, looped songs and pinned tracks start
// empty.
SetlistState with_songs(const std::vector<std::string>& all, std::vector<std::string> saved_order = {}) {
  SetlistState state(std::move(saved_order), {}, {}, {}, {});
  state.set_all_songs(all);
  return state;
}

}  // namespace

// The limit counts the known songs, not the saved ones. Up to 30, songs missing from the saved
// order are appended; at 31 the saved order stays as it is, so an empty one shows nothing.
TEST(SetlistCompletion, AtMostThirtySongsAreAllShownAboveThatOnlyTheChosenOnes) {
  const struct {
    const char* name;
    int known;
    std::vector<std::string> saved;
    std::vector<std::string> expected;
  } cases[] = {
      {"30 songs, nothing saved", 30, {}, songs(30)},
      {"31 songs, nothing saved", 31, {}, {}},
      {"31 songs, two chosen", 31, {"S9", "S2"}, {"S9", "S2"}},
      {"saved order kept, missing appended in set order", 4, {"S3", "S1"}, {"S3", "S1", "S2", "S4"}},
      {"unknown and duplicate saved names dropped", 3, {"Gone", "S2", "S2"}, {"S2", "S1", "S3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_songs(songs(c.known), c.saved).visible_order(), c.expected);
  }
}

// Four ways of setting the order must agree. From S3, Gone, S1, S3 the unknown name and the repeat
// go, which leaves S3, S1; then S2 and S4 follow in set order.
TEST(SetlistCompletion, EveryMirrorAndPresetPathCompletesTheSameWay) {
  const std::vector<std::string> asked = {"S3", "Gone", "S1", "S3"};
  const std::vector<std::string> expected = {"S3", "S1", "S2", "S4"};
  auto a = with_songs(songs(4));
  a.apply_visible_order(asked);
  EXPECT_EQ(a.visible_order(), expected);
  auto b = with_songs(songs(4));
  b.apply_peer_snapshot(asked, {});
  EXPECT_EQ(b.visible_order(), expected);
  auto c = with_songs(songs(4));
  c.apply_preset(asked, {}, {}, {});
  EXPECT_EQ(c.visible_order(), expected);
  auto d = with_songs(songs(4));
  EXPECT_TRUE(d.reconcile_visible_order(asked));
  EXPECT_EQ(d.visible_order(), expected);
  // The same request completes to the order already held, so no change is reported although the
  // raw list differs from that order.
  EXPECT_FALSE(d.reconcile_visible_order(asked));
  // The page's own reorder is taken as sent, without completion.
  auto e = with_songs(songs(4));
  // Entries are still filtered: the number, the unknown name and the second S3 go. S2 and S4 are
  // not added back, so a reorder can also shorten the visible list.
  e.reorder(json::array({"S3", 7, "Gone", "S1", "S3"}));
  EXPECT_EQ(e.visible_order(), (std::vector<std::string>{"S3", "S1"}));
}

TEST(SetlistSongList, ARenameDropsTheOldNameAndItsFlagsAndReportsOnlyWhatChanged) {
  // The arguments are the visible order, the chained songs, the loop plans, the looped songs and
  // the pinned tracks.
  SetlistState state({"A", "B", "C"}, {"B", "C"}, {{"B", {{"Verse", 0.0, "x1"}}}}, {"B"}, {"Bass"});
  auto first = state.set_all_songs({"A", "B", "C"});
  EXPECT_FALSE(first.order_changed);
  EXPECT_FALSE(first.chain_changed);
  EXPECT_FALSE(first.song_loop_changed);
  // The constructor call above sets no cue, so one is added here for the rename to drop.
  state.set_section_cue("B", {"Verse", 0.0, "Chorus", 16.0});

  // B2 counts as a new song, not as B under another name. B leaves together with its chain flag,
  // plan, cue and loop, and B2 is appended at the end, which gives A, C, B2.
  auto renamed = state.set_all_songs({"A", "B2", "C"});
  EXPECT_TRUE(renamed.order_changed);
  EXPECT_TRUE(renamed.chain_changed);
  EXPECT_TRUE(renamed.song_loop_changed);
  EXPECT_EQ(state.visible_order(), (std::vector<std::string>{"A", "C", "B2"}));
  EXPECT_EQ(state.chain_next(), (std::set<std::string>{"C"}));
  EXPECT_TRUE(state.loop_plans().empty());
  EXPECT_TRUE(state.section_cues().empty());
  EXPECT_TRUE(state.song_loop_songs().empty());
  EXPECT_EQ(state.pinned_tracks(), (std::set<std::string>{"Bass"}));  // track names are not songs
  const auto same = state.set_all_songs({"A", "B2", "C"});
  EXPECT_FALSE(same.order_changed || same.chain_changed || same.song_loop_changed);
}

// B gets one of everything a song can carry here, so that the removal has to report all four
// fields, and adding B back shows that they were erased rather than hidden.
TEST(SetlistEdits, RemovalReportsEachFieldAndASongAddedBackHasNoFlags) {
  auto state = with_songs({"A", "B", "C"});
  state.toggle_chain("B");
  state.toggle_song_loop("B");
  state.set_loop_plan("B", {{"Verse", 0.0, "x2"}});
  state.set_section_cue("B", {"Verse", 0.0, "Chorus", 16.0});
  const auto removal = state.remove_songs({"B"});
  EXPECT_TRUE(removal.chain_changed && removal.song_loop_changed && removal.plans_changed && removal.cues_changed);
  EXPECT_EQ(state.visible_order(), (std::vector<std::string>{"A", "C"}));
  // B has nothing left to lose, so a repeated removal reports no field as changed.
  const auto again = state.remove_songs({"B"});
  EXPECT_FALSE(again.chain_changed || again.song_loop_changed || again.plans_changed || again.cues_changed);
  EXPECT_TRUE(state.add_song("B"));
  // False covers both a song that is already visible and one that is not in the song list.
  EXPECT_FALSE(state.add_song("B"));
  EXPECT_FALSE(state.add_song("Unknown"));
  EXPECT_FALSE(state.is_chained("B"));
  EXPECT_FALSE(state.is_song_looped("B"));
  EXPECT_TRUE(state.loop_plan_for_song("B").empty());
}

TEST(SetlistEdits, AddSongsLooksOnlyAtTheFirstNEntriesAndTogglesReportTheFlag) {
  auto state = with_songs(songs(35));  // above the threshold: starts empty
  json names = json::array();
  for (int i = 0; i < 35; ++i) names.push_back("Junk" + std::to_string(i));
  names.push_back("S1");  // entry 36: beyond N = 35, never looked at
  EXPECT_FALSE(state.add_songs(names));
  EXPECT_TRUE(state.visible_order().empty());
  // The repeat and the number are skipped and the others keep the order they were sent in. The
  // result is true because songs were added.
  EXPECT_TRUE(state.add_songs(json::array({"S2", "S2", 3, "S1"})));
  EXPECT_EQ(state.visible_order(), (std::vector<std::string>{"S2", "S1"}));

  EXPECT_EQ(state.toggle_chain("S1"), true);
  EXPECT_EQ(state.toggle_chain("S1"), false);
  // For an unknown song toggle_chain() answers nullopt, distinct from the false of a flag just
  // switched off. toggle_song_loop() below answers plain false for an unknown song.
  EXPECT_EQ(state.toggle_chain("Nope"), std::nullopt);
  EXPECT_TRUE(state.toggle_song_loop("S1"));
  EXPECT_TRUE(state.is_song_looped("S1"));
  EXPECT_FALSE(state.toggle_song_loop("Nope"));
  // The result says whether there was a loop to clear, so the second call gives false.
  EXPECT_TRUE(state.clear_song_loop("S1"));
  EXPECT_FALSE(state.clear_song_loop("S1"));
  EXPECT_TRUE(state.toggle_pinned_track("Drums"));
  EXPECT_FALSE(state.toggle_pinned_track("Drums"));
}

TEST(SetlistNeighbours, NextAndPreviousFollowTheVisibleOrder) {
  auto state = with_songs({"A", "B", "C"});
  // Reordered first, so that the neighbours cannot come from the set order: in A, B, C nothing
  // would follow C, while here A does.
  state.reorder(json::array({"C", "A", "B"}));
  EXPECT_EQ(state.next_visible("C"), "A");
  EXPECT_EQ(state.next_visible("B"), std::nullopt);
  EXPECT_EQ(state.previous_visible("A"), "C");
  EXPECT_EQ(state.previous_visible("C"), std::nullopt);
  EXPECT_EQ(state.next_visible("Unknown"), std::nullopt);
}

// An entry must match a section by name and by start, within a small tolerance. What is kept is
// the section's own start, not the one sent, so later comparisons work on exact section starts.
TEST(LoopPlanValidation, EntriesTakeTheSectionsOwnStartAndMalformedOnesAreDropped) {
  const std::vector<SongSection> sections = {{"Verse", 0.0}, {"Chorus", 32.0}, {"Verse", 64.0}};
  // 32.04 is 0.04 beats from the chorus and passes, while 32.2 is 0.2 beats away and does not.
  // Both verses share a name, so only the start of 64.0 tells which one is meant. A wrong type or
  // a missing position costs just that entry, and the rest of the list is still read.
  const json entries = json::array({
      {{"section_name", "Chorus"}, {"position_beats", 32.04}, {"mode", "x2"}},    // kept at 32.0
      {{"section_name", "Chorus"}, {"position_beats", 32.2}, {"mode", "x1"}},     // too far
      {{"section_name", "Verse"}, {"position_beats", 64.0}, {"mode", "infinite"}},  // the second verse
      {{"section_name", "Verse"}, {"position_beats", 0.0}, {"mode", "x3"}},       // unknown mode
      {{"section_name", 5}, {"position_beats", 0.0}, {"mode", "x1"}},
      {{"section_name", "Verse"}, {"position_beats", "0"}, {"mode", "x1"}},
      {{"section_name", "Verse"}, {"mode", "x1"}},
      "not a map",
  });
  const auto valid = validate_loop_plan_entries(entries, sections);
  ASSERT_EQ(valid.size(), 2u);
  EXPECT_EQ(valid[0], (LoopPlanEntry{"Chorus", 32.0, "x2"}));
  EXPECT_EQ(valid[1], (LoopPlanEntry{"Verse", 64.0, "infinite"}));
  // An object in place of the list gives no entries rather than an error.
  EXPECT_TRUE(validate_loop_plan_entries(json::object(), sections).empty());
}

TEST(LoopPlanCycling, AbsentX1X2InfiniteAbsentPerSectionNameAndStart) {
  auto state = with_songs({"A"});
  const char* const expected[] = {"x1", "x2", "infinite", nullptr, "x1"};
  for (const char* mode : expected) {
    // The calls all hit the same entry and move it one step. The fourth removes it and answers
    // nullopt; the fifth starts over, so the entry is left at x1 for the checks below.
    const auto got = state.toggle_loop_plan_entry("A", "Verse", 0.0);
    EXPECT_EQ(got, mode ? std::optional<std::string>(mode) : std::nullopt);
  }
  // The second verse keeps an entry of its own; a tap within 0.1 beat is the same section.
  EXPECT_EQ(state.toggle_loop_plan_entry("A", "Verse", 64.0), "x1");
  // The first verse stands at x1 after the loop, so this tap moves it on to x2 instead of adding a
  // third entry.
  EXPECT_EQ(state.toggle_loop_plan_entry("A", "Verse", 0.05), "x2");
  EXPECT_EQ(state.loop_plan_for_song("A").size(), 2u);
  // Lookup has the tolerance too: 64.08 finds the entry stored at 64.0.
  EXPECT_EQ(state.loop_plan_entry("A", "Verse", 64.08)->mode, "x1");
  // An entry without a position (an old file) never matches a tap.
  const auto cycled = cycle_loop_plan_entry({{"Bridge", std::nullopt, "x1"}}, "Bridge", 0.0);
  // The tap starts a new entry at x1 beside the old one, hence two entries with the same name.
  EXPECT_EQ(cycled.mode, "x1");
  EXPECT_EQ(cycled.entries.size(), 2u);
  for (int i = 0; i < 2; ++i) state.toggle_loop_plan_entry("A", "Verse", 0.0);   // x2 -> infinite -> absent
  for (int i = 0; i < 3; ++i) state.toggle_loop_plan_entry("A", "Verse", 64.0);  // x1 -> ... -> absent
  EXPECT_TRUE(state.loop_plans().empty()) << "a song whose last entry goes loses its plan";
}

// The source name and start form the key and the target is the value, so two verses at different
// starts can hold a cue each.
TEST(SectionCues, OneCuePerSourceNameAndStart) {
  auto state = with_songs({"A"});
  state.set_section_cue("A", {"Verse", 0.0, "Chorus", 32.0});
  state.set_section_cue("A", {"Verse", 64.0, "Outro", 96.0});
  state.set_section_cue("A", {"Verse", 0.04, "Bridge", 48.0});  // replaces the first verse's cue
  ASSERT_EQ(state.section_cues_for_song("A").size(), 2u);
  EXPECT_EQ(state.section_cue("A", "Verse", 0.0)->target_name, "Bridge");
  EXPECT_EQ(state.section_cue("A", "Verse", 64.0)->target_name, "Outro");
  // 10.0 is near neither verse, so nothing is cleared and both cues are still there for the next
  // two calls.
  EXPECT_FALSE(state.clear_section_cue("A", "Verse", 10.0));
  EXPECT_TRUE(state.clear_section_cue("A", "Verse", 0.0));
  EXPECT_TRUE(state.clear_section_cue("A", "Verse", 64.0));
  // A song whose last cue goes leaves the map, as it does with loop plans.
  EXPECT_TRUE(state.section_cues().empty());
}

TEST(Presets, ApplySkipsSongsThatAreGoneAndLeavesCuesAlone) {
  auto state = with_songs({"A", "B", "C"});
  state.set_section_cue("A", {"Verse", 0.0, "Chorus", 32.0});
  // The arguments are order, chained songs, loop plans and looped songs. Cues are not among them,
  // so the one set above has to survive. B is not in the preset's order but stays visible, because
  // the order is completed.
  state.apply_preset({"C", "Gone", "A"}, {"Gone", "C"}, {{"Gone", {{"V", 0.0, "x1"}}}, {"A", {{"V", 0.0, "x2"}}}},
                     {"Gone", "A"});
  EXPECT_EQ(state.visible_order(), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(state.chain_next(), (std::set<std::string>{"C"}));
  EXPECT_EQ(state.loop_plans().size(), 1u);
  EXPECT_EQ(state.song_loop_songs(), (std::set<std::string>{"A"}));
  EXPECT_EQ(state.section_cues_for_song("A").size(), 1u);
}

TEST(MirrorDiffs, LoopPlanChangesKeyedAtOneDecimal) {
  auto state = with_songs({"A", "B"});
  state.apply_loop_plans({{"A", {{"Verse", 0.0, "x1"}, {"Chorus", 32.0, "x2"}}}});
  const auto changes = state.apply_loop_plans({{"A", {{"Verse", 0.0000001, "x1"},  // a JSON round trip: no change
                                                      {"Chorus", 32.01, "infinite"}}},
                                               {"B", {{"Intro", 4.0, "x1"}}},
                                               {"Unknown", {{"Intro", 0.0, "x1"}}}});
  // The two changes are the chorus's new mode and B's intro. A song that is not in the list is
  // neither reported nor stored, which the three removals further down confirm.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].song_name, "A");
  EXPECT_EQ(changes[0].section_name, "Chorus");
  // The start reported is the one just sent, not the rounded key.
  EXPECT_EQ(changes[0].position_beats, 32.01);
  EXPECT_EQ(changes[0].mode, "infinite");
  EXPECT_EQ(changes[1].song_name, "B");
  // The map given replaces the whole plan, so an empty one removes all three entries held: two of
  // A and one of B. A missing mode marks a removal.
  const auto removed = state.apply_loop_plans({});
  ASSERT_EQ(removed.size(), 3u);
  for (const auto& change : removed) EXPECT_EQ(change.mode, std::nullopt);
  // The first removal is the chorus, although the plan listed the verse ahead of it, so the
  // changes do not follow the plan's own order.
  EXPECT_EQ(removed[0].position_beats, 32.01) << "the start of a vanished entry comes from the old map";
}

TEST(MirrorDiffs, SectionCueChangesReplaceTheWholeMapAndReportRemovalsWithNullTarget) {
  auto state = with_songs({"A"});
  state.apply_section_cues({{"A", {{"Verse", 0.0, "Chorus", 32.0}, {"Verse", 64.0, "Outro", 96.0}}}});
  // The source at 0.01 and the target at 32.02 round to the old 0.0 and 32.0, so the first verse's
  // cue counts as unchanged. The cue at 64.0 is missing from the new map and is the one change.
  const auto changes = state.apply_section_cues({{"A", {{"Verse", 0.01, "Chorus", 32.02}}}});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].source_start_beats, 64.0);
  EXPECT_EQ(changes[0].target_name, std::nullopt);
  EXPECT_EQ(changes[0].target_start_beats, std::nullopt);
  EXPECT_EQ(state.section_cues_for_song("A").size(), 1u);
  // A new target for the same source is reported as one change carrying that target, not as a
  // removal and an addition.
  const auto retarget = state.apply_section_cues({{"A", {{"Verse", 0.0, "Bridge", 48.0}}}});
  ASSERT_EQ(retarget.size(), 1u);
  EXPECT_EQ(retarget[0].target_name, "Bridge");
}

TEST(MirrorDiffs, ChainReconcileReportsOnlyARealChange) {
  auto state = with_songs({"A", "B"});
  EXPECT_TRUE(state.reconcile_chain_next({"B", "Unknown"}));
  // The call before filtered out the unknown name, so B alone is already what is held.
  EXPECT_FALSE(state.reconcile_chain_next({"B"}));
  state.apply_song_loop_songs({"A", "Unknown"});
  EXPECT_EQ(state.song_loop_songs(), (std::set<std::string>{"A"}));
}

TEST(MixerStrips, PinnedTracksInLivesOrderUnknownNamesSkipped) {
  const json tracks = json::array({{{"index", 0}, {"name", "Drums"}}, {{"index", 1}, {"name", "Bass"}},
                                   {{"index", 2}, {"name", "Keys"}}, "junk"});
  // The strips follow the track list, not the pins. A pinned name without a track gives no strip,
  // and the track entry that is not an object is passed over.
  const json strips = resolve_mixer_strips(tracks, {"Keys", "Drums", "Gone"});
  ASSERT_EQ(strips.size(), 2u);
  EXPECT_EQ(strips[0]["name"], "Drums");
  EXPECT_EQ(strips[1]["name"], "Keys");
}

TEST(JsonForms, PlansAndCuesSurviveARoundTripAndJunkIsDropped) {
  // The second entry has no position, and the round trip must keep it absent rather than turn it
  // into 0.
  const LoopPlans plans = {{"A", {{"Verse", 0.0, "x1"}, {"Old", std::nullopt, "x2"}}}};
  EXPECT_EQ(loop_plans_from_json(loop_plans_json(plans)), plans);
  const SectionCues cues = {{"A", {{"Verse", 0.0, "Chorus", 32.0}}}};
  EXPECT_EQ(section_cues_from_json(section_cues_json(cues)), cues);
  EXPECT_TRUE(loop_plans_from_json(json::array()).empty());
  // A list made up of junk still leaves the song in the map with an empty plan. A value that is
  // not a list leaves the song out, and so does a cue list with nothing usable in it.
  EXPECT_TRUE(loop_plans_from_json({{"A", json::array({1, {{"section_name", "V"}}})}}).at("A").empty());
  EXPECT_TRUE(loop_plans_from_json({{"A", "not a list"}}).empty());
  EXPECT_TRUE(section_cues_from_json({{"A", json::array({{{"source_name", "V"}}})}}).empty());
}
