// PLAY, STOP, taps and jumps against gigrail-livesim over real UDP and real JACK MIDI: STOP by the MIDI note,
// jumps by MIDI slot (numbered as the remote script numbers them), repositioning while stopped proven every
// time, and the OSC fallback when the remote script does not act on its notes.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace gigrail::engine {
namespace {

const std::vector<std::string> SONGS = {"S1", "S2", "S3", "S4"};
constexpr double SONG_BEATS = 16.0;  // 8 s at 120 bpm
constexpr std::int64_t LOOSE_MIDI_BOUND_US = 50000;

class EngineTransportMidiTest : public EngineTest {};

std::vector<json> notes_received(LiveSim& live, int channel, int note) {
  std::vector<json> found;
  for (const json& e : live.trace->events("midi_note_received"))
    if (e["channel"] == channel && e["note"] == note && e["kind"] == "note_on") found.push_back(e);
  return found;
}

std::vector<json> osc_received(LiveSim& live, const std::string& address) {
  std::vector<json> found;
  for (const json& e : live.trace->events("osc_received"))
    if (e["address"] == address) found.push_back(e);
  return found;
}

TEST_F(EngineTransportMidiTest, StopGoesByTheMidiNoteAndASecondStopParksOnTheFirstSong) {
  LiveSim live(show_set(SONGS, SONG_BEATS), {});
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  EXPECT_TRUE(run.events.wait_for_log("STOP par MIDI actif.", 1.0)) << run.events.journal();
  EXPECT_TRUE(run.events.wait_for_log("🧪 JUMP par MIDI actif pendant la lecture (expérimental)", 1.0));
  ASSERT_TRUE(midi_wired(live));

  run.engine->handle_play_request();
  ASSERT_TRUE(live.playing());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  run.engine->handle_stop_request();
  const auto stop = live.trace->wait_for("transport_stop", 1.0);
  ASSERT_TRUE(stop) << live.trace->tail(20);
  EXPECT_EQ((*stop)["source"], "midi");
  const auto stop_notes = notes_received(live, 0, 60);
  ASSERT_EQ(stop_notes.size(), 1u);
  EXPECT_LT((*stop)["t_us"].get<std::int64_t>() - stop_notes[0]["t_us"].get<std::int64_t>(), LOOSE_MIDI_BOUND_US);
  EXPECT_TRUE(osc_received(live, "/live/song/stop_playing").empty());

  // Stopped well inside S1: the second STOP puts the cursor back on S1 through a proven repositioning.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.engine->handle_stop_request();
  EXPECT_TRUE(run.events.wait_for_log("STOP (double) : repositionné directement sur 'S1'.", 1.0)) << run.events.journal();
  const json state = live.control.state();
  EXPECT_FALSE(state["playing"].get<bool>());
  EXPECT_GE(state["position"].get<double>(), 0.008);
  EXPECT_LE(state["position"].get<double>(), 1.5);
  for (const json& e : live.stops()) EXPECT_FALSE(e["double_stop"].get<bool>()) << "Live never sees a double stop";
}

// A stray END_LIVE between songs takes a slot in the remote script's mapping: S3 is slot 3, not 2.
TEST_F(EngineTransportMidiTest, TapWhilePlayingJumpsByTheRemoteScriptsSlot) {
  const json set = {{"tempo", 120},
                    {"clip_trigger_quantization", 4},
                    {"cue_points",
                     {{{"name", "S1"}, {"position", 0}},
                      {{"name", "S2"}, {"position", 32}},
                      {{"name", "END_LIVE"}, {"position", 24}},
                      {{"name", "S3"}, {"position", 48}},
                      {{"name", "END_LIVE"}, {"position", 64}}}}};
  LiveSim live(set, {});
  FakeTablets tablets({"S1", "S2", "S3"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  ASSERT_TRUE(midi_wired(live));
  run.engine->request_jump_mapping_refresh();
  ASSERT_TRUE(live.trace->wait_for("jump_mapping_rebuilt", 1.0));

  run.engine->handle_play_request();
  run.engine->notify_manual_trigger("S3");
  EXPECT_TRUE(run.events.wait_for_log("[diag-detail][MIDI JUMP] 'S3' (index chrono=3) envoyé par MIDI (lecture en cours).",
                                      1.0))
      << run.events.journal();
  const auto jump = live.trace->wait_for("cue_jump", 1.0);
  ASSERT_TRUE(jump) << live.trace->tail(20);
  EXPECT_EQ((*jump)["to"], 48.0);
  EXPECT_EQ(notes_received(live, 1, 3).size(), 1u) << "slot 3: channel 1, note 3";
  EXPECT_TRUE(osc_received(live, "/live/song/cue_point/jump").empty());
  EXPECT_EQ(run.current_song(), "S3");
}

// Each tap while stopped briefly plays through the song's start and stops just after it, never at 0.
TEST_F(EngineTransportMidiTest, TwentyTapsWhileStoppedEachEndProvenOnTheirSong) {
  LiveSim live(show_set(SONGS, SONG_BEATS), {});
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  ASSERT_TRUE(midi_wired(live));
  const std::string order[] = {"S3", "S2", "S4", "S1"};
  for (int tap = 0; tap < 20; ++tap) {
    const std::string& song = order[tap % 4];
    SCOPED_TRACE("tap " + std::to_string(tap) + " on " + song);
    const double target = SONG_BEATS * (song[1] - '1');
    run.engine->notify_manual_trigger(song);
    const json state = live.control.state();
    EXPECT_FALSE(state["playing"].get<bool>());
    EXPECT_GE(state["position"].get<double>(), target + 0.008) << run.events.journal();
    EXPECT_LE(state["position"].get<double>(), target + 1.5);
    EXPECT_GE(state["resume_point"].get<double>(), target + 0.008) << "Live resumes from there too";
    EXPECT_LE(state["resume_point"].get<double>(), target + 1.5);
    EXPECT_EQ(run.current_song(), song);
  }
  for (const json& e : live.stops()) EXPECT_FALSE(e["double_stop"].get<bool>());
  EXPECT_EQ(run.events.count_logs("⚠️ Repositionnement vers"), 0);
}

// The remote script's ports are open but it ignores every note: the automatic stop's verification stops
// Live by OSC.
TEST_F(EngineTransportMidiTest, StopIgnoredByAnUnwiredScriptIsResentByOsc) {
  LiveSim live(show_set(SONGS, 8.0), {"--midi-unwired"});
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  ASSERT_TRUE(midi_wired(live));
  run.engine->handle_play_request();
  ASSERT_TRUE(run.events.wait_for_log("[diag-detail] STOP (auto-stop) : Ableton arrêté après 1 renvoi(s) par OSC.", 10.0))
      << run.events.journal();
  const auto stops = live.stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["source"], "osc");
  EXPECT_EQ(notes_received(live, 0, 60).size(), 1u);
  EXPECT_EQ(osc_received(live, "/live/song/stop_playing").size(), 1u);
}

}  // namespace
}  // namespace gigrail::engine
