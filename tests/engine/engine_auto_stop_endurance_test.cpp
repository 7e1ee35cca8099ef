// Song after song against gigrail-livesim: every song end stops Live once and leaves the cursor on the next
// song, by the precise MIDI stop, by the polling stop when Live pushes no beat, and in OSC-only mode with the
// anticipation taken from the measured OSC latency.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "engine_harness.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {
namespace {

constexpr double SONG_BEATS = 4.0;  // one bar at 120 bpm: two seconds a song
constexpr double BEATS_PER_SECOND = 2.0;
// Within this of a song's start the next PLAY resumes there without repositioning.
constexpr double ALREADY_CORRECT_BEATS = 0.8;

class EngineAutoStopEnduranceOscTest : public EngineTestWithoutMidi {};

std::vector<std::string> song_names(int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back("S" + std::to_string(i));
  return names;
}

int count_logs_framed_by(EngineRun& run, const std::string& prefix, const std::string& suffix) {
  int count = 0;
  for (const json& line : run.events.payloads("log")) {
    const std::string text = line.is_string() ? line.get<std::string>() : std::string();
    if (text.starts_with(prefix) && text.ends_with(suffix)) ++count;
  }
  return count;
}

// Plays song after song from the first one; after each end exactly one more STOP reached Live, never a double
// stop, and both the engine and Live's playhead are on the next song.
void play_song_ends(EngineRun& run, LiveSim& live, const std::vector<std::string>& songs, int ends) {
  for (int end = 0; end < ends; ++end) {
    const std::string& next = songs.at(end + 1);
    const double boundary = SONG_BEATS * (end + 1);
    SCOPED_TRACE("end of " + songs[end]);
    run.engine->handle_play_request(true);
    ASSERT_TRUE(eventually(
        [&] { return static_cast<int>(live.stops().size()) > end && run.current_song() == next && !live.playing(); },
        12.0))
        << run.events.journal() << live.trace->tail(30);
    const json stop = live.stops().back();
    EXPECT_FALSE(stop["double_stop"].get<bool>()) << stop.dump();
    EXPECT_LT(std::abs(stop["position"].get<double>() - boundary), ALREADY_CORRECT_BEATS) << stop.dump();
    EXPECT_LT(std::abs(live.position() - boundary), ALREADY_CORRECT_BEATS);
  }
  // A late second STOP (verification, polling stop after the precise one) would come within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(static_cast<int>(live.stops().size()), ends) << live.trace->tail(30);
  EXPECT_EQ(static_cast<int>(live.trace->events("transport_start").size()), ends)
      << "every PLAY resumed where the stop left the cursor, without repositioning";
  for (const json& stop : live.stops()) EXPECT_EQ(stop["source"], "midi") << stop.dump();
  EXPECT_TRUE(live.trace->events("stop_ignored").empty());
}

struct MidiEnduranceCase {
  const char* name;
  bool beat_pushes;
  int ends;
};

void PrintTo(const MidiEnduranceCase& c, std::ostream* os) { *os << c.name; }

class MidiSongEnds : public EngineTest, public ::testing::WithParamInterface<MidiEnduranceCase> {};

TEST_P(MidiSongEnds, EachEndStopsOnceAndParksOnTheNextSong) {
  const MidiEnduranceCase& c = GetParam();
  const std::vector<std::string> songs = song_names(c.ends + 1);
  LiveSim live(show_set(songs, SONG_BEATS), {"--tick-ms", "20", "--beat-delay-ms", "3", "--beat-jitter-ms", "2"});
  FakeTablets tablets(songs);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live, 30.0)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("STOP par MIDI actif.", 1.0)) << run.events.journal();
  ASSERT_TRUE(midi_wired(live));
  if (!c.beat_pushes) {
    // The simulator has no switch of its own for this: Live is asked, as AbletonOSC is, to stop pushing beats
    // to this machine's address.
    run.osc.send(live::BEAT_STOP_LISTEN_ADDRESS);
    ASSERT_TRUE(eventually([&] { return live.control.state()["beat_listeners"] == 0; }, 3.0));
  }

  play_song_ends(run, live, songs, c.ends);

  const int precise = count_logs_framed_by(run, "[MIDI] Arrêt précis", "");
  const int without_beat = count_logs_framed_by(run, "[diag] Déclenchement MIDI précis abandonné pour cible=",
                                              " : aucun battement reçu à temps -- repli sur le sondage classique.");
  if (c.beat_pushes) {
    EXPECT_GE(precise, 1) << run.events.journal();
    EXPECT_EQ(without_beat, 0) << run.events.journal();
  } else {
    EXPECT_EQ(precise, 0) << run.events.journal();
    EXPECT_EQ(without_beat, c.ends) << run.events.journal();
  }
}

INSTANTIATE_TEST_SUITE_P(Endurance, MidiSongEnds,
                         ::testing::Values(MidiEnduranceCase{"PreciseStopOnLivesBeats", true, 20},
                                           MidiEnduranceCase{"PollingStopWithoutBeatPushes", false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The automatic stop's diagnostic line: "anticipation=0.192 beats, latence calibrée=23ms".
struct StopLead {
  double beats = -1.0;
  std::string latency_text;
};

std::optional<StopLead> lead_used_for(EngineRun& run, const std::string& threshold_song) {
  const std::string prefix = "[diag-detail] Auto-stop -- seuil déclenché sur '" + threshold_song + "'@";
  for (const json& line : run.events.payloads("log")) {
    const std::string text = line.is_string() ? line.get<std::string>() : std::string();
    if (!text.starts_with(prefix)) continue;
    const auto lead_at = text.find("(anticipation=");
    const auto latency_at = text.find("latence calibrée=");
    if (lead_at == std::string::npos || latency_at == std::string::npos) return std::nullopt;
    StopLead lead;
    lead.beats = std::stod(text.substr(lead_at + std::string("(anticipation=").size()));
    const auto latency_start = latency_at + std::string("latence calibrée=").size();
    lead.latency_text = text.substr(latency_start, text.find(')', latency_start) - latency_start);
    return lead;
  }
  return std::nullopt;
}

TEST_F(EngineAutoStopEnduranceOscTest, StopAnticipatesByTheMeasuredLatencyWithItsFloor) {
  const std::vector<std::string> songs = song_names(3);
  LiveSim live(show_set(songs, SONG_BEATS));
  FakeTablets tablets(songs);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live)) << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("STOP par MIDI indisponible pour cette session (", 1.0)) << run.events.journal();

  // Before any measurement the anticipation is the fixed half beat.
  run.engine->handle_play_request(true);
  ASSERT_TRUE(eventually([&] { return run.current_song() == "S2" && !live.playing(); }, 12.0)) << run.events.journal();
  const auto fixed_lead = lead_used_for(run, "S2");
  ASSERT_TRUE(fixed_lead) << run.events.journal();
  EXPECT_DOUBLE_EQ(fixed_lead->beats, AUTO_STOP_LEAD_BEATS);
  EXPECT_EQ(fixed_lead->latency_text, "inconnue -- repli fixe");

  run.engine->_calibrate_stop_latency();
  const std::string measured_prefix = "Latence OSC mesurée sur cette machine : ";
  ASSERT_TRUE(run.events.wait_for_log(measured_prefix, 2.0)) << run.events.journal();
  std::string measured_line;
  for (const json& line : run.events.payloads("log"))
    if (line.get<std::string>().starts_with(measured_prefix)) measured_line = line.get<std::string>();
  const std::string measured_text = measured_line.substr(measured_prefix.size(),
                                                         measured_line.find("ms (") - measured_prefix.size());
  const double measured_ms = std::stod(measured_text);
  EXPECT_TRUE(measured_line.ends_with(". Utilisée pour anticiper l'arrêt automatique.")) << measured_line;
  const json saved = load_settings()["stop_latency_ms"];
  ASSERT_TRUE(saved.is_number()) << load_settings().dump();
  EXPECT_NEAR(saved.get<double>(), measured_ms, 0.5);

  run.engine->handle_play_request(true);
  ASSERT_TRUE(eventually([&] { return run.current_song() == "S3" && !live.playing(); }, 12.0)) << run.events.journal();
  const auto measured_lead = lead_used_for(run, "S3");
  ASSERT_TRUE(measured_lead) << run.events.journal();
  EXPECT_EQ(measured_lead->latency_text, measured_text + "ms");
  // On top of it comes half the step between readings (the simulator's 20 ms tick here: 0.02 beat).
  EXPECT_NEAR(measured_lead->beats, std::max(measured_ms, 96.0) / 1000.0 * BEATS_PER_SECOND + 0.02, 0.01)
      << "measured " << measured_ms << " ms";
  EXPECT_EQ(live.stops().size(), 2u) << live.trace->tail(30);
  for (const json& stop : live.stops()) {
    EXPECT_EQ(stop["source"], "osc");
    EXPECT_FALSE(stop["double_stop"].get<bool>());
  }
}

// Readings come one AbletonOSC tick apart and an OSC STOP takes effect on a tick: without allowing for the step
// between readings every stop lands late, by half a tick on average. Allowed for, the stops spread evenly
// around the song ends.
TEST_F(EngineAutoStopEnduranceOscTest, StopsSpreadAroundTheSongEndsAtAHundredMillisecondTick) {
  constexpr int ENDS = 16;
  const std::vector<std::string> songs = song_names(ENDS + 1);
  LiveSim live(show_set(songs, SONG_BEATS), {"--no-midi", "--tick-ms", "100"});
  FakeTablets tablets(songs);
  EngineRun run(&tablets);
  ASSERT_TRUE(connected(run)) << run.events.journal();
  ASSERT_TRUE(surveyed(run, live, 30.0)) << run.events.journal();
  run.engine->_calibrate_stop_latency();
  ASSERT_TRUE(run.events.wait_for_log("Latence OSC mesurée sur cette machine : ", 2.0)) << run.events.journal();

  double signed_errors_ms = 0.0;
  for (int end = 0; end < ENDS; ++end) {
    SCOPED_TRACE("end of " + songs[end]);
    // Each song starts from Live's own transport, at its own phase of the tick (a PLAY sent by OSC would start
    // every song on a tick, and with whole-tick songs every end would fall on one).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500) + std::chrono::microseconds(end * 100'000 / ENDS));
    live.control.command({{"cmd", "play"}, {"continue", true}});
    ASSERT_TRUE(eventually(
        [&] { return static_cast<int>(live.stops().size()) > end && run.current_song() == songs[end + 1] && !live.playing(); },
        12.0))
        << run.events.journal() << live.trace->tail(30);
    const double error_beats = live.stops().back()["position"].get<double>() - SONG_BEATS * (end + 1);
    EXPECT_LT(std::abs(error_beats), ALREADY_CORRECT_BEATS);
    signed_errors_ms += error_beats / BEATS_PER_SECOND * 1000.0;
  }
  // Evenly spread over one tick the mean is about 0 (late by half a tick, 50 ms, without the allowance); one
  // stop a tick late on a loaded machine moves it by 6 ms.
  EXPECT_LT(std::abs(signed_errors_ms / ENDS), 30.0) << live.trace->tail(40);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(static_cast<int>(live.stops().size()), ENDS) << "no STOP sent twice" << live.trace->tail(30);
}

}  // namespace
}  // namespace gigrail::engine
