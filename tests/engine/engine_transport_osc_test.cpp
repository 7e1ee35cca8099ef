// PLAY, STOP, taps and jumps against gigrail-livesim over real UDP, with the MIDI link down (no JACK server
// to be found): everything goes by OSC, the stop verification re-sends at most twice and never on a missing
// answer, the destination after an automatic stop follows the tablets' order.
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
#include "live/osc_addresses.hpp"

namespace gigrail::engine {
namespace {

using ::testing::HasSubstr;

// Each test builds the same chain: a simulated Live holding the song set, fake tablets that give
// the song order, and an engine run that must be connected and have surveyed the set before the
// test acts. Requests go in through the engine's own handlers, while the simulator's control
// channel changes Live behind the engine's back or makes it misbehave. Outcomes are read from the
// simulator's trace and state on one side and from the engine's log lines, callbacks and current
// song on the other. Checks that something did not happen come after a wait or after a later log
// line, since an early look would prove nothing.
const std::vector<std::string> SONGS = {"S1", "S2", "S3", "S4"};
// Songs lie end to end, so with this length S2 starts at beat 16, S3 at 32 and S4 at 48; the
// positions expected below follow from that.
constexpr double SONG_BEATS = 16.0;  // 8 s at 120 bpm

class EngineTransportOscTest : public EngineTestWithoutMidi {};

// Filters the simulator's trace down to the requests that reached one OSC address, in trace order.
// The result is a copy taken at the time of the call, so an empty one says nothing about messages
// still on their way.
std::vector<json> osc_received(LiveSim& live, const std::string& address) {
  std::vector<json> found;
  for (const json& e : live.trace->events("osc_received"))
    if (e["address"] == address) found.push_back(e);
  return found;
}

TEST_F(EngineTransportOscTest, WithoutTheMidiLinkPlayTapAndStopGoByOsc) {
  LiveSim live(show_set(SONGS, SONG_BEATS));
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  // The expected text stops at the opening parenthesis, so the check does not depend on the reason
  // given for the MIDI failure.
  EXPECT_TRUE(run.events.wait_for_log(
      "STOP par MIDI indisponible pour cette session (impossible de créer le port MIDI virtuel après 3 tentatives (",
      1.0));
  EXPECT_EQ(run.events.count_logs("🧪 JUMP par MIDI"), 0);

  run.engine->handle_play_request();
  EXPECT_TRUE(live.playing());
  const std::string direct_restart = "PLAY : position déjà correcte sur 'S1' — relance directe, sans repositionnement.";
  EXPECT_TRUE(run.events.wait_for_log(direct_restart, 2.0)) << run.events.journal();
  // The wait proves the line came at least once; the count proves it was not logged twice.
  EXPECT_EQ(run.events.count_logs(direct_restart), 1) << run.events.journal();
  EXPECT_EQ(osc_received(live, "/live/song/continue_playing").size(), 1u);
  EXPECT_TRUE(osc_received(live, "/live/song/start_playing").empty()) << "never from the start of the arrangement";

  run.engine->notify_manual_trigger("S3");
  const auto jump = live.trace->wait_for("cue_jump", 2.0);
  ASSERT_TRUE(jump) << live.trace->tail(20);
  // S3 is the third song, so its cue point lies at 2 x 16 = 32 beats.
  EXPECT_EQ((*jump)["to"], 32.0);
  const auto jumps = osc_received(live, "/live/song/cue_point/jump");
  ASSERT_EQ(jumps.size(), 1u);
  // Over OSC the jump carries the cue point's name, not the slot index that the MIDI link uses.
  EXPECT_EQ(jumps[0]["args"][0], "S3");
  EXPECT_EQ(run.current_song(), "S3");

  run.engine->handle_stop_request();
  ASSERT_TRUE(eventually([&] { return !live.playing(); }, 1.0));
  // A tap during playback jumps without stopping, so the request above accounts for the single
  // stop.
  ASSERT_EQ(live.stops().size(), 1u);
  EXPECT_EQ(live.stops()[0]["source"], "osc");
  // In Live a STOP sent while already stopped moves the playhead back to the start of the
  // arrangement, so a plain stop must never arrive twice.
  EXPECT_FALSE(live.stops()[0]["double_stop"].get<bool>());
}

TEST_F(EngineTransportOscTest, PlayWhilePlayingDoesNothingAndCallsOnAbort) {
  LiveSim live(show_set(SONGS, SONG_BEATS));
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  // Playback starts from Live's side, so the engine has to learn of it from Live rather than from
  // a request of its own.
  live.control.command({{"cmd", "play"}});
  // Gives the news that Live is playing time to reach the engine before PLAY is pressed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool started = false;
  bool aborted = false;
  // The two callbacks are mutually exclusive outcomes. Both flags are read as soon as the call
  // returns, so the engine must have decided and called back by then.
  run.engine->handle_play_request(false, nullptr, [&] { started = true; }, [&] { aborted = true; });
  EXPECT_FALSE(started);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(run.events.wait_for_log("PLAY : déjà en cours de lecture -- ignoré, aucune action", 1.0));
  EXPECT_TRUE(osc_received(live, "/live/song/continue_playing").empty());
  // The one start is the control command's; a second would mean the ignored PLAY had acted on
  // Live.
  EXPECT_EQ(live.trace->events("transport_start").size(), 1u);
}

// The playhead is moved off the song while stopped (by hand, a few beats): PLAY continues, then jumps back.
TEST_F(EngineTransportOscTest, PlayAwayFromTheActiveSongJumpsToItAfterContinuing) {
  LiveSim live(show_set(SONGS, SONG_BEATS));
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  // A tap while stopped makes S2 the active song and leaves Live stopped, which the next assertion
  // confirms before the playhead is moved.
  run.engine->notify_manual_trigger("S2");
  ASSERT_FALSE(live.playing());
  // 16 + 3 puts the playhead at beat 19, still inside S2 but away from its start; this is the
  // 19.000 expected in the log.
  live.control.command({{"cmd", "move_playhead"}, {"position", SONG_BEATS + 3.0}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  bool started = false;
  bool aborted = false;
  run.engine->handle_play_request(false, nullptr, [&] { started = true; }, [&] { aborted = true; });
  EXPECT_TRUE(started);
  EXPECT_FALSE(aborted);
  EXPECT_TRUE(run.events.wait_for_log("[diag] PLAY pressé : position réelle = 19.000", 1.0)) << run.events.journal();
  EXPECT_TRUE(run.events.wait_for_log("PLAY : relancé puis repositionné sur 'S2' (beat 16.00).", 1.0))
      << run.events.journal();
  const json state = live.control.state();
  EXPECT_TRUE(state["playing"].get<bool>());
  // The upper bound is what proves the jump. A playhead that had merely continued from beat 19
  // would now be past it, while one sent back to 16 has 3 beats, or 1.5 s at 120 bpm, before it
  // gets there.
  EXPECT_GE(state["position"].get<double>(), SONG_BEATS);
  EXPECT_LE(state["position"].get<double>(), SONG_BEATS + 3.0) << "playing from S2's start again";
  const auto starts = live.trace->events("transport_start");
  const auto jumps = live.trace->events("cue_jump");
  // Calling back() on an empty vector is undefined, so the test must end here if no jump was
  // traced.
  ASSERT_FALSE(jumps.empty());
  // The last event of each kind is compared, so starts and jumps traced before this PLAY do not
  // disturb the order check.
  EXPECT_LT(starts.back()["t_us"].get<std::int64_t>(), jumps.back()["t_us"].get<std::int64_t>())
      << "the jump comes after the continue";
}

// Stopped next to the first song's start, a second STOP only makes the first song active again.
TEST_F(EngineTransportOscTest, DoubleStopNextToTheFirstSongOnlyReselectsIt) {
  LiveSim live(show_set(SONGS, SONG_BEATS));
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  run.engine->notify_manual_trigger("S2");
  ASSERT_EQ(run.current_song(), "S2");
  // The playhead now sits 0.4 beats after S1's start while S2 is still the active song, so the
  // selection and the position disagree.
  live.control.command({{"cmd", "move_playhead"}, {"position", 0.4}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The tap on S2 has already left events of its own, so both counts are taken as baselines just
  // before the STOP under test.
  const std::size_t starts = live.trace->events("transport_start").size();
  const std::size_t dispatched = run.dispatched->names().size();

  run.engine->handle_stop_request();
  // Read straight after the call: the new selection must be in place when the request returns.
  EXPECT_EQ(run.current_song(), "S1");
  // Leaves time for an unwanted start or dispatch to show up before the counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(live.trace->events("transport_start").size(), starts) << "no repositioning";
  EXPECT_TRUE(live.stops().size() == 1u) << "only the tap's own STOP";
  EXPECT_EQ(run.dispatched->names().size(), dispatched) << "no dispatch";
  EXPECT_EQ(run.events.count_logs("STOP (double)"), 0);
}

// A quantized cue jump lands on the next two-bar boundary, long after the budget: never reported as done.
TEST_F(EngineTransportOscTest, PlayWhoseJumpDoesNotConvergeIsNotLoggedAsRepositioned) {
  LiveSim live(show_set(SONGS, SONG_BEATS));
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  run.engine->notify_manual_trigger("S2");
  live.control.command({{"cmd", "move_playhead"}, {"position", SONG_BEATS + 3.0}});
  // A second OSC client with its own reply port, 11002, plays an operator changing a setting in
  // Live, apart from the engine's connection.
  live::AbletonOSCClient operator_osc("127.0.0.1", 11000, "127.0.0.1", 11002);
  // In 4/4, two bars are 8 beats, so from beat 19 the next boundary is 24: 5 beats, or 2.5 s at
  // 120 bpm.
  operator_osc.send(live::QUANTIZATION_SET_ADDRESS, {3});  // 2 bars
  // The setting travels by UDP, so the simulator's state is polled until it shows; a PLAY sent
  // earlier could still jump unquantized.
  ASSERT_TRUE(eventually([&] { return live.control.state()["clip_trigger_quantization"] == 3; }, 1.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  run.engine->handle_play_request();
  EXPECT_TRUE(run.events.wait_for_log("[diag] PLAY repositionné (sans arrêt intermédiaire) : dernière position vue = ", 1.0));
  EXPECT_TRUE(run.events.wait_for_log("⚠️ PLAY : relancé, mais le repositionnement sur 'S2' (beat 16.00) n'a pas été vu "
                                      "aboutir",
                                      1.0))
      << run.events.journal();
  // Checked after the warning has been seen, when the engine has already settled on its verdict.
  EXPECT_EQ(run.events.count_logs("PLAY : relancé puis repositionné sur"), 0);
  EXPECT_EQ(run.events.count_logs("[diag] PLAY repositionné (sans arrêt intermédiaire)"), 1);
}

// A standby's prepared PLAY: it starts only on the primary's signal.
TEST_F(EngineTransportOscTest, PreparedPlayStartsOnlyOnTheStartSignal) {
  LiveSim live(show_set(SONGS, SONG_BEATS));
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  run.engine->handle_preroll_measures(0);  // the gate alone decides
  // One row is one behaviour of the primary: what it does to the gate, whether Live should play
  // afterwards, the longest the request may take, and the start of the log line that tells the
  // outcome.
  struct Case {
    const char* name;
    std::function<void(PlayStartGate&)> peer;
    bool plays;
    double max_seconds;
    const char* log;
  };
  // The starting case comes last because it leaves Live playing, and a PLAY while playing is
  // ignored.
  const Case cases[] = {
      {"aborted", [](PlayStartGate& gate) { gate.abort(); }, false, 1.5, "[redondance] PLAY préparé mais le principal"},
      {"never started", [](PlayStartGate&) {}, false, 5.0, "[redondance] PLAY préparé mais le principal"},
      {"started", [](PlayStartGate& gate) { gate.start(); }, true, 2.5, "[redondance] Démarrage commun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A gate keeps its first final state, so a fresh one is needed for every case.
    PlayStartGate gate("0badcafe");
    std::thread peer([&] {
      // The delay lets the request below reach its wait first, so the signal has to wake it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.peer(gate);
    });
    bool aborted = false;
    const auto before = std::chrono::steady_clock::now();
    run.engine->handle_play_request(false, &gate, [] {}, [&] { aborted = true; });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    // The peer thread uses this iteration's gate by reference, so it must finish before the gate
    // is destroyed.
    peer.join();
    // An abort has to cut the wait short: 1.5 s is well under the 3 s that a silent primary costs.
    EXPECT_LT(took, c.max_seconds);
    if (std::string(c.name) == "never started") {
      EXPECT_GE(took, 3.0) << "waits 3 s for the signal";
    }
    EXPECT_TRUE(run.events.wait_for_log(c.log, 1.0));
    EXPECT_EQ(aborted, !c.plays);
    EXPECT_EQ(live.playing(), c.plays);
  }
  // Counted over the three cases together: the refused ones sent nothing, the started one sent a
  // single continue.
  EXPECT_EQ(osc_received(live, "/live/song/continue_playing").size(), 1u);
}

TEST_F(EngineTransportOscTest, StopThatLiveIgnoresIsResentTwiceThenReported) {
  // Songs of 8 beats last 4 s at 120 bpm, so the automatic stop at the end of S1 comes soon after
  // PLAY.
  LiveSim live(show_set(SONGS, 8.0), {"--no-midi", "--tick-ms", "20"});
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  // Three ignored stops cover the automatic STOP and both of its re-sends, which leads to the
  // final report.
  live.control.command({{"cmd", "fault"}, {"ignore_stops", 3}});  // the survey's own STOP goes through
  run.engine->handle_play_request();
  ASSERT_TRUE(run.events.wait_for_log("⚠️ STOP (auto-stop) : Ableton joue TOUJOURS après 2 renvoi(s) par OSC -- arrête-le "
                                      "à la main.",
                                      10.0))
      << run.events.journal();
  // One such line goes with each re-send; the failure after the last one gets the separate message
  // awaited above.
  EXPECT_EQ(run.events.count_logs("⚠️ STOP (auto-stop) sans effet : Ableton joue encore "), 2);
  // Room for a wrong further re-send. The fault is used up after three stops, so a fourth would
  // really stop Live and also fail the last check.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(osc_received(live, "/live/song/stop_playing").size(), 3u) << "the STOP and two re-sends, no more";
  EXPECT_EQ(live.trace->events("stop_ignored").size(), 3u);
  EXPECT_TRUE(live.playing());
}

TEST_F(EngineTransportOscTest, VerificationWithoutAnAnswerNeverResends) {
  LiveSim live(show_set(SONGS, 8.0), {"--no-midi", "--tick-ms", "20"});
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  // The STOP is lost and Live keeps playing, the very case where a re-send would help. Without an
  // answer the engine cannot tell this from a successful stop, and must hold back.
  live.control.command({{"cmd", "fault"}, {"ignore_stops", 1}});
  run.engine->handle_play_request();
  // Answers are cut after the automatic stop has fired, so the engine still follows the playhead
  // normally up to S2's start.
  ASSERT_TRUE(run.events.wait_for_log("[diag-detail] Auto-stop -- seuil déclenché sur 'S2'", 10.0))
      << run.events.journal();
  live.control.command({{"cmd", "fault"}, {"reply_loss_rate", 1.0}});  // before the check 0.5 s after the STOP
  EXPECT_TRUE(run.events.wait_for_log("⚠️ STOP (auto-stop) : impossible de vérifier qu'Ableton s'est arrêté (aucune "
                                      "réponse OSC) -- aucun renvoi, pour ne pas risquer un double-stop.",
                                      3.0))
      << run.events.journal();
  // Waits past the report, so that a late re-send would be counted below.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(osc_received(live, "/live/song/stop_playing").size(), 1u);
  EXPECT_EQ(run.events.count_logs("⚠️ STOP (auto-stop) sans effet"), 0);
}

// Tablet order S1, S3, S2, S4: S1 ends at S2's start in Live, but the next song is S3.
TEST_F(EngineTransportOscTest, AutomaticStopParksThePlayheadOnTheTabletsNextSong) {
  LiveSim live(show_set(SONGS, 8.0));
  FakeTablets tablets({"S1", "S3", "S2", "S4"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  run.engine->handle_play_request();
  // Songs are 8 beats long here, so S3 starts at 16 in Live while S1 ends at 8, where S2 begins.
  ASSERT_TRUE(run.events.wait_for_log(
      "[diag-detail] Correction de destination post-STOP : curseur réaligné sur 'S3'@16.00 (ordre tablette, différait "
      "du marker chronologique atteint naturellement).",
      12.0))
      << run.events.journal();
  const json state = live.control.state();
  EXPECT_FALSE(state["playing"].get<bool>());
  // These bounds are the window landing_is_proven accepts, 0.008 to 1.5 beats past the target: the
  // playhead really played through S3's start and was then stopped.
  EXPECT_GE(state["position"].get<double>(), 16.0 + 0.008);
  EXPECT_LE(state["position"].get<double>(), 16.0 + 1.5);
  EXPECT_EQ(run.current_song(), "S3");
  // Parking the playhead takes another start and stop, and none of those stops may hit a Live that
  // is already stopped.
  for (const json& stop : live.stops()) EXPECT_FALSE(stop["double_stop"].get<bool>());

  // The next PLAY resumes right there.
  run.engine->handle_play_request();
  // The direct restart shows that a parked position slightly past the start counts as being on S3,
  // so no second jump is made.
  EXPECT_TRUE(run.events.wait_for_log("PLAY : position déjà correcte sur 'S3'", 1.0)) << run.events.journal();
}

// Live's audio engine hangs (the transport says playing, the playhead never moves): the landing cannot be
// proven, the one repair sees nothing move, and the operator is told why.
TEST_F(EngineTransportOscTest, RepositioningOnALiveThatDoesNotPlayIsRepairedOnceAndReported) {
  LiveSim live(show_set(SONGS, SONG_BEATS), {"--no-midi", "--tick-ms", "20", "--frozen"});
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  // The survey's own return to S1 on this Live is not proven either.
  const int repairs_before = run.events.count_logs("[diag] Repositionnement vers");
  // A tap while stopped makes the engine place the playhead on S2 and prove it by playing through
  // the target, which a frozen Live cannot do.
  run.engine->notify_manual_trigger("S2");
  // A final reading of exactly 16.000 is no success: a playhead that had played would have ended
  // at least 0.008 beats further on.
  EXPECT_TRUE(run.events.wait_for_log("[diag] Repositionnement vers 'S2'@16.00 NON PROUVÉ (position finale lue = 16.000 "
                                      "beats : le STOP est arrivé avant la position) -- un nouvel essai, avec observation.",
                                      1.0))
      << run.events.journal();
  EXPECT_TRUE(run.events.wait_for_log(
      "[diag-detail] Nouvel essai de repositionnement vers 'S2'@16.00 : lecture JAMAIS vue avancer sur la cible (budget "
      "épuisé ; la tête de lecture n'a pas bougé du tout depuis le premier essai : Live ne lit pas), STOP confirmé, "
      "position finale lue = 16.000 beats -- NON PROUVÉ.",
      1.0));
  EXPECT_TRUE(run.events.wait_for_log("⚠️ Repositionnement vers 'S2' non prouvé après un second essai : Live ne lit pas", 1.0));
  // Subtracting the earlier count leaves out the survey's own failed return to S1.
  EXPECT_EQ(run.events.count_logs("[diag] Repositionnement vers") - repairs_before, 1) << "one repair only";
  EXPECT_EQ(osc_received(live, "/live/song/set/current_song_time").size(), 2u) << "one position per attempt";
  // The selection follows the tap even when the playhead's position could not be proven.
  EXPECT_EQ(run.current_song(), "S2");
  for (const json& stop : live.stops()) EXPECT_FALSE(stop["double_stop"].get<bool>());

  // The double STOP after it is not reported as a success either.
  run.engine->handle_stop_request();
  EXPECT_TRUE(run.events.wait_for_log("⚠️ STOP (double) : repositionnement sur 'S1' non prouvé", 1.0)) << run.events.journal();
  EXPECT_EQ(run.events.count_logs("STOP (double) : repositionné directement"), 0);
}

TEST_F(EngineTransportOscTest, NudgeJumpsByTheBeatsOfItsSecondsOnlyWhilePlaying) {
  LiveSim live(show_set(SONGS, SONG_BEATS));
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the housekeeping reads Live's tempo
  EXPECT_EQ(run.engine->nudge_playback_seconds(0.5), std::nullopt) << "stopped";
  run.engine->handle_play_request();
  // A nudge of zero is refused even while playing; the single jump counted at the end shows that
  // it sent nothing.
  EXPECT_EQ(run.engine->nudge_playback_seconds(0.0), std::nullopt);
  const std::optional<double> beats = run.engine->nudge_playback_seconds(0.005);
  ASSERT_TRUE(beats);
  // At 120 bpm there are 2 beats per second, so 0.005 s is 0.01 beats.
  EXPECT_NEAR(*beats, 0.01, 1e-9);
  // The nudge returns its beats without waiting for Live, so the message's arrival over UDP has to
  // be polled for.
  ASSERT_TRUE(eventually([&] { return !osc_received(live, "/live/song/jump_by").empty(); }, 1.0));
  const auto sent = osc_received(live, "/live/song/jump_by");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(sent[0]["args"][0].get<double>(), 0.01, 1e-6);
}

}  // namespace
}  // namespace gigrail::engine
