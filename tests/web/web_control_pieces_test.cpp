/*
 * Checks the parts of the web control one by one, then the server object that uses them, without a
 * browser or a WebSocket client. The PIN limiter and the participant list receive their times as
 * plain numbers, so a minute passes without any waiting. The file tests work in a temporary folder
 * of their own. The server tests share a fixture that supplies a configuration, collects what two
 * callbacks report and removes the folder afterwards; most of them never start the server and read
 * its state through build_state_snapshot.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "web/access_pin.hpp"
#include "web/participants.hpp"
#include "web/pin_attempts.hpp"
#include "web/pin_page.hpp"
#include "web/session_cookie.hpp"
#include "web/static_files.hpp"
#include "web/text_escaping.hpp"
#include "web/web_control_server.hpp"
#include "web/web_texts.hpp"

using namespace gigrail;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel test runs apart. std::rand is not seeded here and gives every
// process the same sequence, so it only separates the calls within one run.
fs::path make_temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("gigrail-web-test-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::rand()));
  fs::create_directories(dir);
  return dir;
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of the statement, so the text is on disk before the next line reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

// The failures fall at 1000 to 1004 s. Five within the window block the address, and it is free
// again as soon as the oldest leaves the window, not when all five have.
TEST(PinAttempts, FiveFailuresFromOneIpBlockItUntilTheOldestIsSixtySecondsOld) {
  PinAttempts attempts;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempts.judge("10.0.0.1", 1000.0 + i, false), PinVerdict::WRONG);
  // Even the right PIN is not compared while limited, and the refusal is not recorded.
  EXPECT_EQ(attempts.judge("10.0.0.1", 1005.0, true), PinVerdict::RATE_LIMITED);
  // The first failure is 59.9 s old here and still counts.
  EXPECT_EQ(attempts.judge("10.0.0.1", 1059.9, true), PinVerdict::RATE_LIMITED);
  // The limit is kept per address, so a neighbour still gets its PIN compared.
  EXPECT_EQ(attempts.judge("10.0.0.2", 1005.0, false), PinVerdict::WRONG);
  EXPECT_EQ(attempts.judge("10.0.0.1", 1060.0, true), PinVerdict::ACCEPTED);  // the first failure is 60 s old
}

// Forty addresses fail once each, so none comes near its own limit of five; only the count over
// all addresses can refuse the next one.
TEST(PinAttempts, FortyFailuresOverAllIpsLockEverybodyAndACorrectPinKeepsTheGlobalCount) {
  PinAttempts attempts;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(attempts.judge("10.0.1." + std::to_string(i), 500.0, false), PinVerdict::WRONG);
  EXPECT_EQ(attempts.judge("10.9.9.9", 501.0, true), PinVerdict::RATE_LIMITED);  // never failed itself
  // All forty failures are exactly 60 s old at 560 and have left the window.
  EXPECT_EQ(attempts.judge("10.9.9.9", 560.0, true), PinVerdict::ACCEPTED);

  PinAttempts single;
  // Four failures stay below the limit for one address, and 4 + 30 = 34 stay below the global one,
  // so the correct PIN that follows is still compared.
  for (int i = 0; i < 4; ++i) single.judge("10.0.0.1", 1.0, false);
  for (int i = 0; i < 30; ++i) single.judge("10.0.2." + std::to_string(i), 1.0, false);
  EXPECT_EQ(single.judge("10.0.0.1", 2.0, true), PinVerdict::ACCEPTED);  // clears this IP's four failures...
  // These four are judged WRONG only because the address started again from zero; with the earlier
  // four still counted, the second of them would already be refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(single.judge("10.0.0.1", 3.0, false), PinVerdict::WRONG);
  // ...but not the global count: 34 + 4 + 2 more reach 40.
  EXPECT_EQ(single.judge("10.0.3.1", 3.0, false), PinVerdict::WRONG);
  EXPECT_EQ(single.judge("10.0.3.2", 3.0, false), PinVerdict::WRONG);
  // A correct PIN from an address that never failed is refused, which shows that the global count
  // of 40 is the cause.
  EXPECT_EQ(single.judge("10.0.3.3", 3.0, true), PinVerdict::RATE_LIMITED);
}

// Walks one list through admission, blocking, disconnection and unblocking. admit returns the
// permission of the new connection, or nothing when the address is blocked.
TEST(Participants, ListGroupsByIpSortsByFirstConnectionAndKeepsBlockedOfflineDevices) {
  Participants participants("Guest");
  ASSERT_EQ(participants.admit("s1", "10.0.0.2", "Ana", 20.0), "full");
  ASSERT_TRUE(participants.admit("s2", "10.0.0.1", "Bob", 10.0));
  ASSERT_TRUE(participants.admit("s3", "10.0.0.2", "Ana tab", 5.0));  // a second tab: still one entry
  participants.set_permission("10.0.0.9", "readonly");                // policy without connection: not listed
  participants.block("10.0.0.7");                                     // blocked, never connected: listed last

  auto list = participants.list();
  ASSERT_EQ(list.size(), 3u);
  // This address was admitted at 20 and again at 5. The smaller time decides its place and its
  // connected_at, while its name comes from the last admit call, although that call carries the
  // earlier time.
  EXPECT_EQ(list[0]["ip"], "10.0.0.2");
  EXPECT_EQ(list[0]["connected_at"], 5.0);
  EXPECT_EQ(list[0]["name"], "Ana tab");  // named after the latest to connect
  EXPECT_EQ(list[1]["ip"], "10.0.0.1");
  EXPECT_EQ(list[2]["ip"], "10.0.0.7");
  EXPECT_EQ(list[2]["name"], "Guest");
  EXPECT_TRUE(list[2]["connected_at"].is_null());
  EXPECT_EQ(list[2]["online"], false);
  EXPECT_EQ(list[2]["blocked"], true);

  // block returns the ids of the sessions now connected from that address but leaves them in the
  // list; each one disappears only through remove.
  EXPECT_EQ(participants.block("10.0.0.2"), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_FALSE(participants.admit("s4", "10.0.0.2", "Ana", 30.0));
  participants.remove("s1");
  participants.remove("s3");
  list = participants.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["ip"], "10.0.0.2");  // offline blocked entries keep the order of their IPs
  EXPECT_EQ(list[1]["online"], false);
  // The return value tells whether the address was blocked before the call.
  EXPECT_TRUE(participants.unblock("10.0.0.2"));
  EXPECT_FALSE(participants.unblock("10.5.5.5"));
  EXPECT_EQ(participants.list().size(), 2u);  // an unblocked offline device disappears
}

// Permissions belong to the address and are looked up through the session id, so one change
// reaches the sessions already connected from it.
TEST(Participants, PermissionAlertsAndWho) {
  Participants participants("Invité");
  participants.admit("s1", "10.0.0.1", "Ana", 1.0);
  EXPECT_EQ(participants.permission_of("s1"), "full");
  // A session that is not in the list gets the lower permission, never "full".
  EXPECT_EQ(participants.permission_of("nobody"), "readonly");
  EXPECT_EQ(participants.set_permission("10.0.0.1", "readonly"), std::vector<std::string>{"s1"});
  EXPECT_EQ(participants.permission_of("s1"), "readonly");
  EXPECT_EQ(participants.who("s1"), "Ana (10.0.0.1)");
  EXPECT_EQ(participants.who("nobody"), "appareil inconnu (?)");

  // The accepted alert at 100 starts the wait. Attempts 5 s and 7.9 s later are refused and the
  // one 9 s later passes, although a refusal came just 1.1 s before it: refused attempts do not
  // prolong the wait.
  EXPECT_EQ(participants.accept_alert("s1", 100.0), "Ana");
  EXPECT_FALSE(participants.accept_alert("s1", 105.0));
  participants.admit("s2", "10.0.0.1", "Ana", 106.0);
  EXPECT_FALSE(participants.accept_alert("s2", 107.9));  // the cool-down is per IP, not per connection
  EXPECT_EQ(participants.accept_alert("s2", 109.0), "Ana");
  EXPECT_FALSE(participants.accept_alert("nobody", 200.0));
}

// The cookie carries a proof computed from the PIN and signed with the secret. Decoding checks the
// signature, and proves_pin then compares the proof with the PIN in force, so a genuine cookie
// made under another PIN does not pass.
TEST(SessionCookie, CarriesAProofOfThePinNeverThePinAndRejectsForgeries) {
  const SessionSigner signer(process_cookie_secret());
  const BrowserSession session{signer.proof_for_pin("012345"), "Zoé"};
  const std::string cookie = signer.encode(session);
  EXPECT_EQ(cookie.find("012345"), std::string::npos);
  EXPECT_EQ(cookie.find("303132333435"), std::string::npos);  // nor its hexadecimal form

  const auto decoded = signer.decode(cookie);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->display_name, "Zoé");
  EXPECT_TRUE(signer.proves_pin(*decoded, "012345"));
  EXPECT_FALSE(signer.proves_pin(*decoded, "012346"));
  EXPECT_FALSE(signer.proves_pin(BrowserSession{"", "x"}, "012345"));

  std::string tampered = cookie;
  // The replacement always differs from the character it replaces: a 7 becomes a 6 and anything
  // else becomes a 7. Without this choice the cookie could stay unchanged by chance.
  tampered[0] = tampered[0] == '7' ? '6' : '7';
  EXPECT_FALSE(signer.decode(tampered));
  EXPECT_FALSE(signer.decode("nodot"));
  EXPECT_FALSE(signer.decode(""));
  // The same cookie fails under a signer with a different secret.
  EXPECT_FALSE(SessionSigner("another secret").decode(cookie));

  const std::string header = signer.set_cookie_header(session);
  // rfind with position 0 looks only at the start of the text, so this tests the prefix.
  EXPECT_EQ(header.rfind("gigrail_session=", 0), 0u);
  EXPECT_NE(header.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(header.find("; SameSite=Lax"), std::string::npos);

  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_TRUE(std::regex_match(process_cookie_secret(), std::regex("[0-9a-f]{64}")));
  // Both calls return the same object, so the secret stays the same for the life of the process
  // and a second signer built from it accepts the cookies of the first.
  EXPECT_EQ(&process_cookie_secret(), &process_cookie_secret());
}

// The pattern requires six digits in each of 200 draws, so a number below 100000 must keep its
// leading zeros.
TEST(AccessPin, SixDigitsFromTheSecureSourceAndConstantTimeComparison) {
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(generate_access_pin(), std::regex("[0-9]{6}")));
  EXPECT_TRUE(texts_equal_constant_time("004211", "004211"));
  EXPECT_FALSE(texts_equal_constant_time("004211", "004212"));
  // Texts of different lengths must compare as unequal, even when one is the beginning of the
  // other.
  EXPECT_FALSE(texts_equal_constant_time("004211", "00421"));
  EXPECT_FALSE(texts_equal_constant_time("", "004211"));
}

// Serves files by a request path that is decoded once and must stay inside the folder after
// symbolic links are resolved. A refusal returns nothing, whether the file is missing or lies
// outside.
TEST(StaticFiles, ServesInsideTheFolderAndRefusesEveryWayOut) {
  const fs::path root = make_temp_dir();
  const fs::path folder = root / "static";
  write_file(folder / "ok.txt", "inside");
  write_file(folder / "fonts" / "a b.ttf", "font");
  write_file(root / "secret.txt", "outside");
  // Three links: one to a file outside, one to a file inside, and one to the parent folder. Only
  // the second may be served, so it is the target of a link that counts and not the link itself.
  fs::create_symlink(root / "secret.txt", folder / "link_out.txt");
  fs::create_symlink(folder / "ok.txt", folder / "link_in.txt");
  fs::create_directory_symlink(root, folder / "up");

  const std::vector<fs::path> folders = {folder};
  ASSERT_TRUE(read_static_file(folders, "ok.txt"));
  EXPECT_EQ(read_static_file(folders, "ok.txt")->body, "inside");
  EXPECT_EQ(read_static_file(folders, "ok.txt")->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(read_static_file(folders, "fonts/a%20b.ttf")->body, "font");
  EXPECT_EQ(read_static_file(folders, "link_in.txt")->body, "inside");

  // The paths cover dots written plainly, encoded and encoded twice, backslashes, absolute paths,
  // links, a NUL byte, a broken escape, a folder and a missing file. "./ok.txt" and
  // "fonts//a%20b.ttf" lead to files that exist, yet are refused because of the way they are
  // written.
  for (const std::string attempt :
       {"../secret.txt", "%2e%2e/secret.txt", "%2E%2E%2Fsecret.txt", "..%2fsecret.txt", "%252e%252e/secret.txt",
        "..%5csecret.txt", "fonts/../../secret.txt", "./ok.txt", "fonts//a%20b.ttf", "link_out.txt", "up/secret.txt",
        "ok.txt%00.png", "%", "", "fonts", "missing.txt", "/etc/passwd", "%2fetc%2fpasswd"}) {
    EXPECT_FALSE(read_static_file(folders, attempt)) << attempt;
  }
  // remove_all deletes the links themselves and does not follow them.
  fs::remove_all(root);
}

TEST(TextEscaping, PagesScriptsAndLogLines) {
  EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // JSON placed inside a script element must not contain "<", or a value holding "</script>" would
  // end the element early. U+2028 is escaped as well, and parsing gives back the original text.
  const std::string script = json_for_script({{"band", "</script><script>alert(1)</script>"}, {"ls", "a\u2028b"}});
  EXPECT_EQ(script.find('<'), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(script)["band"], "</script><script>alert(1)</script>");
  // Each control character becomes one space, so "\r\n" leaves two spaces and the tab one.
  EXPECT_EQ(single_line("a\r\nb\tc"), "a  b c");
}

// The title stays French while the visible texts follow the language code, here English.
TEST(PinPage, FollowsTheServerLanguageAndEscapesWhatItShows) {
  const std::string page = render_pin_page({"en", "err_rate_limited", "\"><script>x</script>", ""});
  EXPECT_NE(page.find("<title>Code d'accès</title>"), std::string::npos);
  EXPECT_NE(page.find("Too many attempts -- try again in a minute."), std::string::npos);
  EXPECT_NE(page.find("Protected access"), std::string::npos);
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;x"), std::string::npos);
  EXPECT_NE(page.find("tovo-theme"), std::string::npos);
  EXPECT_NE(page.find("href=\"/static/logo.png\""), std::string::npos);
  EXPECT_NE(page.find("maxlength=\"6\""), std::string::npos);

  // An unknown language code falls back to French, and a logo given as a data:image address is
  // used as it is.
  const std::string fallback = render_pin_page({"xx", "", "", "data:image/png;base64,AAAA"});
  EXPECT_NE(fallback.find("Accès protégé"), std::string::npos);
  EXPECT_EQ(fallback.find("class=\"error\""), std::string::npos);
  EXPECT_NE(fallback.find("href=\"data:image/png;base64,AAAA\""), std::string::npos);
  // A logo address with the javascript scheme must not reach the page.
  EXPECT_EQ(render_pin_page({"ko", "", "", "javascript:alert(1)"}).find("javascript:"), std::string::npos);

  EXPECT_EQ(guest_label("de"), "Gast");
  EXPECT_EQ(guest_label("xx"), "Invité");
  EXPECT_EQ(normalize_time_format("12h"), "12h");
  // Any text that is not a known format falls back to "24h".
  EXPECT_EQ(normalize_time_format("13h"), "24h");
}

// googletest builds a new fixture for each test, so every test has its own folder and empty lists.
// The callbacks hold a pointer to the fixture; the servers are local to the test bodies and are
// destroyed before it.
class WebControlServerTest : public ::testing::Test {
 protected:
  WebControlConfig config() {
    WebControlConfig config;
    config.pin = "123456";
    config.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so tests running in parallel do not collide.
    config.port = 0;
    // The file does not exist until a test writes it.
    config.peer_state_file = _dir / "gigrail_peer.json";
    config.callbacks.on_action_log = [this](const std::string& line) { lines.push_back(line); };
    config.callbacks.on_preroll_measures_changed = [this](int measures) { prerolls.push_back(measures); };
    return config;
  }
  void TearDown() override { fs::remove_all(_dir); }

  fs::path _dir = make_temp_dir();
  std::vector<std::string> lines;
  std::vector<int> prerolls;
};

// Takes a port with a plain socket first, so that the server must fail on exactly that port.
TEST_F(WebControlServerTest, StartFailsWithTheOsTextWhenThePortIsTaken) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // getsockname needs the size of the buffer on entry and fills in the port the system chose, as
  // the address was bound with port 0.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  auto busy = config();
  // sin_port is in network byte order, while the configuration expects a host number.
  busy.port = ntohs(address.sin_port);
  WebControlServer server(busy);
  EXPECT_FALSE(server.start());
  EXPECT_EQ(server.last_error(), "Address already in use");
  ::close(fd);

  WebControlServer free_port(config());
  EXPECT_TRUE(free_port.start());
  EXPECT_TRUE(free_port.start());  // a second start does nothing
  // The configuration asked for port 0; bound_port must report the real one.
  EXPECT_NE(free_port.bound_port(), 0);
  // Stopping twice is allowed, as starting twice is.
  free_port.stop();
  free_port.stop();
}

TEST_F(WebControlServerTest, DrawsItsOwnPinWhenNoneIsGiven) {
  auto without_pin = config();
  without_pin.pin.clear();
  WebControlServer server(without_pin);
  EXPECT_TRUE(std::regex_match(server.pin(), std::regex("[0-9]{6}")));
}

// The sequence is 1, 2, 4, 0 and begins at 1, so the first call gives 2. Each step is also
// reported through the callback.
TEST_F(WebControlServerTest, PrerollCyclesThroughItsSequence) {
  WebControlServer server(config());
  EXPECT_EQ(server.cycle_preroll(), 2);
  EXPECT_EQ(server.cycle_preroll(), 4);
  EXPECT_EQ(server.cycle_preroll(), 0);
  EXPECT_EQ(server.cycle_preroll(), 1);
  EXPECT_EQ(prerolls, (std::vector<int>{2, 4, 0, 1}));

  server.apply_preroll_measures(3);  // a value from the peer outside the sequence
  EXPECT_EQ(server.build_state_snapshot()["preroll_measures"], 3);
  // 3 has no place in the sequence, so the next step leads to 1.
  EXPECT_EQ(server.cycle_preroll(), 1);
  // A text that is not a number and an object are both ignored and leave the value at 1, while the
  // text "2" further down is converted.
  server.apply_preroll_measures("x");
  server.apply_preroll_measures(nlohmann::json::object());
  EXPECT_EQ(server.build_state_snapshot()["preroll_measures"], 1);
  server.apply_preroll_measures("2");
  EXPECT_EQ(server.build_state_snapshot()["preroll_measures"], 2);
}

// Builds the snapshot before and after the state changes. The exact count makes the test fail when
// a field is added or removed, as a reminder that clients read this structure.
TEST_F(WebControlServerTest, SnapshotHasItsSixteenFieldsAndThePeerAddress) {
  auto with_state = config();
  with_state.initial_visible_order = {"B", "A"};
  with_state.initial_chain_next = {"B", "A"};
  with_state.initial_loop_plans = {{"A", nlohmann::json::array()}};
  with_state.initial_mixer_pinned_tracks = {"Keys", "Bass"};
  with_state.callbacks.on_role_requested = [] { return std::string("standby"); };
  with_state.callbacks.on_peer_pin_requested = [] { return std::optional<std::string>("999000"); };
  WebControlServer server(with_state);

  auto state = server.build_state_snapshot();
  EXPECT_EQ(state.size(), 16u);
  // The visible order is kept as given, B before A, while the chained songs and the pinned tracks
  // come out sorted.
  EXPECT_EQ(state["markers"], nlohmann::json({"B", "A"}));
  EXPECT_EQ(state["chain_next"], nlohmann::json({"A", "B"}));
  EXPECT_EQ(state["loop_plan_songs"], nlohmann::json({"A"}));
  EXPECT_EQ(state["mixer_pinned_tracks"], nlohmann::json({"Bass", "Keys"}));
  EXPECT_EQ(state["preroll_measures"], 1);
  EXPECT_TRUE(state["active"].is_null());
  EXPECT_TRUE(state["music_remaining"].is_null());
  EXPECT_TRUE(state["next_marker_info"]["name"].is_null());
  EXPECT_TRUE(state["peer_address"].is_null());
  EXPECT_EQ(state["is_standby"], true);

  // Written after the server was built: the peer file is read when a snapshot is made, so a later
  // pairing shows up without a restart. The address needs the host from this file, and 8765 is
  // added as the port.
  write_file(_dir / "gigrail_peer.json", R"({"shared_secret": "s", "peer_host": "192.168.1.20"})");
  server.set_active_marker("A");
  server.set_music_remaining(125.5);
  server.set_ableton_unresponsive(true);
  state = server.build_state_snapshot();
  EXPECT_EQ(state["peer_address"], nlohmann::json({{"host_port", "192.168.1.20:8765"}, {"pin", "999000"}}));
  EXPECT_EQ(state["active"], "A");
  EXPECT_EQ(state["music_remaining"]["seconds_remaining"], 125.5);
  EXPECT_EQ(state["ableton_unresponsive"], true);
  EXPECT_TRUE(server.get_ableton_unresponsive());

  write_file(_dir / "gigrail_peer.json", R"({"shared_secret": "", "peer_host": "192.168.1.20"})");
  EXPECT_TRUE(server.build_state_snapshot()["peer_address"].is_null());
}

// The text contains a line break followed by a false "[tablette]" prefix. Turning the break into
// two spaces keeps it inside the one real line, so it cannot pass for an entry of its own.
TEST_F(WebControlServerTest, ActionLogLinesNameTheDeviceAndStayOnOneLine) {
  WebControlServer server(config());
  server.log_tablet_action("unknown", "Morceau 'Intro\r\n[tablette] faux' tapé");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[tablette] Morceau 'Intro  [tablette] faux' tapé par appareil inconnu (?)");
}

TEST_F(WebControlServerTest, UnknownPermissionIsAnArgumentError) {
  WebControlServer server(config());
  // Caught by hand because the message is checked too; FAIL is reached only if nothing was thrown.
  try {
    server.set_permission_for_ip("10.0.0.1", "admin");
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "droit inconnu : 'admin'");
  }
  // Setting a permission for an address that never connected is valid, but does not make it a
  // participant.
  server.set_permission_for_ip("10.0.0.1", "readonly");
  EXPECT_TRUE(server.get_participants().empty());
}
