// The host's side of the tablet server: the server built by start_engine (port-busy failure, song list for a
// tablet that connects after the start), the tablet handlers' role pattern and persistence, and the presets.
// Each case runs in its own network namespace (ports 8765, 11000, 11001) and its own GIGRAIL_HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app_api.hpp"
#include "app/host_presets.hpp"
#include "core/settings.hpp"
#include "eventually.hpp"
#include "isolated_settings_test.hpp"
#include "osc_responder.hpp"
#include "polling_tablet.hpp"
#include "recording_page.hpp"

namespace gigrail {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::OscResponder;
using testing::RecordingPage;

// A flat list of name and beat pairs, as the simulated Live answers it. END_LIVE closes the set
// and is not a song, so the tests below wait for two markers, not three.
const live::OscArguments SHOW_CUE_POINTS = {std::string("Intro"), 0.0f, std::string("Song B"), 64.0f,
                                            std::string("END_LIVE"), 256.0f};

// Occupies a port the way another program would. The caller owns the returned descriptor and must
// close it; -1 means the port could not be taken, with nothing left open.
int bind_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The type is tested before listen() because a datagram socket cannot listen. A TCP socket has
  // to listen, not just bind, to hold the port like a running server.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The packets a tablet connecting now receives first, up to the state snapshot.
std::string tablet_first_packets(const std::string& pin) {
  // A new tablet logs in on each call, so the packets are those of a fresh connection, not of one
  // that was open when the songs arrived.
  testing::PollingTablet tablet(pin);
  std::string packets;
  // The snapshot may come behind other packets, so up to five polls are joined. A tablet that
  // failed to connect ends the loop at once and gives an empty string, which makes the caller's
  // substring checks fail.
  for (int i = 0; i < 5 && tablet.connected() && packets.find("\"state\"") == std::string::npos; ++i) {
    packets += tablet.poll();
  }
  return packets;
}

// A peer whose role is fixed at construction and which records what the handlers relay instead of
// sending it. Actions stay in call order, so a test can compare the whole array and catch a
// missing, extra or misplaced relay at once.
class RecordingRelay : public PeerRelayPort {
 public:
  explicit RecordingRelay(std::string role) : _role(std::move(role)) {}
  std::string role() const override { return _role; }
  void relay_action(const std::string& action, const json& arguments) override {
    std::lock_guard lock(_mutex);
    actions.push_back({{"action", action}, {"args", arguments}});
  }
  // A fixed value, so that a test can see the handlers pass on the relay's PIN rather than one of
  // their own.
  std::optional<std::string> peer_pin() const override { return "654321"; }
  json actions = json::array();

 private:
  std::string _role;
  std::mutex _mutex;
};

using HostTabletTest = testing::IsolatedSettingsInEnglishTest;

// The cue points are answered here too, so the occupied port is what makes the first start fail.
// The same AppAPI is then started again, which shows that a failed start does not block a later
// one.
TEST_F(HostTabletTest, TakenTabletPortGivesThePortBusyAnswerAndLeavesNothingOpen) {
  OscResponder live;
  live.answer("/live/song/get/cue_points", SHOW_CUE_POINTS);
  // The port has to be taken before start_engine, which builds the tablet server during the call.
  const int other_program = bind_socket(SOCK_STREAM, 8765);
  ASSERT_GE(other_program, 0);
  auto page = std::make_shared<RecordingPage>();
  AppAPI api;
  api.set_page(page);

  const json result = api.start_engine();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error_title"], "Port already in use");
  const std::string message = result["error_message"];
  EXPECT_THAT(message, ::testing::StartsWith("Port 8765 is already in use by another program"));
  EXPECT_EQ(api.web_control_server(), nullptr);
  const int reply_port = bind_socket(SOCK_DGRAM, 11001);
  EXPECT_GE(reply_port, 0) << "the OSC client still listens after the failed start";
  ::close(reply_port);
  ::close(other_program);

  // Start again once the port is free: the queued journal line arrives, naming the port.
  ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
  // The marker text is 18 characters long, so the substring starts at the system's own error text.
  // That text is the same in the English dialog and in the French journal line checked next.
  const std::string detail = message.substr(message.find("Technical detail: ") + 18);
  EXPECT_TRUE(eventually([&] { return page->saw("log", "Port 8765 indisponible : " + detail); }, 10.0));
  api.stop_engine();
}

// The saved order names one song Live has and one it lacks. "Gone" is dropped and "Intro", which
// was not saved, goes to the end: Song B, Gone becomes Song B, Intro.
TEST_F(HostTabletTest, ATabletConnectingAfterTheStartGetsTheSongListAndTheOrderIsSaved) {
  update_settings([](json& settings) { settings["visible_order"] = {"Song B", "Gone"}; });
  OscResponder live;
  live.answer("/live/song/get/cue_points", SHOW_CUE_POINTS);
  AppAPI api;
  ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
  ASSERT_NE(api.web_control_server(), nullptr);
  // start_engine can return before the song list has arrived, so the tablet connects only once
  // both songs are known. Connecting sooner would test the later update instead of the first
  // snapshot.
  ASSERT_TRUE(eventually([&] { return api.web_control_server()->build_state_snapshot()["all_markers"].size() == 2; }, 10.0));

  const std::string packets = tablet_first_packets(api.pin());
  // all_markers keeps Live's order, while markers carries the tablets' order merged with the saved
  // one.
  EXPECT_THAT(packets, ::testing::HasSubstr(R"("all_markers":["Intro","Song B"])"));
  EXPECT_THAT(packets, ::testing::HasSubstr(R"("markers":["Song B","Intro"])"));
  // No tablet has asked for a reorder: the host saves the merged order by itself, possibly a
  // little later, hence the wait.
  EXPECT_TRUE(eventually([] { return load_settings()["visible_order"] == json::array({"Song B", "Intro"}); }, 10.0));
  // The engine follows the tablets' order: after Song B comes Intro.
  EXPECT_EQ(api.web_control_server()->get_next_visible_marker("Song B"), "Intro");

  api.stop_engine();
  // The server does not outlive stop_engine, so a pointer taken from web_control_server() must not
  // be used past this point.
  EXPECT_EQ(api.web_control_server(), nullptr);
  EXPECT_TRUE(testing::http_exchange("GET / HTTP/1.0\r\n\r\n").empty()) << "the tablet port is closed after stop";
}

// The same five calls are made under each role with no engine running, so any difference between
// the two recordings comes from the role alone.
TEST_F(HostTabletTest, StandbyHandlersDoNothingPrimaryRelaysUnpairedRunsLocally) {
  HostTabletHandlers handlers;
  const auto act = [&] {
    handlers.on_web_manual_trigger("Intro");
    handlers.on_web_stop_requested();
    handlers.on_web_preroll_measures_changed(2);
    EXPECT_FALSE(handlers.on_web_track_volume_set(0, 0.5)) << "no engine: nothing applied";
    handlers.on_web_loop_release();  // needs an engine: stops before the relay
  };
  auto standby = std::make_shared<RecordingRelay>("standby");
  handlers.set_peer_relay(standby);
  act();
  EXPECT_EQ(standby->actions, json::array());

  auto primary = std::make_shared<RecordingRelay>("primary");
  handlers.set_peer_relay(primary);
  act();
  // Four actions for five calls: the loop release is absent because there is no engine. The volume
  // change is relayed although it was not applied here and returned false, so a relay does not
  // depend on the local result.
  EXPECT_EQ(primary->actions, (json::array({{{"action", "manual_trigger"}, {"args", {{"name", "Intro"}}}},
                                            {{"action", "stop"}, {"args", json::object()}},
                                            {{"action", "preroll_measures_changed"}, {"args", {{"measures", 2}}}},
                                            {{"action", "track_volume_set"}, {"args", {{"index", 0}, {"volume", 0.5}}}}})));
  EXPECT_EQ(handlers.peer_role(), "primary");
  EXPECT_EQ(handlers.peer_pin(), "654321");
}

// Saving and relaying are separate decisions: a standby saves what it is told but sends nothing
// back.
TEST_F(HostTabletTest, PersistenceCallbacksSaveEverywhereAndRelayOnlyFromAPrimary) {
  HostTabletHandlers handlers;
  auto relay = std::make_shared<RecordingRelay>("standby");
  handlers.set_peer_relay(relay);
  handlers.on_visible_order_changed({"B", "A"});
  handlers.on_chain_flags_changed({"A"});
  handlers.on_loop_plan_changed({{"A", json::array({{{"section_name", "V"}, {"position_beats", 0}, {"mode", "x1"}}})}});
  handlers.on_song_loop_changed({"B"});
  handlers.on_mixer_pinned_tracks_changed({"Bass"});
  handlers.on_web_section_cue_changed(json::object());
  EXPECT_EQ(relay->actions, json::array());
  // The settings keys differ from the callback names: chain flags are stored as chain_markers and
  // looped songs as song_loop_songs.
  const json saved = load_settings();
  EXPECT_EQ(saved["visible_order"], json::array({"B", "A"}));
  EXPECT_EQ(saved["chain_markers"], json::array({"A"}));
  EXPECT_EQ(saved["loop_plans"]["A"][0]["mode"], "x1");
  EXPECT_EQ(saved["song_loop_songs"], json::array({"B"}));
  EXPECT_EQ(saved["mixer_pinned_tracks"], json::array({"Bass"}));
  EXPECT_EQ(saved["wizard_lang"], "en") << "other keys survive";
  EXPECT_FALSE(saved.contains("section_cues")) << "cues are never saved";

  auto primary = std::make_shared<RecordingRelay>("primary");
  handlers.set_peer_relay(primary);
  handlers.on_visible_order_changed({"A"});
  handlers.on_mixer_pinned_tracks_changed({});
  handlers.on_web_section_cue_changed({{"A", json::array()}});
  // Three callbacks ran but two actions are expected. Pinned mixer tracks are saved on each
  // machine and not relayed, even from a primary.
  EXPECT_EQ(primary->actions, (json::array({{{"action", "visible_order"}, {"args", {{"order", {"A"}}}}},
                                            {{"action", "section_cues"}, {"args", {{"cues", {{"A", json::array()}}}}}}})));
}

TEST_F(HostTabletTest, PresetsSaveListLoadDeleteWithTheLimitOfTenAndOnlyVisibleSongs) {
  // "Hidden" stands in the chain, loop plan and song loop settings but not in the visible order,
  // so a saved preset must leave it out of all three.
  update_settings([](json& settings) {
    settings["visible_order"] = {"A", "B"};
    settings["chain_markers"] = {"A", "Hidden"};
    settings["loop_plans"] = {{"B", json::array()}, {"Hidden", json::array()}};
    settings["song_loop_songs"] = {"Hidden", "B"};
  });
  AppAPI api;
  EXPECT_EQ(api.save_preset(std::nullopt), (json{{"success", false}, {"error", "empty_name"}}));
  EXPECT_EQ(api.save_preset("   "), (json{{"success", false}, {"error", "empty_name"}}));
  // The name is trimmed before it is stored, which is also why a name of three spaces counts as
  // empty above.
  EXPECT_EQ(api.save_preset("  Late show "), (json{{"success", true}, {"presets", {"Late show"}}}));
  std::ifstream file(_home / "gigrail_presets.json");
  const json stored = json::parse(file)["Late show"];
  EXPECT_EQ(stored, (json{{"visible_order", {"A", "B"}}, {"chain_markers", {"A"}},
                          {"loop_plans", {{"B", json::array()}}}, {"song_loop_songs", {"B"}}}));

  // "Late show" plus P1 to P9 makes ten, so the next new name meets the limit, while saving P3
  // again leaves the count at ten.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(api.save_preset("P" + std::to_string(i))["success"], true);
  EXPECT_EQ(api.save_preset("Eleventh"), (json{{"success", false}, {"error", "limit_reached"}}));
  EXPECT_EQ(api.save_preset("P3")["success"], true) << "an existing name is replaced even with ten presets";
  EXPECT_EQ(api.list_presets().size(), 10u);
  EXPECT_EQ(api.list_presets().front(), "Late show");

  // The order and chain are changed so that loading has something to restore. song_loop_songs
  // still holds "Hidden" and "B", so finding only "B" after the load proves the list was replaced,
  // not merged.
  update_settings([](json& settings) {
    settings["visible_order"] = {"C"};
    settings["chain_markers"] = json::array();
  });
  EXPECT_EQ(api.load_preset("Late show"), (json{{"success", true}}));
  const json loaded = load_settings();
  EXPECT_EQ(loaded["visible_order"], json::array({"A", "B"}));
  EXPECT_EQ(loaded["chain_markers"], json::array({"A"}));
  EXPECT_EQ(loaded["song_loop_songs"], json::array({"B"}));
  EXPECT_EQ(api.load_preset("Nope"), (json{{"success", false}, {"error", "not_found"}}));

  // The first delete brings ten presets down to nine; the repeated one reports not_found and
  // leaves the count alone.
  EXPECT_EQ(api.delete_preset("P1")["success"], true);
  EXPECT_EQ(api.delete_preset("P1"), (json{{"success", false}, {"error", "not_found"}}));
  EXPECT_EQ(api.list_presets().size(), 9u);
}

TEST_F(HostTabletTest, LoadingAPresetWhileTheServerRunsAppliesItAndShowInfoReachesTheServer) {
  OscResponder live;
  live.answer("/live/song/get/cue_points", SHOW_CUE_POINTS);
  // The presets are written by hand because save_preset stores only the current settings, and this
  // case needs a song Live does not have and a preset with no content.
  std::ofstream(_home / "gigrail_presets.json")
      << R"({"Short": {"visible_order": ["Song B", "Gone"], "chain_markers": ["Song B"], "loop_plans": {},
             "song_loop_songs": []}, "Empty": {}})";
  AppAPI api;
  ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
  auto* server = api.web_control_server();
  ASSERT_TRUE(eventually([&] { return server->build_state_snapshot()["all_markers"].size() == 2; }, 10.0));
  // A preset that exists but is an empty object is answered like an unknown name.
  EXPECT_EQ(api.load_preset("Empty"), (json{{"success", false}, {"error", "not_found"}}));
  EXPECT_EQ(api.load_preset("Short"), (json{{"success", true}}));
  // The running server merges the preset with Live's songs just as it does the saved order at
  // start: "Gone" is dropped and "Intro" appended.
  EXPECT_EQ(server->get_visible_order(), (std::vector<std::string>{"Song B", "Intro"}));
  EXPECT_TRUE(server->is_chained("Song B"));

  EXPECT_EQ(api.update_show_info("Band", "Venue", "Today", "22:30"), (json{{"ok", true}}));
  EXPECT_EQ(api.get_initial_state()["band_name"], "Band");
  api.stop_engine();
}

}  // namespace
}  // namespace gigrail
