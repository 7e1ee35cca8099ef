// The tablets' mixer against gigrail-livesim over real UDP: what Live has is read back track by track, every
// write lands in Live's state, and the output meters are polled only while someone watches them.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_harness.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {
namespace {

// Used for the tablets and for the simulated set alike, so both sides agree on the songs.
const std::vector<std::string> SONGS = {"S1", "S2"};

// The tablets, also recording the meter levels pushed to them.
class MeterTablets : public FakeTablets {
 public:
  MeterTablets() : FakeTablets(SONGS) {}
  // Levels are pushed while the test thread reads them, so both sides take the same lock. Arrival
  // order is kept for each track.
  void push_track_meter(int track_index, double level) override {
    std::lock_guard lock(_mutex);
    _levels[track_index].push_back(level);
  }
  // Indexing creates an empty list for a track that has had no push, so the answer is then 0
  // instead of an error.
  std::size_t level_count(int track_index) {
    std::lock_guard lock(_mutex);
    return _levels[track_index].size();
  }
  // Returns a copy made under the lock, so a caller can loop over it while new levels keep
  // arriving.
  std::vector<double> levels(int track_index) {
    std::lock_guard lock(_mutex);
    return _levels[track_index];
  }

 private:
  std::mutex _mutex;
  // Keyed by track index and never cleared: counts only grow, so a check that a track received
  // nothing must come before that track is watched.
  std::map<int, std::vector<double>> _levels;
};

json mixer_set(json tracks) {
  json set = show_set(SONGS, 64.0);
  set["tracks"] = std::move(tracks);
  set["metronome"] = false;
  set["master"] = {{"volume", 0.85},
                   {"cue_volume", 0.7},
                   {"output_routing",
                    {{"type", "Ext. Out"}, {"channel", "1/2"}, {"available_types", {"Ext. Out"}},
                     {"available_channels", {"1/2", "3/4"}}}}};
  return set;
}

// The tracks leave out different fields on purpose: SECTION has no solo, Pads no mute, Keys no
// colour. The list read back must fill these in as false and "#000000". The colour of Pads has a
// bit above the 24 of RGB, which must be dropped: 0x1ABCDEF reads back as "#abcdef".
json four_tracks() {
  // One clip long enough for both songs: 2 x 64 = 128 beats.
  const json clip = json::array({{{"name", "Intro"}, {"start", 0}, {"length", 128}}});
  return json::array({
      {{"name", "SECTION"}, {"mute", true}, {"color", 0xFF0000}, {"volume", 0.85}},
      {{"name", "Pads"}, {"solo", true}, {"color", 0x1ABCDEF}, {"volume", 0.5}},
      {{"name", "Bass"},
       {"color", 0x00FF00},
       {"volume", 0.6},
       {"clips", clip},
       {"input_routing",
        {{"type", "Ext. In"}, {"channel", "1"}, {"available_types", {"No Input", "Ext. In"}},
         {"available_channels", {"1", "2"}}}},
       {"output_routing",
        {{"type", "Master"}, {"channel", ""}, {"available_types", {"Master", "Ext. Out"}},
         {"available_channels", {"", "3/4"}}}}},
      {{"name", "Keys"}, {"volume", 0.25}, {"clips", clip}},
  });
}

class EngineMixerTest : public EngineTestWithoutMidi {};

// Counts what the simulator received, not what it answered, so the result measures the engine's
// polling pace. The size test comes first because the index is read from the single argument.
std::vector<json> meter_queries(LiveSim& live, int track_index) {
  std::vector<json> found;
  for (const json& e : live.trace->events("osc_received"))
    if (e["address"] == live::TRACK_OUTPUT_METER_GET_ADDRESS && e["args"].size() == 1 && e["args"][0] == track_index)
      found.push_back(e);
  return found;
}

// Matches the start of the address, so one routing prefix covers every address that continues it.
std::size_t received_on(LiveSim& live, std::string_view prefix) {
  std::size_t count = 0;
  for (const json& e : live.trace->events("osc_received"))
    if (e["address"].get<std::string>().starts_with(prefix)) ++count;
  return count;
}

TEST_F(EngineMixerTest, BeforeTheRunNothingIsAskedAndTheEmptyValuesAnswer) {
  MeterTablets tablets;
  EventQueue queue;
  EventRecorder events(queue);
  outputs::OutputManager outputs;
  live::AbletonOSCClient osc;
  // The engine is built directly and not run, and there is no simulator, so no answer below can
  // come from Live. Declared last, it is destroyed first, before the queue, outputs and client it
  // was given.
  EngineThread engine(outputs, queue, osc, AUTO_STOP_LEAD_BEATS, &tablets);
  EXPECT_EQ(engine.get_tracks_state(), json::array());
  EXPECT_EQ(engine.get_track_io_info(0), json::object());
  EXPECT_EQ(engine.get_track_available_channels(0, "input"), json::array());
  EXPECT_EQ(engine.get_master_io_info(), json::object());
  EXPECT_EQ(engine.get_master_available_channels(), json::array());
  EXPECT_EQ(engine.get_track_volume(0), 0.0);
  EXPECT_EQ(engine.get_master_volume(), 0.0);
  EXPECT_EQ(engine.get_master_cue_volume(), 0.0);
  EXPECT_FALSE(engine.handle_track_mute_toggle(0, true));
  EXPECT_FALSE(engine.handle_track_volume_set(0, 0.5));
  EXPECT_FALSE(engine.handle_metronome_toggle(true));
  EXPECT_FALSE(engine.handle_master_volume_set(0.5));
  EXPECT_TRUE(events.wait_for_log("[diag][Master] Moteur non démarré : demande de volume master ignorée.", 2.0));
  engine.handle_track_meter_subscribe(0);
  // Checks an absence: subscribing before the run must not start the polling thread, and 0.3 s is
  // the time given for a wrong start to show.
  EXPECT_FALSE(events.wait_for_log("[diag][VU-mètre] Thread de sondage démarré.", 0.3));
}

TEST_F(EngineMixerTest, TrackListMasterAndRoutingAreReadFromLive) {
  // The simulator is declared before the run, so it is still there while the engine is torn down.
  LiveSim live(mixer_set(four_tracks()));
  MeterTablets tablets;
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();

  const json tracks = run.engine->get_tracks_state();
  const json expected = json::array({
      {{"index", 0}, {"name", "SECTION"}, {"muted", true}, {"soloed", false}, {"color", "#ff0000"}},
      {{"index", 1}, {"name", "Pads"}, {"muted", false}, {"soloed", true}, {"color", "#abcdef"}},
      {{"index", 2}, {"name", "Bass"}, {"muted", false}, {"soloed", false}, {"color", "#00ff00"}},
      {{"index", 3}, {"name", "Keys"}, {"muted", false}, {"soloed", false}, {"color", "#000000"}},
  });
  // Exact comparison, so the order, the index and the set of keys count as well as the values.
  EXPECT_EQ(tracks, expected);

  const json io = run.engine->get_track_io_info(2);
  EXPECT_EQ(io, json({{"index", 2},
                      {"input_type", "Ext. In"},
                      {"input_channel", "1"},
                      {"output_type", "Master"},
                      {"output_channel", ""},
                      {"available_input_types", {"No Input", "Ext. In"}},
                      {"available_input_channels", {"1", "2"}},
                      {"available_output_types", {"Master", "Ext. Out"}},
                      {"available_output_channels", {"", "3/4"}}}));
  EXPECT_EQ(run.engine->get_track_available_channels(2, "input"), json({"1", "2"}));
  EXPECT_EQ(run.engine->get_track_available_channels(2, "output"), json({"", "3/4"}));
  // A track Live does not have answers nothing: every field keeps its default.
  const json missing = run.engine->get_track_io_info(9);
  // The "?" tells an unanswered field from a real empty one: track 2 above has an output channel
  // that is truly "".
  EXPECT_EQ(missing["input_type"], "?");
  EXPECT_EQ(missing["available_output_channels"], json::array());

  // A 32-bit float, the usual OSC number, holds 0.6 as about 0.60000002, so these reads are
  // compared with a small tolerance.
  EXPECT_NEAR(run.engine->get_track_volume(2), 0.6, 1e-6);
  EXPECT_NEAR(run.engine->get_track_volume(3), 0.25, 1e-6);
  // A missing track reads as 0.0, the same value as a fader fully down; callers cannot tell the
  // two apart from this number.
  EXPECT_EQ(run.engine->get_track_volume(9), 0.0);
  EXPECT_NEAR(run.engine->get_master_volume(), 0.85, 1e-6);
  // The expected text stops after "[0.85" because the raw reply may carry more digits than the
  // rounded 0.850.
  EXPECT_TRUE(run.events.wait_for_log(
      "[diag][Master] /live/song/get/master_volume -> 0.850 (réponse brute: [0.85", 2.0))
      << run.events.journal();
  EXPECT_NEAR(run.engine->get_master_cue_volume(), 0.7, 1e-6);
  EXPECT_EQ(run.engine->get_master_io_info(), json({{"output_type", "Ext. Out"},
                                                    {"output_channel", "1/2"},
                                                    {"available_output_types", {"Ext. Out"}},
                                                    {"available_output_channels", {"1/2", "3/4"}}}));
  EXPECT_EQ(run.engine->get_master_available_channels(), json({"1/2", "3/4"}));
}

// Unlike the test before the run, Live is connected here: the empty list stands for a set of zero
// tracks, not for a missing engine.
TEST_F(EngineMixerTest, ASetWithoutTracksGivesAnEmptyList) {
  LiveSim live(mixer_set(json::array()));
  MeterTablets tablets;
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  EXPECT_EQ(run.engine->get_tracks_state(), json::array());
}

TEST_F(EngineMixerTest, WritesReachLive) {
  LiveSim live(mixer_set(four_tracks()));
  MeterTablets tablets;
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  // Asks for the state anew on each call and returns a copy of the track, so it can be used inside
  // a wait and never refers to a temporary.
  const auto track = [&](int index) { return live.control.state()["tracks"][index]; };

  EXPECT_TRUE(run.engine->handle_track_mute_toggle(0, false));
  EXPECT_TRUE(run.engine->handle_track_mute_toggle(3, true));
  EXPECT_TRUE(run.engine->handle_track_solo_toggle(1, false));
  // Out of range on purpose: 1.7 must arrive as 1.0 and the -0.2 below as 0.0. Such values are
  // clamped and still return true; only NaN is refused further down.
  EXPECT_TRUE(run.engine->handle_track_volume_set(2, 1.7));
  EXPECT_TRUE(run.engine->handle_track_volume_set(3, -0.2));
  EXPECT_TRUE(run.engine->handle_track_routing_set(2, "output", "type", "Ext. Out"));
  EXPECT_TRUE(run.engine->handle_track_routing_set(2, "input", "channel", "2"));
  EXPECT_TRUE(run.engine->handle_master_volume_set(0.4));
  EXPECT_TRUE(run.engine->handle_master_cue_volume_set(3.0));
  EXPECT_TRUE(run.engine->handle_master_routing_set("channel", "3/4"));
  EXPECT_TRUE(run.engine->handle_metronome_toggle(true));
  // The metronome is written last, so once it shows in Live's state the earlier writes should have
  // been handled too. This is why most checks below read the state once, without waiting.
  EXPECT_TRUE(eventually([&] { return live.control.state()["metronome"] == true; }, 3.0));
  // Track 0 began muted and track 3 unmuted, so both directions of the mute are proved by a
  // change.
  EXPECT_TRUE(eventually([&] { return track(0)["mute"] == false && track(3)["mute"] == true; }, 3.0));
  EXPECT_EQ(track(1)["solo"], false);
  // The limits 0 and 1 are exact in any float width, so the clamped values need no tolerance.
  EXPECT_DOUBLE_EQ(track(2)["volume"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(track(3)["volume"].get<double>(), 0.0);
  EXPECT_EQ(track(2)["output_routing"]["type"], "Ext. Out");
  EXPECT_EQ(track(2)["input_routing"]["channel"], "2");
  const json master = live.control.state()["master"];
  EXPECT_NEAR(master["volume"].get<double>(), 0.4, 1e-6);
  EXPECT_DOUBLE_EQ(master["cue_volume"].get<double>(), 1.0);
  EXPECT_EQ(master["output_routing"]["channel"], "3/4");
  EXPECT_TRUE(run.events.wait_for_log("[diag][Master] Envoi /live/song/set/master_volume volume=0.400", 2.0));

  // Refused before anything leaves: NaN volumes and routing pairs that name no field.
  const std::size_t volume_writes = received_on(live, "/live/track/set/volume");
  const std::size_t routing_writes = received_on(live, "/live/track/set/input_routing");
  // NaN compares false with both limits, so clamping alone would let it through; it has to be
  // refused on its own.
  EXPECT_FALSE(run.engine->handle_track_volume_set(2, std::nan("")));
  EXPECT_FALSE(run.engine->handle_master_volume_set(std::nan("")));
  // Each refused pair breaks one part: "volume" is no routing field, "sidechain" is no direction,
  // and the master call takes a field, not "input".
  EXPECT_FALSE(run.engine->handle_track_routing_set(2, "input", "volume", "2"));
  EXPECT_FALSE(run.engine->handle_track_routing_set(2, "sidechain", "type", "Master"));
  EXPECT_FALSE(run.engine->handle_master_routing_set("input", "1/2"));
  EXPECT_TRUE(run.engine->handle_metronome_toggle(false));  // a later write as a marker of the order
  // Waiting for the marker gives the equal counts their meaning: a refused write that had left
  // anyway would have been sent before it.
  EXPECT_TRUE(eventually([&] { return live.control.state()["metronome"] == false; }, 3.0));
  EXPECT_EQ(received_on(live, "/live/track/set/volume"), volume_writes);
  EXPECT_EQ(received_on(live, "/live/track/set/input_routing"), routing_writes);
  EXPECT_NEAR(live.control.state()["master"]["volume"].get<double>(), 0.4, 1e-6);
}

TEST_F(EngineMixerTest, MetersArePolledWhileWatchedAndReachTheTablets) {
  LiveSim live(mixer_set(four_tracks()));
  MeterTablets tablets;
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  run.engine->handle_play_request(true);
  ASSERT_TRUE(eventually([&] { return live.playing(); }, 3.0));

  // Two watchers of track 3 and one leaves: still polled, about every 0.09 s.
  run.engine->handle_track_meter_subscribe(3);
  run.engine->handle_track_meter_subscribe(3);
  EXPECT_TRUE(run.events.wait_for_log("[diag][VU-mètre] Thread de sondage démarré.", 2.0));
  run.engine->handle_track_meter_unsubscribe(3);
  // The baseline is taken after the unsubscribe, so the window measures polling with a single
  // watcher left. At one round per 0.09 s, 1500 ms gives 16 rounds; one thread per watcher would
  // give about 33 and break the upper bound.
  const std::size_t before = meter_queries(live, 3).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::size_t in_window = meter_queries(live, 3).size() - before;
  EXPECT_GE(in_window, 6u);   // 16 at the nominal pace
  EXPECT_LE(in_window, 20u);  // never faster than one round per 0.09 s
  EXPECT_TRUE(eventually([&] { return tablets.level_count(3) >= 3; }, 2.0));
  for (const double level : tablets.levels(3)) {
    EXPECT_GE(level, 0.0);
    EXPECT_LE(level, 1.0);
  }
  // Matches the fixed parts of the statistics line and leaves out the measured figures. The
  // payload type is tested first because reading a non-string as a string throws.
  EXPECT_TRUE(run.events.wait_for([](const Event& e) {
    if (e.kind != "log" || !e.payload.is_string()) return false;
    const std::string line = e.payload.get<std::string>();
    return line.starts_with("[diag][VU-mètre] ") && line.find(" requêtes envoyées / ") != std::string::npos &&
           line.find("(1 piste(s) sondée(s) -- ~") != std::string::npos &&
           line.ends_with(" réponses/s/piste en moyenne, plafond théorique ~10/s/piste, tick AbletonOSC ~100ms).");
  }, 4.0)) << run.events.journal();

  // A reply for a track nobody watches goes nowhere.
  run.osc.send(live::TRACK_OUTPUT_METER_GET_ADDRESS, {std::int32_t(2)});
  EXPECT_TRUE(live.trace->wait_for("osc_reply_sent", 2.0, [](const json& e) {
    return e["address"] == live::TRACK_OUTPUT_METER_GET_ADDRESS && e["args"][0] == 2;
  }));
  // The pause starts once the simulator has replied, so it gives the engine time to wrongly
  // forward the level before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tablets.level_count(2), 0u);

  // The last watcher leaves: the polling ends and the thread with it.
  run.engine->handle_track_meter_unsubscribe(3);
  run.engine->handle_track_meter_unsubscribe(3);  // one too many stays at none
  EXPECT_TRUE(run.events.wait_for_log("[diag][VU-mètre] Thread de sondage arrêté (plus personne n'écoute) -- ", 2.0));
  // Lets queries already on their way reach the trace before the count is taken. The 700 ms that
  // follow would hold about seven rounds if polling went on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t settled = meter_queries(live, 3).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(meter_queries(live, 3).size(), settled);

  // Watching again starts a new thread.
  run.engine->handle_track_meter_subscribe(2);
  // The count covers the whole run, so a second start shows as 2.
  EXPECT_TRUE(eventually([&] { return run.events.count_logs("[diag][VU-mètre] Thread de sondage démarré.") == 2; }, 2.0));
  EXPECT_TRUE(eventually([&] { return tablets.level_count(2) >= 2; }, 2.0));
}

TEST_F(EngineMixerTest, SeveralTracksShareOneThreadWhichEndsWithTheEngine) {
  LiveSim live(mixer_set(four_tracks()));
  MeterTablets tablets;
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  run.engine->handle_track_meter_subscribe(2);
  run.engine->handle_track_meter_subscribe(3);
  EXPECT_TRUE(eventually([&] { return meter_queries(live, 2).size() >= 3 && meter_queries(live, 3).size() >= 3; }, 3.0));
  // Both tracks have been queried by now, so a single start line proves that the second
  // subscription joined the running thread.
  EXPECT_EQ(run.events.count_logs("[diag][VU-mètre] Thread de sondage démarré."), 1);
  // Neither track was unsubscribed, so the thread ends because of the engine's stop, even though
  // the awaited line says that nobody is listening.
  run.stop();
  EXPECT_TRUE(run.events.wait_for_log("[diag][VU-mètre] Thread de sondage arrêté (plus personne n'écoute) -- ", 2.0))
      << run.events.journal();
}

}  // namespace
}  // namespace gigrail::engine
