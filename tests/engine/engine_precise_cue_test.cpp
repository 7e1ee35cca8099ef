// The precise section-cue jump against gigrail-livesim over real UDP and real JACK MIDI: a cue leaving a
// section fires by the MIDI position protocol at the section's end, read from the tablets at that instant.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace gigrail::engine {
namespace {

const std::vector<std::string> SONGS = {"S1", "S2"};
constexpr double VERSE_END_BEATS = 8.0;  // 4 s into the show at 120 bpm
// Far looser than the precise path needs: the bound only tells a jump at the section's end from any other.
constexpr double LANDING_TOLERANCE_BEATS = 0.25;

// Two songs of 32 beats at 120 bpm; S1 has four sections of 8 beats on the SECTION track.
json sectioned_set() {
  json set = show_set(SONGS, 32.0);
  json clips = json::array();
  const char* names[] = {"Verse", "Chorus", "Bridge", "Outro"};
  for (int i = 0; i < 4; ++i) clips.push_back({{"name", names[i]}, {"start", i * 8.0}, {"length", 8.0}});
  set["tracks"] = json::array({{{"name", "SECTION"}, {"mute", true}, {"clips", clips}}});
  return set;
}

std::vector<json> midi_position_sets(LiveSim& live) {
  std::vector<json> found;
  for (const json& e : live.trace->events("position_set"))
    if (e["source"] == "midi") found.push_back(e);
  return found;
}

struct CueCase {
  const char* name;
  SectionCueTarget target;
  bool remove_once_scheduled;
  std::function<void(LiveSim&, EngineRun&, FakeTablets&)> check;
};

// Test names show the case, not its bytes.
void PrintTo(const CueCase& c, std::ostream* out) { *out << c.name; }

class EnginePreciseCueTest : public EngineTest, public ::testing::WithParamInterface<CueCase> {};

const std::string SCHEDULED = "[diag-detail][CUE PRÉCIS] Programmé pour 'Verse' -> '";

const CueCase CASES[] = {
    {"JumpsAtTheSectionEndByMidi", {"Bridge", 16.0}, false,
     [](LiveSim& live, EngineRun& run, FakeTablets& tablets) {
       EXPECT_TRUE(run.events.wait_for_log(SCHEDULED + "Bridge' (envoi visé à 8.00 beats).", 1.0))
           << run.events.journal();
       ASSERT_TRUE(run.events.wait_for_log("[MIDI] Cue précis 'Verse'@0.00 -> 'Bridge'@16.00 envoyé.", 6.0))
           << run.events.journal();
       ASSERT_TRUE(eventually([&] { return !midi_position_sets(live).empty(); }, 2.0)) << live.trace->tail(20);
       const json jump = midi_position_sets(live).front();
       EXPECT_NEAR(jump["from"].get<double>(), VERSE_END_BEATS, LANDING_TOLERANCE_BEATS) << jump.dump();
       EXPECT_NEAR(jump["position"].get<double>(), 16.0, 0.01) << jump.dump();
       const auto cleared = tablets.cleared_cues();
       ASSERT_EQ(cleared.size(), 1u);
       EXPECT_EQ(cleared[0], (json{{"song", "S1"}, {"section", "Verse"}, {"notify", false}}));
       EXPECT_FALSE(tablets.get_section_cue("S1", "Verse", 0.0)) << "fired once";
     }},
    {"TargetReachedNaturallySchedulesNothing", {"Chorus", 8.0}, false,
     [](LiveSim& live, EngineRun& run, FakeTablets& tablets) {
       EXPECT_TRUE(run.events.wait_for_log(
           "[diag-detail] Cue précis 'Verse' : cible déjà atteinte naturellement, rien à programmer.", 4.0))
           << run.events.journal();
       ASSERT_TRUE(eventually([&] { return live.position() > VERSE_END_BEATS + 1.0; }, 6.0));
       EXPECT_TRUE(midi_position_sets(live).empty()) << live.trace->tail(20);
       EXPECT_EQ(run.events.count_logs(SCHEDULED), 0);
       EXPECT_TRUE(tablets.cleared_cues().empty());
     }},
    {"CueRemovedBeforeTheSectionEndFiresNothing", {"Bridge", 16.0}, true,
     [](LiveSim& live, EngineRun& run, FakeTablets&) {
       EXPECT_TRUE(run.events.wait_for_log(
           "[diag] Cue précis annulé pour 'Verse' : cue retiré ou modifié entre-temps -- rien à envoyer.", 6.0))
           << run.events.journal();
       EXPECT_TRUE(midi_position_sets(live).empty()) << live.trace->tail(20);
       EXPECT_EQ(run.events.count_logs("[MIDI] Cue précis"), 0);
     }},
};

TEST_P(EnginePreciseCueTest, FiresAtTheSectionEndWhatTheTabletsHoldThen) {
  const CueCase& c = GetParam();
  LiveSim live(sectioned_set(), {"--beat-delay-ms", "3", "--beat-jitter-ms", "2"});
  FakeTablets tablets(SONGS);
  tablets.set_section_cue("S1", "Verse", 0.0, c.target);
  EngineRun run(&tablets);
  ASSERT_NO_FATAL_FAILURE(start_in_midi_mode(run, live));

  run.engine->handle_play_request(true);
  ASSERT_TRUE(live.playing());
  if (c.remove_once_scheduled) {
    ASSERT_TRUE(run.events.wait_for_log(SCHEDULED, 4.0)) << run.events.journal();
    tablets.clear_section_cue("S1", "Verse", 0.0, true);
  }
  c.check(live, run, tablets);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnginePreciseCueTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gigrail::engine
