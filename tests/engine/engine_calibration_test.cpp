// The latency calibrations against gigrail-livesim over real UDP and real JACK MIDI: their countdown on the
// page and the tablets, the MIDI cycles kept in the silence after END_LIVE, the stored values taken back when
// Live does not answer, and a show that plays is never stopped or moved by them.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "engine_harness.hpp"

namespace gigrail::engine {
namespace {

const std::vector<std::string> SONGS = {"S1", "S2"};
constexpr double SONG_BEATS = 32.0;  // 16 s at 120 bpm: a show that plays through a whole calibration wait
constexpr double END_LIVE_BEATS = 64.0;
// A repositioning plays briefly through the song's start and stops just after it.
constexpr double BURST_BEATS = 1.0;

class EngineCalibrationTest : public EngineTest {};

// The engine started against a simulator with its MIDI side, surveyed, its MIDI link up.
struct MidiShow {
  MidiShow() : live(show_set(SONGS, SONG_BEATS), {"--tick-ms", "20"}), tablets(SONGS), run(&tablets) {}
  ::testing::AssertionResult ready() {
    if (!connected(run)) return ::testing::AssertionFailure() << "not connected\n" << run.events.journal();
    if (!surveyed(run, live)) return ::testing::AssertionFailure() << "not surveyed\n" << run.events.journal();
    if (!run.events.wait_for_log("STOP par MIDI actif.", 1.0) || !midi_wired(live))
      return ::testing::AssertionFailure() << "MIDI link down\n" << run.events.journal();
    return ::testing::AssertionSuccess();
  }
  LiveSim live;
  FakeTablets tablets;
  EngineRun run;
};

// The engine's two calibrations one after the other, as the host runs them.
void calibrate_as_the_host_does(EngineThread& engine) {
  engine._calibrate_stop_latency();
  engine._calibrate_midi_stop_latency();
}

std::vector<double> numbers(const std::vector<json>& payloads) {
  std::vector<double> values;
  for (const json& p : payloads) {
    EXPECT_TRUE(p.is_number()) << p.dump();
    if (p.is_number()) values.push_back(p.get<double>());
  }
  return values;
}

// The OSC probe, then the MIDI cycles: the stops they caused, the cursor back on the first song.
void expect_cycles_in_the_silence_and_cursor_back(MidiShow& show) {
  const std::vector<json> stops = show.live.stops();
  int silent_zone_stops = 0;
  for (const json& stop : stops) {
    EXPECT_FALSE(stop["double_stop"].get<bool>()) << stop.dump();
    const double from = stop["from"].get<double>();
    if (from >= END_LIVE_BEATS)
      ++silent_zone_stops;
    else
      EXPECT_LT(from, BURST_BEATS) << "played outside the silence after END_LIVE: " << stop.dump();
  }
  EXPECT_GE(silent_zone_stops, 3) << show.live.trace->tail(40);
  ASSERT_FALSE(stops.empty());
  EXPECT_LT(stops.back()["from"].get<double>(), BURST_BEATS) << "the last stop is the return to the first song";
  EXPECT_TRUE(eventually([&] { return show.run.current_song() == "S1"; }, 3.0)) << show.run.current_song();
  const json state = show.live.control.state();
  EXPECT_FALSE(state["playing"].get<bool>()) << state.dump();
  EXPECT_LT(state["position"].get<double>(), BURST_BEATS) << state.dump();
  EXPECT_LT(state["resume_point"].get<double>(), BURST_BEATS) << state.dump();
}

TEST_F(EngineCalibrationTest, BothCalibrationsCountDownAndTheMidiCyclesStayAfterEndLive) {
  MidiShow show;
  ASSERT_TRUE(show.ready());
  calibrate_as_the_host_does(*show.run.engine);
  ASSERT_TRUE(show.run.events.wait_for_log("Latence MIDI mesurée sur cette machine : ", 2.0)) << show.run.events.journal();

  EXPECT_EQ(show.run.events.payloads("calibration_start"), (std::vector<json>{{3.0, "osc"}, {6.0, "midi"}}));
  // Two countdowns in a row: the seconds left fall to zero, rising once where the MIDI cycles begin.
  const std::vector<double> left = numbers(show.run.events.payloads("calibration_progress"));
  ASSERT_GE(left.size(), 6u);
  std::size_t midi_from = 0;
  for (std::size_t i = 1; i < left.size(); ++i) {
    if (left[i] <= left[i - 1]) continue;
    EXPECT_EQ(midi_from, 0u) << "a second rise at " << i;
    midi_from = i;
  }
  ASSERT_GT(midi_from, 1u);
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_GE(left[i], 0.0);
    EXPECT_LE(left[i], i < midi_from ? 3.0 : 6.0);
  }
  EXPECT_LT(left[midi_from - 1], 0.5) << "the OSC probe ran its three seconds";
  EXPECT_EQ(left.back(), 0.0);
  EXPECT_EQ(show.tablets.pushes("calibration_status"), (std::vector<json>{true, true}));

  EXPECT_TRUE(show.run.events.wait_for_log("Latence OSC mesurée sur cette machine : ", 0.1));
  EXPECT_TRUE(show.run.events.wait_for_log(
      "[diag] Analyse de phase du cycle de traitement (expérimental, n'affecte rien pour l'instant) : ", 0.1));
  const json settings = load_settings();
  EXPECT_TRUE(settings["stop_latency_ms"].is_number()) << settings.dump();
  EXPECT_TRUE(settings["midi_stop_latency_ms"].is_number()) << settings.dump();
  expect_cycles_in_the_silence_and_cursor_back(show);
}

TEST_F(EngineCalibrationTest, TriggeredWhileTheShowPlaysItWaitsForLiveToStop) {
  MidiShow show;
  ASSERT_TRUE(show.ready());
  show.run.engine->handle_play_request(true);
  ASSERT_TRUE(show.live.playing());
  show.live.trace->forget_so_far();

  std::thread calibration([&] { calibrate_as_the_host_does(*show.run.engine); });
  EXPECT_TRUE(show.run.events.wait_for_log(
      "Calibration de latence en attente : le show est en cours -- elle démarrera quand Live sera arrêté.", 5.0))
      << show.run.events.journal();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(show.live.playing());
  EXPECT_TRUE(show.live.stops().empty()) << show.live.trace->tail(30);
  EXPECT_TRUE(show.live.trace->events("position_set").empty()) << show.live.trace->tail(30);
  EXPECT_TRUE(show.live.trace->events("transport_start").empty()) << show.live.trace->tail(30);
  EXPECT_TRUE(show.live.trace->events("midi_note_received").empty()) << show.live.trace->tail(30);
  EXPECT_TRUE(show.run.events.payloads("calibration_start").empty());
  EXPECT_TRUE(show.tablets.pushes("calibration_status").empty());

  show.run.engine->handle_stop_request();
  ASSERT_TRUE(eventually([&] { return !show.live.playing(); }, 2.0));
  show.live.trace->forget_so_far();
  EXPECT_TRUE(show.run.events.wait_for_log("Latence MIDI mesurée sur cette machine : ", 30.0))
      << show.run.events.journal();
  calibration.join();
  EXPECT_EQ(show.run.events.count_logs("Calibration de latence en attente"), 1) << "announced once";
  EXPECT_EQ(show.run.events.payloads("calibration_start"), (std::vector<json>{{3.0, "osc"}, {6.0, "midi"}}));
  expect_cycles_in_the_silence_and_cursor_back(show);
}

struct SilentLiveCase {
  const char* name;
  bool midi;  // which calibration runs
  std::optional<double> stored_ms;
  const char* line;
};

void PrintTo(const SilentLiveCase& c, std::ostream* os) { *os << c.name; }

class SilentLive : public EngineCalibrationTest, public ::testing::WithParamInterface<SilentLiveCase> {};

// Live stops answering before the calibration: the stored value of the last run is taken back, or the
// default, and Live's transport is never touched since nobody can tell whether it plays.
TEST_P(SilentLive, TheStoredValueIsTakenBackAndLiveIsLeftAlone) {
  const SilentLiveCase& c = GetParam();
  const char* key = c.midi ? "midi_stop_latency_ms" : "stop_latency_ms";
  if (c.stored_ms) save_settings({{key, *c.stored_ms}});
  MidiShow show;
  ASSERT_TRUE(show.ready());
  show.live.control.command({{"cmd", "fault"}, {"reply_loss_rate", 1.0}});
  show.live.trace->forget_so_far();

  if (c.midi)
    show.run.engine->_calibrate_midi_stop_latency();
  else
    show.run.engine->_calibrate_stop_latency();
  EXPECT_TRUE(show.run.events.wait_for_log(c.line, 2.0)) << show.run.events.journal();
  EXPECT_EQ(show.run.events.count_logs(c.line), 1);
  EXPECT_TRUE(show.live.stops().empty()) << show.live.trace->tail(30);
  EXPECT_TRUE(show.live.trace->events("transport_start").empty()) << show.live.trace->tail(30);
  EXPECT_TRUE(show.live.trace->events("position_set").empty()) << show.live.trace->tail(30);
  const json saved = load_settings()[key];
  if (c.stored_ms)
    EXPECT_EQ(saved, *c.stored_ms);
  else
    EXPECT_TRUE(saved.is_null()) << saved.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, SilentLive,
    ::testing::Values(
        SilentLiveCase{"OscWithStoredValue", false, 42.0,
                       "Mesure de latence OSC impossible pour l'instant — reprise de la valeur du dernier lancement "
                       "(42ms)."},
        SilentLiveCase{"OscWithNothingStored", false, std::nullopt,
                       "Mesure de latence OSC impossible et aucune valeur mémorisée — anticipation de l'arrêt "
                       "automatique laissée à sa valeur par défaut."},
        SilentLiveCase{"MidiWithStoredValue", true, 2.5,
                       "Mesure de latence MIDI impossible pour l'instant — reprise de la valeur du dernier lancement "
                       "(2.5ms)."},
        SilentLiveCase{"MidiWithNothingStored", true, std::nullopt,
                       "Mesure de latence MIDI impossible et aucune valeur mémorisée — arrêt par MIDI sans "
                       "anticipation pour l'instant."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gigrail::engine
