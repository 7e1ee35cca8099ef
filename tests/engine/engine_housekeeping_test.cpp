// The housekeeping thread and the start-up survey against gigrail-livesim: every song's tempo and signature
// measured while stopped and the cursor back on the first song, the tablets' song information and music left
// (their setlist songs only), Live's loop switch at start and a foreign loop reported, never switched off.
// Also the pre-roll, which counts at the surveyed tempo and signature.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/wall_clock.hpp"
#include "engine_harness.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {
namespace {

class EngineHousekeepingTest : public EngineTestWithoutMidi {};

// Two tempos and a 3/4 song: A 16 beats at 120 (8 s), B 16 beats at 90 (10.67 s), C 12 beats at 120 in 3/4 (6 s).
json three_tempo_set(bool with_end = true) {
  json cues = {{{"name", "A"}, {"position", 0}}, {{"name", "B"}, {"position", 16}}, {{"name", "C"}, {"position", 32}}};
  if (with_end) cues.push_back({{"name", "END_LIVE"}, {"position", 44}});
  return {{"tempo", {{{"position", 0}, {"bpm", 120}}, {{"position", 16}, {"bpm", 90}}, {{"position", 32}, {"bpm", 120}}}},
          {"time_signatures",
           {{{"position", 0}, {"numerator", 4}, {"denominator", 4}}, {{"position", 32}, {"numerator", 3}, {"denominator", 4}}}},
          {"cue_points", cues},
          {"clip_trigger_quantization", 4}};
}

const std::string SURVEY_DONE = "Tempo/signature mesurés pour tous les markers : ";

std::vector<json> osc_received(LiveSim& live, const std::string& address) {
  std::vector<json> found;
  for (const json& e : live.trace->events("osc_received"))
    if (e["address"] == address) found.push_back(e);
  return found;
}

TEST_F(EngineHousekeepingTest, SurveyMeasuresEverySongThenPutsTheCursorBackOnTheFirst) {
  LiveSim live(three_tempo_set());
  FakeTablets tablets({"A", "B", "C"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log(SURVEY_DONE + "A=120bpm/4, B=90bpm/4, C=120bpm/3, END_LIVE=120bpm/3", 10.0))
      << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("Curseur repositionné sur 'A' au lancement.", 5.0)) << run.events.journal();
  // The return goes through a short playback, which stops a little after its target: well within the 0.8 beat
  // that the next PLAY accepts as in place.
  EXPECT_GE(live.position(), 0.0);
  EXPECT_LT(live.position(), 0.5);
  EXPECT_FALSE(live.playing());
  for (const json& stop : live.stops()) EXPECT_FALSE(stop["double_stop"].get<bool>());
  // The survey visited every song and END_LIVE.
  std::set<double> visited;
  for (const json& e : osc_received(live, std::string(live::CURRENT_SONG_TIME_SET_ADDRESS))) {
    visited.insert(e["args"][0].get<double>());
  }
  for (double position : {16.0, 32.0, 44.0}) EXPECT_TRUE(visited.contains(position)) << position;

  const auto durations = tablets.pushes("marker_durations");
  ASSERT_EQ(durations.size(), 1u);
  EXPECT_NEAR(durations[0]["A"].get<double>(), 8.0, 1e-6);
  EXPECT_NEAR(durations[0]["B"].get<double>(), 16.0 / 1.5, 1e-6);
  EXPECT_NEAR(durations[0]["C"].get<double>(), 6.0, 1e-6);
}

struct InfoCase {
  const char* name;
  std::vector<std::string> tablet_order;
  bool with_end;
  std::optional<double> music_remaining_s;  // A current at its start
  std::optional<std::string> next;
};

void PrintTo(const InfoCase& c, std::ostream* out) { *out << c.name; }

class SongInformationTest : public EngineHousekeepingTest, public ::testing::WithParamInterface<InfoCase> {};

// Song A current at its start, stopped: the countdown to its stop, the progress, and the music left in the
// tablets' setlist at each song's surveyed tempo.
TEST_P(SongInformationTest, TabletsGetTheCountdownAndTheMusicLeftOfTheirSetlist) {
  const InfoCase& c = GetParam();
  LiveSim live(three_tempo_set(c.with_end));
  FakeTablets tablets(c.tablet_order);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  // Two pushes after the survey: the second one sees the surveyed tempos.
  const std::size_t before = tablets.pushes("music_remaining").size();
  ASSERT_TRUE(eventually([&] { return tablets.pushes("music_remaining").size() >= before + 2; }, 6.0));
  // The survey's return stops a little after A's start; A plays at 120 bpm, two beats a second.
  const double played_s = live.position() / 2.0;
  const json remaining = tablets.pushes("music_remaining").back();
  if (c.music_remaining_s) {
    ASSERT_TRUE(remaining.is_number()) << remaining;
    EXPECT_NEAR(remaining.get<double>(), *c.music_remaining_s - played_s, 0.05);
  } else {
    EXPECT_TRUE(remaining.is_null()) << remaining;
  }
  const json info = tablets.pushes("next_marker_info").back();
  EXPECT_EQ(info["next"], c.next ? json(*c.next) : json()) << info;
  EXPECT_TRUE(info["previous"].is_null()) << info;
  // 16 beats at 120 bpm less a stop lead of at most one beat.
  ASSERT_TRUE(info["seconds"].is_number()) << info;
  EXPECT_GE(info["seconds"].get<double>(), 7.5 - played_s - 0.05);
  EXPECT_LE(info["seconds"].get<double>(), 8.0 - played_s + 0.05);
  EXPECT_NEAR(tablets.pushes("progress").back().get<double>(), played_s * 2.0 / 16.0 * 100.0, 0.5);
  ASSERT_FALSE(tablets.pushes("tempo").empty());
  EXPECT_EQ(tablets.pushes("tempo").back(), json(120.0));
  EXPECT_FALSE(tablets.pushes("metronome").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SongInformationTest,
    ::testing::Values(InfoCase{"WholeSet", {"A", "B", "C"}, true, 8.0 + 16.0 / 1.5 + 6.0, "B"},
                      InfoCase{"HiddenSongDoesNotCount", {"A", "C"}, true, 8.0 + 6.0, "C"},
                      InfoCase{"CurrentSongNotInTheSetlist", {"B", "C"}, true, std::nullopt, std::nullopt},
                      InfoCase{"LastSongWithoutEndOnlyMissesItsOwnDuration", {"A", "C"}, false, 8.0, "C"}),
    [](const ::testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.name); });

TEST_F(EngineHousekeepingTest, LoopLeftOnIsSwitchedOffAtStart) {
  json set = three_tempo_set();
  set["loop"] = {{"on", true}, {"start", 4}, {"length", 8}};
  LiveSim live(set);
  FakeTablets tablets({"A", "B", "C"});
  EngineRun run(&tablets);
  ASSERT_TRUE(run.events.wait_for_log(
      "Boucle Ableton désactivée au lancement : elle était allumée sur 4.0 → 12.0 beats sans que Gigrail l'ait armée",
      8.0))
      << run.events.journal();
  ASSERT_TRUE(eventually([&] { return !live.control.state()["loop"]["on"].get<bool>(); }, 2.0));
  const json loop = live.control.state()["loop"];
  EXPECT_DOUBLE_EQ(loop["start"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(loop["length"].get<double>(), 8.0);
}

TEST_F(EngineHousekeepingTest, ForeignLoopIsReportedAfterTwoReadingsAndLiftedWithOneLine) {
  LiveSim live(three_tempo_set());
  FakeTablets tablets({"A", "B", "C"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log(SURVEY_DONE, 10.0)) << run.events.journal();

  const std::string raised = "⚠️ Une boucle Ableton est active (8.0 → 16.0 beats) alors que Gigrail n'en a armé aucune";
  const std::string lifted = "La boucle Ableton est éteinte -- l'avertissement est levé.";
  const auto switched_on = std::chrono::steady_clock::now();
  live.control.command({{"cmd", "set_loop"}, {"on", true}, {"start", 8}, {"length", 8}});
  ASSERT_TRUE(run.events.wait_for_log(raised, 12.0)) << run.events.journal();
  const double waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - switched_on).count();
  EXPECT_GE(waited_s, 2.5) << "one reading is not enough";
  // The journal line is written just before the push, and drained on its own thread: wait for the push too.
  eventually([&] { return !tablets.pushes("foreign_loop").empty(); }, 2.0);
  EXPECT_EQ(tablets.pushes("foreign_loop"), std::vector<json>{json(true)});

  // Raised once per episode, and the switch stays the musician's.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(run.events.count_logs(raised), 1);
  EXPECT_TRUE(live.control.state()["loop"]["on"].get<bool>());
  EXPECT_TRUE(osc_received(live, std::string(live::LOOP_SET_ADDRESS)).empty());

  live.control.command({{"cmd", "set_loop"}, {"on", false}});
  ASSERT_TRUE(run.events.wait_for_log(lifted, 8.0)) << run.events.journal();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(run.events.count_logs(lifted), 1);
  EXPECT_EQ(tablets.pushes("foreign_loop"), (std::vector<json>{json(true), json(false)}));
}

// A 3/4 song at 120 bpm, two bars of pre-roll: the tablets count 6 beats (3 s) after the 2 s announcement, and
// Live starts from the song's start when they reach the end of the count, 5 s after the PLAY.
TEST_F(EngineHousekeepingTest, PreRollCountsTheSurveyedSignatureBeforeLiveStarts) {
  json set = {{"tempo", 120},
              {"time_signatures", {{{"position", 0}, {"numerator", 3}, {"denominator", 4}}}},
              {"cue_points", {{{"name", "Valse"}, {"position", 0}}, {{"name", "END_LIVE"}, {"position", 48}}}},
              {"clip_trigger_quantization", 4}};
  LiveSim live(set);
  FakeTablets tablets({"Valse"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log(SURVEY_DONE + "Valse=120bpm/3, END_LIVE=120bpm/3", 10.0))
      << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  run.engine->handle_preroll_measures(2);

  const double requested_at = wall_clock_seconds();
  run.engine->handle_play_request();
  const auto prerolls = tablets.prerolls();
  ASSERT_EQ(prerolls.size(), 1u);
  EXPECT_EQ(prerolls[0].first, "Valse");
  EXPECT_DOUBLE_EQ(prerolls[0].second, 6.0);
  const auto start = live.trace->wait_for("transport_start", 3.0, [&](const json& e) {
    return e["t_us"].get<double>() / 1e6 > requested_at;
  });
  ASSERT_TRUE(start) << live.trace->tail(20);
  const double delay_s = (*start)["t_us"].get<double>() / 1e6 - requested_at;
  EXPECT_GE(delay_s, 5.0 - 0.05) << "Live started before the count ended";
  EXPECT_LE(delay_s, 5.0 + 0.6);  // the precise figure is the transport benchmark's
  EXPECT_LE(std::abs((*start)["position"].get<double>()), 0.5) << start->dump();
  EXPECT_TRUE(run.events.wait_for_log("[diag] Pré-roll : annonce 'Valse' (2s) puis 6 temps (2 mesure(s)) à 120bpm",
                                      1.0))
      << run.events.journal();
}

}  // namespace
}  // namespace gigrail::engine
