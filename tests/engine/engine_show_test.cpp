// The engine following a show played by gigrail-livesim over real UDP on loopback: start-up, natural song
// changes, the automatic stop with the tablets' successor, chaining, the end of the set, Live falling
// silent, and readings that jump (a playhead moved by hand, a wild reading).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/event_queue.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "core/wall_clock.hpp"
#include "engine_harness.hpp"
#include "livesim_harness.hpp"
#include "ltc/ltc_decoder.hpp"
#include "ltc_signal_generator.hpp"
#include "outputs/output_manager.hpp"
#include "outputs/web_control_output.hpp"

namespace gigrail::engine {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a real engine against a simulated Live and judges it from the outside. A test moves the
// simulator through its control channel, waits for a log line that marks the engine's reaction,
// then compares the simulator's stops and trace with the songs dispatched and pushed to the
// tablets. Since everything runs in real time, waits have deadlines and positions have tolerances.
// The simulator and tablets are declared before the engine run, so C++ destroys the run first,
// even when a failed ASSERT leaves the test early.
class EngineShowTest : public EngineTestWithoutMidi {};

// show_set spaces the songs evenly by the given number of beats. With 8.0 they start at beats 0,
// 8, 16 and 24 and the last one ends at 32; at two beats a second that is four seconds a song.
const std::vector<std::string> FOUR_SONGS = {"S1", "S2", "S3", "S4"};

TEST_F(EngineShowTest, StartWithLiveStoppedMakesTheFirstSongActiveAndPreparesLive) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  FakeTablets tablets(FOUR_SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  const auto markers = run.events.payloads("markers_updated");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].size(), 4u);
  EXPECT_EQ(markers[0][3]["name"], "S4");
  // S4 is the fourth marker, so it starts at 3 × 8 = 24 beats.
  EXPECT_EQ(markers[0][3]["position_beats"], 24.0);
  EXPECT_TRUE(run.events.wait_for_log("Quantification globale désactivée le temps du show (était : 4).", 1.0));
  const json state = live.control.state();
  EXPECT_EQ(state["clip_trigger_quantization"], 0);
  EXPECT_EQ(state["metronome"], true);
  EXPECT_EQ(state["beat_listeners"], 1);

  // Nothing should happen while Live is stopped, and only waiting can show that. A song dispatched
  // twice, a stray stop or a false natural detection would have time to appear here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_THAT(run.dispatched->names(), ElementsAre("S1"));
  EXPECT_THAT(tablets.active(), ElementsAre("S1"));
  EXPECT_TRUE(live.stops().empty());
  EXPECT_EQ(run.events.count_logs("(détection naturelle"), 0);

  run.stop();
  EXPECT_TRUE(run.events.wait_for([](const Event& e) { return e.kind == "status" && e.payload == "stopped"; }, 1.0));
  // The engine changed Live's quantization from 4 to 0 for the show. The restore and the end of
  // the beat subscription reach the simulator over UDP, so both are polled instead of read once.
  EXPECT_TRUE(eventually([&] { return live.control.state()["clip_trigger_quantization"] == 4; }, 1.0))
      << "Live gets its quantization back";
  EXPECT_TRUE(eventually([&] { return live.control.state()["beat_listeners"] == 0; }, 1.0));
}

// With no tablets there is no successor to park on, so Live plays through and the engine has to
// notice each new song from the position it reads.
TEST_F(EngineShowTest, WithoutTabletsEveryNaturalSongChangeIsDispatchedOnce) {
  LiveSim live(show_set(FOUR_SONGS, 4.0));  // two seconds a song
  live.control.command({{"cmd", "play"}});
  EngineRun run(nullptr);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("(détection naturelle, t=", 6.0)) << run.events.journal();
  // The result is deliberately left unchecked: on a timeout the comparison below fails and prints
  // the songs that did arrive, which says more than a plain false.
  eventually([&] { return run.dispatched->names().size() >= 4; }, 10.0);
  EXPECT_THAT(run.dispatched->names(), ElementsAre("S1", "S2", "S3", "S4")) << run.events.journal();
  // Four songs but three detections: S1 is already active at start-up, and only the passages into
  // S2, S3 and S4 count as natural changes.
  EXPECT_EQ(run.events.count_logs("(détection naturelle, t="), 3);
  EXPECT_TRUE(live.stops().empty()) << "no server, no automatic stop";
}

TEST_F(EngineShowTest, AutomaticStopAtEachSongEndParksLiveOnTheTabletSuccessor) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));  // four seconds a song
  live.control.command({{"cmd", "play"}});
  FakeTablets tablets(FOUR_SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();

  ASSERT_TRUE(run.events.wait_for_log("'S1' stoppé — curseur positionné sur 'S2' (déclenché à t=", 10.0))
      << run.events.journal();
  // The threshold is the next marker minus the fixed anticipation: 8.00 - 0.500 = 7.50 beats. The
  // fixed value applies because no latency has been calibrated in this run, as the message itself
  // says.
  EXPECT_TRUE(run.events.wait_for_log(
      "[diag-detail] Auto-stop -- seuil déclenché sur 'S2'@8.00 (ordre chronologique Ableton), seuil anticipé=7.50 "
      "(anticipation=0.500 beats, latence calibrée=inconnue -- repli fixe), position à la détection=",
      1.0));
  EXPECT_TRUE(run.events.wait_for_log("[diag-detail] Auto-stop S1 : position finale lue = ", 2.0));
  ASSERT_TRUE(eventually([&] { return !live.stops().empty(); }, 1.0));
  auto stops = live.stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["source"], "osc");
  // The threshold is half a beat before S2; the stop lands around it, never past the song's end.
  EXPECT_GE(stops[0]["position"].get<double>(), 7.4);
  EXPECT_LE(stops[0]["position"].get<double>(), 8.0);
  EXPECT_EQ(run.current_song(), "S2");
  EXPECT_THAT(tablets.active(), ElementsAre("S1", "S2"));
  // Live now rests close to the threshold that triggered the stop. The extra second gives later
  // passes the chance to fire again for S1, which must not happen.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(live.stops().size(), 1u) << "once per song";
  EXPECT_FALSE(live.playing());

  // Played on from where it stopped, the next song end stops Live again.
  live.control.command({{"cmd", "play"}, {"continue", true}});
  ASSERT_TRUE(run.events.wait_for_log("'S2' stoppé — curseur positionné sur 'S3' (déclenché à t=", 10.0))
      << run.events.journal();
  ASSERT_TRUE(eventually([&] { return live.stops().size() >= 2; }, 1.0));
  stops = live.stops();
  ASSERT_EQ(stops.size(), 2u);
  // S3 starts at beat 16, so the threshold is 15.5. The lower bound allows 0.1 beat before it, the
  // same margin as the 7.4 used for the first stop.
  EXPECT_GE(stops[1]["position"].get<double>(), 15.4);
  EXPECT_LE(stops[1]["position"].get<double>(), 16.0);
  EXPECT_THAT(tablets.active(), ElementsAre("S1", "S2", "S3"));
  EXPECT_EQ(run.events.count_logs("(détection naturelle"), 0) << "the engine moved the song itself";
}

TEST_F(EngineShowTest, ChainedSongPlaysOnIntoItsChronologicalSuccessorWithNothingSent) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  live.control.command({{"cmd", "play"}});
  // The second argument marks S1 as chained. The tablets' successor S2 is also the next marker in
  // Live, so letting playback cross beat 8 is enough.
  FakeTablets tablets(FOUR_SONGS, {"S1"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("'S1' enchaîné vers 'S2' (déclenché à t=", 10.0)) << run.events.journal();
  // The chaining message alone doesn't prove that Live was left untouched; a stop or a jump sent
  // just after it would show up within this half second.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(live.stops().empty());
  EXPECT_TRUE(live.trace->events("cue_jump").empty());
  EXPECT_TRUE(live.playing());
  EXPECT_THAT(tablets.active(), ElementsAre("S1", "S2"));
  EXPECT_TRUE(eventually([&] { return tablets.beats.load() >= 8; }, 2.0)) << "Live's beat pushes reach the tablets";
}

TEST_F(EngineShowTest, ChainedSongJumpsToATabletSuccessorThatIsNotNextInLive) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  live.control.command({{"cmd", "play"}});
  // The tablets put S3 after S1, while in Live S2 follows at beat 8. Playing on would reach the
  // wrong song, so this chaining needs an explicit jump to beat 16.
  FakeTablets tablets({"S1", "S3", "S2", "S4"}, {"S1"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("'S1' enchaîné vers 'S3' (déclenché à t=", 10.0)) << run.events.journal();
  const auto jump = live.trace->wait_for("cue_jump", 2.0);
  ASSERT_TRUE(jump);
  EXPECT_EQ((*jump)["cue"], "S3");
  EXPECT_TRUE(live.stops().empty());
  EXPECT_THAT(tablets.active(), ElementsAre("S1", "S3"));
}

TEST_F(EngineShowTest, LastSongOfTheTabletSetlistEndsTheSet) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  live.control.command({{"cmd", "play"}});
  // The setlist holds only S1 although Live has three more markers. The end of the set is
  // therefore decided by the tablets' order, not by what remains in Live.
  FakeTablets tablets({"S1"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log(
      "Fin du set : 'S1' est le dernier marker de la grille — lecture arrêtée (déclenché à t=", 10.0))
      << run.events.journal();
  ASSERT_TRUE(eventually([&] { return !live.playing(); }, 1.0));
  EXPECT_TRUE(eventually([&] { return live.stops().size() == 1; }, 1.0));
  // There is no successor, so the current song stays S1 even after the stop.
  EXPECT_EQ(run.current_song(), "S1");
  EXPECT_THAT(tablets.active(), ElementsAre("S1"));
}

TEST_F(EngineShowTest, TabletSuccessorMissingFromTheSetSendsNothing) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  live.control.command({{"cmd", "play"}});
  // Ghost is in the tablets' setlist but has no marker in Live, so there is no position to go to
  // and S1 has to remain the active song on the tablets.
  FakeTablets tablets({"S1", "Ghost"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log(
      "⚠️ Saut automatique après 'S1' : jump envoyé vers 'Ghost' mais introuvable dans engine.markers — état actif "
      "PAS mis à jour côté tablette. Vérifier une désynchronisation.",
      10.0))
      << run.events.journal();
  EXPECT_TRUE(live.stops().empty());
  EXPECT_THAT(tablets.active(), ElementsAre("S1"));
}

TEST_F(EngineShowTest, AnErrorInsideAPassIsLoggedAndTheLoopGoesOn) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  live.control.command({{"cmd", "play"}});
  FakeTablets tablets(FOUR_SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  // Set only after the connection, so start-up is not affected. Chain reads fail for 300 ms, about
  // 0.6 beat, which leaves the rest of S1 for the loop to recover.
  tablets.fail_chain_reads_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  EXPECT_TRUE(run.events.wait_for_log(
      "⚠️ Erreur inattendue dans la boucle de suivi (ignorée, reprise au prochain cycle) : setlist illisible", 2.0))
      << run.events.journal();
  // The stop at the end of S1 needs working passes, so this line shows that the loop survived the
  // error and still does its job.
  EXPECT_TRUE(run.events.wait_for_log("'S1' stoppé — curseur positionné sur 'S2'", 10.0)) << run.events.journal();
}

TEST_F(EngineShowTest, LiveSilentForThreeSecondsIsReportedOnceAndItsReturnOnce) {
  // 64 beats make S1 last 32 seconds, which keeps song ends and automatic stops out of the silence
  // being measured.
  LiveSim live(show_set({"S1", "S2"}, 64.0));
  live.control.command({{"cmd", "play"}});
  FakeTablets tablets({"S1", "S2"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Taken before the fault is sent. The engine counts from Live's last answer, which may be
  // slightly older than this instant, hence 2900 ms and not a full 3000 in the check below.
  const auto silence_start = std::chrono::steady_clock::now();
  live.control.command({{"cmd", "fault"}, {"silence_s", 5.0}});
  ASSERT_TRUE(run.events.wait_for_log(
      "[avertissement] Ableton ne répond plus depuis 3s -- vérifie qu'Ableton Live est toujours ouvert et connecté. "
      "[récepteur OSC actif, dernier message reçu il y a ",
      7.0))
      << run.events.journal();
  EXPECT_GE(std::chrono::steady_clock::now() - silence_start, std::chrono::milliseconds(2900));
  ASSERT_TRUE(run.events.wait_for_log("[avertissement] Ableton répond de nouveau.", 8.0)) << run.events.journal();
  // Leaves time for a repeated notice to arrive before the messages are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(run.events.count_logs("[avertissement] Ableton ne répond plus"), 1);
  EXPECT_EQ(run.events.count_logs("[avertissement] Ableton répond de nouveau."), 1);
  const auto link = run.events.payloads("ableton_link");
  ASSERT_EQ(link.size(), 2u);
  EXPECT_EQ(link[0]["unresponsive"], true);
  EXPECT_TRUE(link[0]["last_ok_at"].is_number());
  // Compared as a whole object: the recovery event carries the flag alone, without the last_ok_at
  // that goes with the silence event.
  EXPECT_EQ(link[1], (json{{"unresponsive", false}}));
  EXPECT_THAT(tablets.unresponsive_pushes(), ElementsAre(true, false));
}

TEST_F(EngineShowTest, APassWithLiveSilentEndsWithinThePositionTimeoutSoStopIsPrompt) {
  LiveSim live(show_set({"S1", "S2"}, 64.0));
  live.control.command({{"cmd", "play"}});
  FakeTablets tablets({"S1", "S2"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  // Thirty seconds outlast the whole test, so no late answer can release a waiting pass and make
  // the stop look quicker than it is.
  live.control.command({{"cmd", "fault"}, {"silence_s", 30.0}});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // passes now wait on unanswered queries
  run.engine->stop();
  // One position query (1.0 s) bounds a pass; the host waits no more than 2.0 s.
  EXPECT_TRUE(run.engine->wait_until_finished(2.0));
}

TEST_F(EngineShowTest, PlayheadMovedByHandWhileStoppedIsFollowedAfterConsistentReadings) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  FakeTablets tablets(FOUR_SONGS);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto moved_at = std::chrono::steady_clock::now();
  // Beat 26 lies inside S4, which covers 24 to 32. The jump skips S2 and S3, and neither may
  // appear among the active songs.
  live.control.command({{"cmd", "move_playhead"}, {"position", 26.0}});
  ASSERT_TRUE(run.events.wait_for_log(
      "Déplacement manuel du curseur détecté à t=26.00 beats (à l'arrêt) — resynchronisation sur 'S4'.", 5.0))
      << run.events.journal();
  // The lower bound matters as much as the message: a reaction faster than 400 ms would mean that
  // too few readings were enough to move the show.
  EXPECT_GE(std::chrono::steady_clock::now() - moved_at, std::chrono::milliseconds(400));
  EXPECT_THAT(tablets.active(), ElementsAre("S1", "S4"));
  EXPECT_EQ(run.current_song(), "S4");
  EXPECT_TRUE(live.stops().empty());
}

TEST_F(EngineShowTest, WildReadingIsIgnoredAndAReadingThatStaysIsAccepted) {
  // S1 covers beats 0 to 32 and S2 32 to 64. Early in S1, for example at beat 4, adding 40 gives
  // 44, inside S2, so accepting the reading would change the song.
  json set = show_set({"S1", "S2"}, 32.0);
  LiveSim live(set);
  live.control.command({{"cmd", "play"}});
  EngineRun run(nullptr);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));

  // A brief excursion 40 beats ahead, into S2, and back.
  live.control.command({{"cmd", "move_playhead"}, {"position", live.position() + 40.0}});
  // 200 ms is long enough for some readings to see the excursion but shorter than the half second
  // after which a new position is accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  live.control.command({{"cmd", "move_playhead"}, {"position", live.position() - 40.0}});
  // Longer than the acceptance delay, so a wrongly accepted excursion would have been logged and
  // S2 dispatched before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_GE(run.events.count_logs("(lecture de position suspecte ignorée : t="), 1) << run.events.journal();
  EXPECT_EQ(run.events.count_logs("(position stabilisée"), 0);
  EXPECT_THAT(run.dispatched->names(), ElementsAre("S1"));

  // The same jump, kept: after half a second it is the new reality and S2 follows.
  live.control.command({{"cmd", "move_playhead"}, {"position", live.position() + 40.0}});
  ASSERT_TRUE(run.events.wait_for_log("(position stabilisée à t=", 3.0)) << run.events.journal();
  EXPECT_TRUE(run.events.wait_for_log("(détection naturelle, t=", 1.0));
  EXPECT_THAT(run.dispatched->names(), ElementsAre("S1", "S2"));
}

TEST_F(EngineShowTest, FailedFirstRefreshReportsTheErrorAndFreesTheReplyPort) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  // Live stays silent until told otherwise, so the first refresh cannot succeed. The test
  // therefore waits for the error status and not for a connection.
  live.control.command({{"cmd", "fault"}, {"silence_s", "until_told"}});
  EngineRun run(nullptr);
  ASSERT_TRUE(run.events.wait_for([](const Event& e) { return e.kind == "status" && e.payload == "error"; }, 10.0))
      << run.events.journal();
  EXPECT_TRUE(run.events.wait_for_log(
      "Erreur de connexion : Pas de réponse d'Ableton. Vérifie qu'AbletonOSC est bien chargé dans Live (Preferences > "
      "Link/Tempo/MIDI > Control Surface).",
      1.0));
  // The engine must have finished before the port is tried; a bind attempted earlier could collide
  // with a socket that is still being closed.
  ASSERT_TRUE(run.engine->wait_until_finished(1.0));
  // No address reuse option is set on this socket, so bind fails if the reply port is still held.
  // That makes a plain bind a real test of its release.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(11001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "a second start can bind";
  ::close(fd);
  EXPECT_TRUE(run.dispatched->names().empty());
}

// The band plays the whole set: the operator presses PLAY after every automatic stop.
TEST_F(EngineShowTest, FollowsAFourSongShowFromStartToEnd) {
  LiveSim live(show_set(FOUR_SONGS, 8.0));
  // Only S2 is chained, so one show covers both endings: S1 and S3 stop, S2 runs into S3, and S4
  // closes the set.
  FakeTablets tablets(FOUR_SONGS, {"S2"});
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  live.control.command({{"cmd", "play"}});

  ASSERT_TRUE(run.events.wait_for_log("'S1' stoppé — curseur positionné sur 'S2'", 10.0)) << run.events.journal();
  ASSERT_TRUE(eventually([&] { return !live.playing(); }, 1.0));
  // The stop is triggered 0.5 beat before the marker; 0.6 adds 0.1 beat of tolerance.
  EXPECT_GE(live.position(), 8.0 - 0.6) << "parked just before S2";
  EXPECT_LE(live.position(), 8.0);
  run.engine->handle_play_request();
  ASSERT_TRUE(run.events.wait_for_log("'S2' enchaîné vers 'S3'", 10.0)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("'S3' stoppé — curseur positionné sur 'S4'", 10.0)) << run.events.journal();
  ASSERT_TRUE(eventually([&] { return !live.playing(); }, 1.0));
  run.engine->handle_play_request();
  ASSERT_TRUE(run.events.wait_for_log("Fin du set : 'S4' est le dernier marker de la grille", 10.0))
      << run.events.journal();

  // Four songs give three stops because S2 is chained. The exact count also keeps the loop below
  // within the three entries of song_ends.
  ASSERT_TRUE(eventually([&] { return live.stops().size() == 3; }, 1.0));
  const auto stops = live.stops();
  // The ends of S1, S3 and S4. Beat 16, the end of S2, is absent because Live plays across it.
  const double song_ends[] = {8.0, 24.0, 32.0};
  for (std::size_t i = 0; i < stops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(stops[i]["position"].get<double>(), song_ends[i] - 0.6);
    EXPECT_LE(stops[i]["position"].get<double>(), song_ends[i]);
  }
  EXPECT_THAT(tablets.active(), ElementsAre("S1", "S2", "S3", "S4"));
  EXPECT_THAT(run.dispatched->names(), ElementsAre("S1", "S2", "S3", "S4"));
  EXPECT_EQ(run.events.count_logs("(détection naturelle"), 0);
}

TEST_F(EngineShowTest, RenamedCuePointReplacesTheSongListAndTheSongIsReportedAgain) {
  LiveSim live(show_set({"S1", "S2"}, 64.0));
  live.control.command({{"cmd", "play"}});
  EngineRun run(nullptr);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto renamed_at = std::chrono::steady_clock::now();
  // Only the name changes; the marker keeps its position and Live keeps playing. With 64 beats a
  // song, S2 is far away, so a second dispatch can only come from the rename.
  live.control.command({{"cmd", "rename_cue"}, {"name", "S1"}, {"new_name", "Ouverture"}});
  ASSERT_TRUE(run.events.wait_for_log("Changement détecté : 2 marker(s)", 4.0)) << run.events.journal();
  EXPECT_LE(std::chrono::steady_clock::now() - renamed_at, std::chrono::milliseconds(3000));
  const auto markers = run.events.payloads("markers_updated");
  // The first list comes from start-up and the second from the rename.
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[1][0]["name"], "Ouverture");
  EXPECT_TRUE(eventually([&] { return run.dispatched->names().size() == 2; }, 1.0));
  EXPECT_THAT(run.dispatched->names(), ElementsAre("S1", "Ouverture"));
}

// A timecode reader fed as the audio input would: one 25 fps frame every 40 ms, the time of day running on.
// Linear timecode as it would arrive on an audio input: generated LTC audio at 48 kHz from 01:00:00:00,
// decoded block by block in real time into the position source.
class TimecodeFeed {
 public:
  // The thread starts inside the constructor and uses the other members at once, which is why
  // _thread is declared last: members are initialised in declaration order, so _source and _stop
  // are ready before feed() runs.
  explicit TimecodeFeed(ltc::LTCPositionSource& source) : _source(source), _thread([this] { feed(); }) {}
  // feed() tests _stop before each block, so once playback has begun the join waits about one
  // block. Without the join, destroying a running std::thread would terminate the program.
  ~TimecodeFeed() {
    _stop = true;
    _thread.join();
  }

 private:
  static constexpr double SAMPLE_RATE_HZ = 48000.0;
  // 480 samples at 48 kHz are 10 ms of audio. A 25 fps frame spans 1920 samples, or four blocks,
  // so the decoder must keep its state between calls.
  static constexpr std::size_t BLOCK_SAMPLES = 480;
  static constexpr int SECONDS_OF_TIMECODE = 40;

  void feed() {
    // 40 seconds at 25 fps make 1000 frames. They are all rendered before the clock starts, so the
    // cost of generating them doesn't delay the real-time feed.
    const auto frames = ltc::test::frames_for(ltc::test::consecutive_timecodes({1, 0, 0, 0}, SECONDS_OF_TIMECODE * 25, 25));
    const ltc::test::Signal signal = ltc::test::render(frames, ltc::test::SignalOptions{});
    // The callback runs on the feed thread, so the position source receives frames there while the
    // engine holds a pointer to the same source.
    ltc::LTCDecoder decoder(SAMPLE_RATE_HZ, 25.0, [this](const ltc::LTCFrame& frame) { _source.on_ltc_frame(frame); });
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < signal.samples.size() && !_stop; at += BLOCK_SAMPLES) {
      // A block is delivered when its last sample would have been captured: the first at 10 ms,
      // the hundredth at 1 s. Deadlines are counted from the fixed start, so late wake-ups don't
      // add up to a drift.
      std::this_thread::sleep_until(start + std::chrono::duration<double>((at + BLOCK_SAMPLES) / SAMPLE_RATE_HZ));
      // The last block may be shorter than 480 samples; without the limit the span would read past
      // the end of the signal.
      const std::size_t count = std::min(BLOCK_SAMPLES, signal.samples.size() - at);
      decoder.process(std::span<const float>(signal.samples.data() + at, count));
    }
  }

  // Not owned: the source must outlive the feed, whose thread uses it until the join.
  ltc::LTCPositionSource& _source;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

TEST_F(EngineShowTest, WhileLiveIsSilentTheTimecodeMovesTheShowOn) {
  json set = show_set({"S1", "S2"}, 12.0);
  LiveSim live(set);
  live.control.command({{"cmd", "play"}});
  // Declared before both the feed and the engine run, which refer to it, so it is destroyed after
  // them.
  ltc::LTCPositionSource timecode;
  TimecodeFeed feed(timecode);
  FakeTablets tablets({"S1", "S2"});
  EngineRun run(&tablets, &timecode);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  // The timecode starts at one hour while the song starts at beat 0, so it says nothing about the
  // position until Live's readings have tied the two together. The silence may begin only after
  // that.
  ASSERT_TRUE(eventually([&] { return timecode.is_calibrated(); }, 3.0)) << "calibrated from Live's readings";
  // S1 lasts 12 beats, six seconds. Nine seconds of silence cover both the three-second notice and
  // the passage into S2, so that passage has to come from the timecode.
  live.control.command({{"cmd", "fault"}, {"silence_s", 9.0}});
  ASSERT_TRUE(run.events.wait_for_log("[avertissement] Ableton ne répond plus depuis 3s", 7.0)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("(repli LTC, position estimée=", 7.0)) << run.events.journal();
  EXPECT_THAT(tablets.active(), ElementsAre("S1", "S2"));
  // Shows that S2 was reached during the silence and not through readings from a Live that had
  // come back.
  EXPECT_EQ(run.events.count_logs("[avertissement] Ableton répond de nouveau."), 0) << "still silent";
}

}  // namespace
}  // namespace gigrail::engine
