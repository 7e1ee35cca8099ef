// The latency calibration as the host runs it against gigrail-livesim over UDP and JACK MIDI: started by the
// first tablet admitted while an engine exists, held back while the show plays, run once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_api.hpp"
#include "host_harness.hpp"
#include "polling_tablet.hpp"

namespace gigrail {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::RecordingPage;

// Two songs of 64 beats at 120 bpm (32 s each) with the remote script on MIDI, Live stopped at the start.
json two_long_songs() {
  const json cues = {{{"name", "S1"}, {"position", 0}},
                     {{"name", "S2"}, {"position", 64}},
                     {{"name", "END_LIVE"}, {"position", 128}}};
  return {{"tempo", 120}, {"cue_points", cues}};
}

struct MidiShow : testing::SimulatedLive {
  MidiShow() : SimulatedLive(two_long_songs(), {"--tick-ms", "20"}) {}
};

class HostCalibrationTest : public testing::HostTest {
 protected:
  // Starts the engine and waits for its survey and its MIDI link; the test then looks only at what follows.
  static void start(AppAPI& api, RecordingPage& page, MidiShow& show) {
    const std::string surveyed = "Curseur repositionné sur 'S1' au lancement.";
    const std::string midi_on = "STOP par MIDI actif.";
    const int surveys_before = page.count_logs(surveyed);
    const int midi_before = page.count_logs(midi_on);
    ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
    ASSERT_TRUE(eventually([&] { return page.count_logs(surveyed) > surveys_before; }, 20.0)) << page.text();
    ASSERT_TRUE(eventually([&] { return page.count_logs(midi_on) > midi_before; }, 5.0)) << page.text();
    ASSERT_TRUE(eventually(
        [&] {
          const json midi = show.control.state()["midi"];
          return midi["input_open"] == true && midi["output_open"] == true;
        },
        5.0));
    show.trace->forget_so_far();
  }
};

constexpr double NO_NEW_CALIBRATION_WAIT_S = 2.0;

TEST_F(HostCalibrationTest, TheFirstTabletDuringTheShowCalibratesOnceLiveStopsAndNeverAgain) {
  MidiShow show;
  auto page = std::make_shared<RecordingPage>();
  AppAPI api;
  api.set_page(page);
  start(api, *page, show);

  show.control.command({{"cmd", "play"}});
  ASSERT_TRUE(show.playing());
  testing::PollingTablet first(api.pin());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(eventually(
      [&] {
        return page->count_logs(
                   "Calibration de latence en attente : le show est en cours -- elle démarrera quand Live sera "
                   "arrêté.") == 1;
      },
      8.0))
      << page->text();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(show.playing());
  EXPECT_TRUE(show.trace->events("transport_stop").empty()) << show.trace->tail(30);
  EXPECT_TRUE(show.trace->events("position_set").empty()) << show.trace->tail(30);
  EXPECT_TRUE(show.trace->events("midi_note_received").empty()) << show.trace->tail(30);
  EXPECT_TRUE(page->payloads("calibration_start").empty());
  EXPECT_FALSE(api.web_control_server()->build_state_snapshot()["calibration_active"].get<bool>());

  show.control.command({{"cmd", "stop"}});
  ASSERT_TRUE(eventually([&] { return !page->payloads("calibration_start").empty(); }, 5.0)) << page->text();
  EXPECT_TRUE(eventually([&] { return api.web_control_server()->build_state_snapshot()["calibration_active"] == true; },
                         2.0));
  ASSERT_TRUE(eventually([&] { return !page->payloads("calibration_done").empty(); }, 40.0)) << page->text();
  EXPECT_EQ(page->payloads("calibration_start"), (std::vector<json>{{3.0, "osc"}, {6.0, "midi"}}));
  EXPECT_EQ(page->count_logs("Latence OSC mesurée sur cette machine : "), 1) << page->text();
  EXPECT_EQ(page->count_logs("Latence MIDI mesurée sur cette machine : "), 1) << page->text();
  EXPECT_FALSE(api.web_control_server()->build_state_snapshot()["calibration_active"].get<bool>());
  EXPECT_FALSE(show.playing());

  // Neither another tablet nor another engine start runs it again.
  testing::PollingTablet second(api.pin());
  ASSERT_TRUE(second.connected());
  std::this_thread::sleep_for(std::chrono::duration<double>(NO_NEW_CALIBRATION_WAIT_S));
  api.stop_engine();
  start(api, *page, show);
  testing::PollingTablet after_restart(api.pin());
  ASSERT_TRUE(after_restart.connected());
  std::this_thread::sleep_for(std::chrono::duration<double>(NO_NEW_CALIBRATION_WAIT_S));
  EXPECT_EQ(page->payloads("calibration_start").size(), 2u) << page->text();
  EXPECT_EQ(page->payloads("calibration_done").size(), 1u);
  EXPECT_EQ(page->count_logs("Calibration de latence en attente"), 1);
  EXPECT_TRUE(show.trace->events("transport_stop").empty()) << show.trace->tail(30);
  api.stop_engine();
}

}  // namespace
}  // namespace gigrail
