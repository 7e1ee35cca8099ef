// The mixer's whole road: a tablet on the real web server, the host's handlers, the engine, and gigrail-livesim's
// state and trace showing what reached Live.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/app_api.hpp"
#include "livesim_harness.hpp"
#include "polling_tablet.hpp"

namespace gigrail {
namespace {

using nlohmann::json;

bool eventually(const std::function<bool()>& condition, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Two songs and two tracks, Live stopped at the start.
struct MixerShow {
  MixerShow()
      : trace_path(dir.path() / "trace.jsonl"),
        process({LIVESIM_EXECUTABLE, "--trace", trace_path.string(), "--seed", "7", "--no-midi", "--tick-ms", "20"},
                dir.path() / "livesim.log") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!control.request({{"cmd", "state"}}, 0.2)) {
      if (!process.running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the simulator did not start");
    }
    const json set = {{"tempo", 120},
                      {"cue_points", {{{"name", "S1"}, {"position", 0}}, {{"name", "END_LIVE"}, {"position", 64}}}},
                      {"tracks", {{{"name", "Drums"}, {"color", 0xFF0000}, {"volume", 0.8}},
                                  {{"name", "Bass"}, {"volume", 0.5}}}}};
    control.command({{"cmd", "load_set"}, {"set", set}});
    trace = std::make_unique<livesim_test::TraceReader>(trace_path);
  }
  livesim_test::TempDir dir;
  std::filesystem::path trace_path;
  livesim_test::SimProcess process;
  livesim_test::ControlClient control;
  std::unique_ptr<livesim_test::TraceReader> trace;
};

class HostMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::filesystem::temp_directory_path() / ("gigrail-host-mixer-" + std::to_string(::getpid()));
    std::filesystem::remove_all(_home);
    std::filesystem::create_directories(_home);
    ::setenv("GIGRAIL_HOME", _home.c_str(), 1);
    ::setenv("JACK_DEFAULT_SERVER", "gigrail-no-midi", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
  }
  void TearDown() override { std::filesystem::remove_all(_home); }
  std::filesystem::path _home;
};

// Polls the tablet until its packets contain `part`.
bool tablet_receives(testing::PollingTablet& tablet, const std::string& part, double timeout_s) {
  std::string seen;
  return eventually([&] {
    seen += tablet.poll();
    return seen.find(part) != std::string::npos;
  }, timeout_s);
}

TEST_F(HostMixerTest, ATabletReadsAndDrivesLivesMixer) {
  MixerShow show;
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
