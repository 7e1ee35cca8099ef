// The host's engine lifecycle against a real UDP peer on loopback. Each case runs in its own network
// namespace (the program's fixed ports 11000/11001) and its own GIGRAIL_HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/app_api.hpp"
#include "eventually.hpp"
#include "isolated_settings_test.hpp"
#include "osc_responder.hpp"
#include "recording_page.hpp"

namespace gigrail {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::OscResponder;
using testing::RecordingPage;

// Binds a UDP port the way another program would; -1 when the port is taken.
int bind_udp(std::uint16_t port) {
  // Plain socket without address reuse options, so the bind really competes with whoever holds the
  // port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it; until then the port stays taken for the
  // engine under test as well.
  return fd;
}

using AppApiTest = testing::IsolatedSettingsInEnglishTest;

// A flat list of name and beat pairs: "Intro" at 0, "Song B" at 64 and the end marker at 256.
const live::OscArguments SHOW_CUE_POINTS = {std::string("Intro"), 0.0f, std::string("Song B"), 64.0f,
                                            std::string("END_LIVE"), 256.0f};

// No responder is created, so the cue point request goes unanswered and the start has to run into
// its timeout.
TEST_F(AppApiTest, NoLiveAnsweringFailsAfterTheCuePointTimeoutAndFreesTheReplyPort) {
  AppAPI api;
  const auto started_at = std::chrono::steady_clock::now();
  const json result = api.start_engine();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();

  EXPECT_EQ(result, (json{{"success", false},
                          {"error_title", "Cannot connect to Ableton"},
                          {"error_message",
                           "Could not retrieve cue points from Ableton.\n\nCheck that Ableton Live is open, a project "
                           "is loaded, and AbletonOSC is enabled (Preferences > Link/Tempo/MIDI > Control Surface), "
                           "then try again."}}));
  // The lower bound shows that the failure came from waiting for an answer and not from an early
  // error; the upper bound keeps the start from waiting a second time.
  EXPECT_GE(elapsed, START_CUE_POINTS_TIMEOUT_S);
  EXPECT_LT(elapsed, START_CUE_POINTS_TIMEOUT_S + 0.8);  // the listener's settling wait plus a busy machine
  // Binding the port is itself the check, since it succeeds only if the failed start closed its
  // listener.
  const int fd = bind_udp(11001);
  EXPECT_GE(fd, 0) << "the reply port stayed taken after the failed start";
  ::close(fd);
}

// The end marker counts only as a name that has a position after it. In {"Intro", 0, "END_LIVE"}
// the marker has no position, and in {"Intro", "END_LIVE"} it stands where the beat of "Intro"
// belongs, so both give the same answer as a missing marker.
TEST_F(AppApiTest, CuePointRepliesDecideTheStart) {
  const json missing_end = {{"success", false},
                            {"error_title", "Missing end locator"},
                            {"error_message", "Place END_LIVE at the end of your show, before starting."}};
  const struct {
    const char* name;
    live::OscArguments cue_points;
    json expected;
  } cases[] = {
      {"with the end marker", SHOW_CUE_POINTS, {{"success", true}}},
      {"without the end marker", {std::string("Intro"), 0.0f, std::string("Outro"), 32.0f}, missing_end},
      {"end marker only as a trailing odd element", {std::string("Intro"), 0.0f, std::string("END_LIVE")}, missing_end},
      {"end marker in a position slot", {std::string("Intro"), std::string("END_LIVE")}, missing_end},
      {"empty set", {}, missing_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Responder and host are created anew for each case. The host is declared second and so
    // destroyed first, and both are gone before the next case needs the ports.
    OscResponder live;
    live.answer("/live/song/get/cue_points", c.cue_points);
    AppAPI api;
    EXPECT_EQ(api.start_engine(), c.expected);
    // Also called after the four failing cases, so stopping an engine that did not start has to be
    // harmless.
    api.stop_engine();
    const int fd = bind_udp(11001);  // a failed start leaves nothing open; a stopped engine neither
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
}

TEST_F(AppApiTest, TakenReplyPortGivesThePortBusyAnswerAndAJournalLine) {
  // Taken before the engine starts, so the host meets the conflict at its own bind.
  const int other_program = bind_udp(11001);
  ASSERT_GE(other_program, 0);
  auto page = std::make_shared<RecordingPage>();
  AppAPI api;
  api.set_page(page);

  const json result = api.start_engine();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error_title"], "Port already in use");
  const std::string message = result["error_message"];
  EXPECT_THAT(message, ::testing::StartsWith("Port 11001 is already in use by another program (possibly another "
                                             "copy of Gigrail).\n\nClose that program, then try again.\n\n"
                                             "Technical detail: "));
  const std::string detail_label = "Technical detail: ";
  // The detail is whatever text follows the label. Its wording depends on the system, so the test
  // asks only that it is not empty and then looks for the same text in the journal line.
  const std::string detail = message.substr(message.find(detail_label) + detail_label.size());
  EXPECT_FALSE(detail.empty());
  ::close(other_program);

  // The journal line waits in the queue and reaches the page once an engine runs.
  OscResponder live;
  live.answer("/live/song/get/cue_points", SHOW_CUE_POINTS);
  // The same host object starts again after the port is freed, so the earlier failure must not
  // have left it unusable.
  ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
  EXPECT_TRUE(eventually([&] { return page->saw("log", "Port 11001 indisponible : " + detail); }, 5.0));
}

TEST_F(AppApiTest, StopThenStartKeepsThePinAndForwardsQueuedEvents) {
  OscResponder live;
  live.answer("/live/song/get/cue_points", SHOW_CUE_POINTS);
  auto page = std::make_shared<RecordingPage>();
  AppAPI api;
  api.set_page(page);
  // Read before the first start, to be compared after the restart.
  const std::string pin = api.pin();
  api.event_queue().put("log", "queued before the first start");
  // The page is not sent the marker list itself but its length: two markers arrive as {"count":
  // 2}.
  api.event_queue().put("markers_updated", json::array({{{"name", "Intro"}}, {{"name", "Song B"}}}));
  // An unknown kind must be dropped without holding up the queue; the status queued after it still
  // has to reach the page.
  api.event_queue().put("no_such_kind", 1);
  api.event_queue().put("status", "connected");

  ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
  EXPECT_TRUE(eventually([&] { return page->saw("log", "queued before the first start"); }, 5.0));
  EXPECT_TRUE(eventually([&] { return page->saw("markers_updated", {{"count", 2}}); }, 5.0));
  EXPECT_TRUE(eventually([&] { return page->saw("status", "connected"); }, 5.0));
  api.stop_engine();
  ASSERT_EQ(api.start_engine(), (json{{"success", true}}));
  EXPECT_EQ(api.pin(), pin);
  EXPECT_EQ(api.get_ready_info()["pin"], pin);
  api.stop_engine();

  // Read while the host object still exists, so the closing line must be in the file by the time
  // stop_engine returns.
  std::ifstream log(_home / "session.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::HasSubstr(" queued before the first start\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" [statut] connected\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" === Moteur démarré -- v"));
  EXPECT_THAT(text, ::testing::HasSubstr(" === Moteur arrêté ===\n"));
  // The dropped event must leave no trace in the log either.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("no_such_kind")));
}

TEST_F(AppApiTest, UnsupportedLanguageIsNotSavedAndTextsFallBackToFrench) {
  AppAPI api;
  // The call answers ok even for a language that is not supported; the difference shows only in
  // the settings file, which keeps "en" from the fixture.
  EXPECT_EQ(api.set_wizard_lang("it"), (json{{"ok", true}}));
  std::ifstream settings(_home / "gigrail_settings.json");
  EXPECT_EQ(json::parse(settings)["wizard_lang"], "en");
  const json result = api.start_engine();  // nobody answers
  EXPECT_EQ(result["error_title"], "Connexion à Ableton impossible");
  // The running host does remember "it", and it is this value that makes the error title fall back
  // to French.
  EXPECT_EQ(api.get_initial_state()["lang"], "it");

  // A supported language replaces the remembered one and is written to the file.
  EXPECT_EQ(api.set_wizard_lang("de"), (json{{"ok", true}}));
  std::ifstream saved(_home / "gigrail_settings.json");
  EXPECT_EQ(json::parse(saved)["wizard_lang"], "de");
}

TEST_F(AppApiTest, InitialStateReflectsSettingsAndPresets) {
  // Both files must exist before the host is constructed. Each temporary stream closes at the end
  // of its statement, so the content is on disk by then.
  std::ofstream(_home / "gigrail_settings.json") << R"({"tts_enabled": true, "ltc_input_channel": 3})";
  std::ofstream(_home / "gigrail_presets.json") << R"({"Zurich": {}, "Antwerp": {}})";
  AppAPI api;
  const json state = api.get_initial_state();
  EXPECT_EQ(state["status_dot"], "grey");
  EXPECT_EQ(state["port"], "8765");
  EXPECT_EQ(state["pin"], api.pin());
  EXPECT_EQ(state["tts_enabled"], true);
  EXPECT_EQ(state["ltc_input_channel"], 3);
  // This key is missing from the settings file above, so the value is the default.
  EXPECT_EQ(state["ltc_auto_resync"], false);
  // The names come back sorted, although the file lists "Zurich" first.
  EXPECT_EQ(state["presets"], json::array({"Antwerp", "Zurich"}));
}

}  // namespace
}  // namespace gigrail
