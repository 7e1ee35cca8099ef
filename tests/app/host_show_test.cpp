// The whole program's road from a tablet to Live: the host started against gigrail-livesim, a tablet on the real
// web server, and the simulator's trace showing what the engine did at the song ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_api.hpp"
#include "core/settings.hpp"
#include "host_harness.hpp"
#include "polling_tablet.hpp"

namespace gigrail {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::RecordingPage;

// Four songs of eight beats at 120 bpm (four seconds each), an "Intro" section of 4 beats in S1, Live stopped
// at the start.
json four_song_set() {
  json cues = json::array();
  for (int i = 0; i < 4; ++i) cues.push_back({{"name", "S" + std::to_string(i + 1)}, {"position", i * 8.0}});
  cues.push_back({{"name", "END_LIVE"}, {"position", 32.0}});
  const json sections = {{{"name", "SECTION"}, {"clips", {{{"name", "Intro"}, {"start", 0}, {"length", 4}}}}}};
  return {{"tempo", 120}, {"cue_points", cues}, {"tracks", sections}};
}

struct Show : testing::SimulatedLive {
  Show() : SimulatedLive(four_song_set(), {"--no-midi", "--tick-ms", "20"}) {}
};

class HostShowTest : public testing::HostTestWithoutMidi {
 protected:
  // Starts the engine and waits until the tablets' server knows the four songs and the engine has surveyed
  // them (Live stopped: the playhead visits every song, then goes back to the first with one STOP); the test
  // then looks only at the simulator's events that follow.
  static void start(AppAPI& api, RecordingPage& page, Show& show) {
    const std::string surveyed = "Curseur repositionné sur 'S1' au lancement.";
    const int surveys_before = page.count_logs(surveyed);
    ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
    ASSERT_TRUE(eventually([&] { return api.web_control_server()->build_state_snapshot()["all_markers"].size() == 4; },
                           10.0));
    ASSERT_TRUE(eventually([&] { return page.count_logs(surveyed) > surveys_before; }, 15.0)) << page.text();
    show.trace->forget_so_far();
  }
};

TEST_F(HostShowTest, AReorderFromATabletDecidesWhereTheAutomaticStopParksAndSurvivesARestart) {
  Show show;
  auto page = std::make_shared<RecordingPage>();
  AppAPI api;
  api.set_page(page);
  start(api, *page, show);
  testing::PollingTablet tablet(api.pin());
  ASSERT_TRUE(tablet.connected());
  tablet.emit("reorder_markers", {{"order", {"S1", "S3", "S2", "S4", "S3"}}});
  ASSERT_TRUE(eventually([&] { return api.web_control_server()->get_next_visible_marker("S1") == "S3"; }, 5.0));

  show.control.command({{"cmd", "play"}});
  ASSERT_TRUE(eventually([&] { return page->has("'S1' stoppé — curseur positionné sur 'S3'"); }, 12.0)) << page->text();
  // Parked on S3 (beats 16 to 24), not on S2, its successor in Live.
  EXPECT_TRUE(eventually([&] {
    const json state = show.control.state();
    return !state["playing"].get<bool>() && state["position"].get<double>() >= 15.5 &&
           state["position"].get<double>() < 17.0;
  }, 3.0)) << show.trace->tail(20);
  EXPECT_FALSE(show.trace->events("transport_stop").empty());

  api.stop_engine();
  EXPECT_EQ(load_settings()["visible_order"], json::array({"S1", "S3", "S2", "S4"}));
  start(api, *page, show);
  EXPECT_EQ(api.web_control_server()->get_visible_order(), (std::vector<std::string>{"S1", "S3", "S2", "S4"}));
  api.stop_engine();
}

TEST_F(HostShowTest, AChainSetFromATabletPlaysOnIntoTheNextSongWithoutAStop) {
  Show show;
  auto page = std::make_shared<RecordingPage>();
  AppAPI api;
  api.set_page(page);
  start(api, *page, show);
  testing::PollingTablet tablet(api.pin());
  ASSERT_TRUE(tablet.connected());
  tablet.emit("toggle_chain_marker", {{"name", "S1"}});
  ASSERT_TRUE(eventually([&] { return api.web_control_server()->is_chained("S1"); }, 5.0));

  show.control.command({{"cmd", "play"}});
  ASSERT_TRUE(eventually([&] { return page->has("'S1' enchaîné vers 'S2'"); }, 12.0)) << page->text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(show.trace->events("transport_stop").empty()) << show.trace->tail(20);
  EXPECT_TRUE(show.control.state()["playing"].get<bool>());
  EXPECT_EQ(load_settings()["chain_markers"], json::array({"S1"}));
  api.stop_engine();
}

// The tablets' section list carries durations at the tempo the engine's survey read for the song.
TEST_F(HostShowTest, SectionDurationsUseTheSurveyedTempo) {
  Show show;
  auto page = std::make_shared<RecordingPage>();
  AppAPI api;
  api.set_page(page);
  start(api, *page, show);
  testing::PollingTablet tablet(api.pin());
  ASSERT_TRUE(tablet.connected());
  tablet.emit("get_song_sections", {{"song_name", "S1"}});
  std::string received;
  ASSERT_TRUE(eventually([&] {
    received += tablet.poll();
    return received.find("song_sections_info") != std::string::npos;
  }, 5.0)) << received;
  EXPECT_NE(received.find(R"("section_name":"Intro")"), std::string::npos) << received;
  // The last section of a song runs to the song's end: 8 beats at 120 bpm.
  EXPECT_NE(received.find(R"("duration_seconds":4.0)"), std::string::npos) << received;
  api.stop_engine();
}

}  // namespace
}  // namespace gigrail
