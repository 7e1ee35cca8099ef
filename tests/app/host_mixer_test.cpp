// The mixer's whole road: a tablet on the real web server, the host's handlers, the engine, and gigrail-livesim's
// state and trace showing what reached Live.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/app_api.hpp"
#include "host_harness.hpp"
#include "polling_tablet.hpp"

namespace gigrail {
namespace {

using nlohmann::json;
using testing::eventually;

// Two songs and two tracks, Live stopped at the start.
json mixer_set() {
  return {{"tempo", 120},
          {"cue_points", {{{"name", "S1"}, {"position", 0}}, {{"name", "END_LIVE"}, {"position", 64}}}},
          {"tracks", {{{"name", "Drums"}, {"color", 0xFF0000}, {"volume", 0.8}}, {{"name", "Bass"}, {"volume", 0.5}}}}};
}

class HostMixerTest : public testing::HostTestWithoutMidi {};

// Polls the tablet until its packets contain `part`.
bool tablet_receives(testing::PollingTablet& tablet, const std::string& part, double timeout_s) {
  std::string seen;
  return eventually([&] {
    seen += tablet.poll();
    return seen.find(part) != std::string::npos;
  }, timeout_s);
}

TEST_F(HostMixerTest, ATabletReadsAndDrivesLivesMixer) {
  testing::SimulatedLive show(mixer_set(), {"--no-midi", "--tick-ms", "20"});
  AppAPI api;
  ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
  ASSERT_TRUE(eventually([&] { return api.web_control_server()->build_state_snapshot()["all_markers"].size() == 1; },
                         10.0));
  testing::PollingTablet tablet(api.pin());
  ASSERT_TRUE(tablet.connected());

  tablet.emit("get_tracks", json::object());
  EXPECT_TRUE(tablet_receives(tablet, R"("name":"Drums")", 5.0));
  tablet.emit("track_mute_toggle", {{"index", 1}, {"muted", true}});
  tablet.emit("set_track_volume", {{"index", 0}, {"volume", 0.3}});
  tablet.emit("toggle_metronome", {{"enabled", true}});
  EXPECT_TRUE(eventually([&] {
    const json state = show.control.state();
    return state["tracks"][1]["mute"] == true && std::abs(state["tracks"][0]["volume"].get<double>() - 0.3) < 1e-6 &&
           state["metronome"] == true;
  }, 5.0)) << show.trace->tail(20);

  tablet.emit("subscribe_track_meter", {{"index", 0}});
  EXPECT_TRUE(tablet_receives(tablet, R"("track_meter_level")", 5.0));
  api.stop_engine();
}

}  // namespace
}  // namespace gigrail
