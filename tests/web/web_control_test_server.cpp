// A WebControlServer driven over standard input by the node tests, one JSON command per line.
// Reports on standard output: "LISTENING <port>", "PARTICIPANTS <json>" for each participants change,
// "ALERT <name>", "ACTION_LOG <line>", "PREROLL <measures>", "FIRST_CLIENT", and "DONE <cmd> <json result>"
// after each command. The clock is the system clock plus an offset the "advance" command moves.

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "core/wall_clock.hpp"
#include "web/web_control_server.hpp"

namespace {

// Keeps each line whole when a callback prints from another thread while main reports a command.
std::mutex output_mutex;
// Seconds added to the system clock. It is atomic because the server may read the clock on a
// thread of its own, and it lies outside the server, so a "restart" keeps the time already
// advanced.
std::atomic<double> clock_offset_s{0.0};

// Flushes every line, because the reader at the other end of the pipe waits for it.
void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

// Reads the arguments as pairs of name and value. The loop stops before a last name without a
// value, and unknown names are ignored. Repeating --static-dir adds a folder, while for the other
// options the last value wins. It is called again on "restart", so the new server gets the same
// settings.
gigrail::WebControlConfig make_config(int argc, char** argv) {
  gigrail::WebControlConfig config;
  config.pin = "123456";
  config.band_name = "The Band";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") config.port = static_cast<unsigned short>(std::atoi(value.c_str()));
    if (name == "--pin") config.pin = value;
    if (name == "--band") config.band_name = value;
    if (name == "--lang") config.default_lang = value;
    if (name == "--static-dir") config.static_folders.emplace_back(value);
    if (name == "--peer-state-file") config.peer_state_file = value;
  }
  // The offset is read at each call, so after advancing by 60 the very next reading is a minute
  // later and time limits can be tested without waiting.
  config.clock = [] { return gigrail::wall_clock_seconds() + clock_offset_s.load(); };
  auto& callbacks = config.callbacks;
  callbacks.on_participants_changed = [](const nlohmann::json& list) { say("PARTICIPANTS " + list.dump()); };
  callbacks.on_alert = [](const std::string& name) { say("ALERT " + name); };
  callbacks.on_action_log = [](const std::string& line) { say("ACTION_LOG " + line); };
  callbacks.on_preroll_measures_changed = [](int measures) { say("PREROLL " + std::to_string(measures)); };
  callbacks.on_first_client_connected = [] { say("FIRST_CLIENT"); };
  // Differs from the default PIN of this server, so a test can tell the two apart in the snapshot.
  callbacks.on_peer_pin_requested = [] { return std::optional<std::string>("654321"); };
  return config;
}

// Anything that is not a string, null included, becomes an empty optional; this is how a command
// clears the active marker or the timecode.
std::optional<std::string> optional_text(const nlohmann::json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

}  // namespace

// Handles one command at a time until standard input closes, then stops the server. Unknown
// commands still get a DONE line, so the driver can wait for one answer to each JSON object.
int main(int argc, char** argv) {
  // Held by pointer because "restart" replaces the whole object.
  auto server = std::make_unique<gigrail::WebControlServer>(make_config(argc, argv));
  if (!server->start()) {
    std::cerr << "start failed: " << server->last_error() << std::endl;
    return 1;
  }
  say("LISTENING " + std::to_string(server->bound_port()));
  std::string line;
  while (std::getline(std::cin, line)) {
    // A malformed line gives a value that is not an object instead of an exception, and is skipped
    // without an answer.
    const auto command = nlohmann::json::parse(line, nullptr, false);
    if (!command.is_object()) continue;
    const std::string cmd = command.value("cmd", "");
    const std::string ip = command.value("ip", "");
    nlohmann::json result;
    if (cmd == "advance") {
      // Only this thread changes the offset, so reading and then writing it loses no update.
      clock_offset_s = clock_offset_s.load() + command.value("seconds", 0.0);
    } else if (cmd == "restart") {
      // An engine stop and start: a new server in the same process.
      server->stop();
      // The old server must be gone before the new one is built, since both use the same
      // configuration, including the port. A plain assignment would build the new one first.
      server.reset();
      server = std::make_unique<gigrail::WebControlServer>(make_config(argc, argv));
      result = server->start();
    } else if (cmd == "participants") {
      result = server->get_participants();
    } else if (cmd == "permission") {
      server->set_permission_for_ip(ip, command.value("permission", ""));
    } else if (cmd == "block") {
      server->block_ip(ip);
    } else if (cmd == "unblock") {
      server->unblock_ip(ip);
    } else if (cmd == "message") {
      // A command without an address goes to everybody.
      ip.empty() ? server->send_message_to_all(command.value("text", "")) : server->send_message_to_ip(ip, command.value("text", ""));
    } else if (cmd == "quick") {
      ip.empty() ? server->send_quick_message_to_all(command.value("key", ""))
                 : server->send_quick_message_to_ip(ip, command.value("key", ""));
    } else if (cmd == "dismiss") {
      server->broadcast_alert_dismissed();
    } else if (cmd == "set_tempo") {
      server->set_tempo(command.value("bpm", 0.0));
    } else if (cmd == "set_end_time") {
      server->set_end_time(command.value("end_time", ""));
    } else if (cmd == "set_marker_durations") {
      server->set_marker_durations(command["durations"]);
    } else if (cmd == "set_marker_progress") {
      server->set_marker_progress(command.value("percent", 0.0));
    } else if (cmd == "set_active_marker") {
      server->set_active_marker(optional_text(command["name"]));
    } else if (cmd == "set_live_view_info") {
      server->set_live_view_info(command["state"]);
    } else if (cmd == "set_ltc_timecode") {
      server->set_ltc_timecode(optional_text(command["timecode"]), command.value("receiving", false));
    } else if (cmd == "flash_beats") {
      // Beats 0, 4, 8 and so on are flagged, as the first of each group of four: a count of 5
      // sends true, false, false, false, true.
      for (int i = 0; i < command.value("count", 1); ++i) server->flash_beat(i % 4 == 0);
    } else if (cmd == "push_meters") {
      // Every level differs from the one before (0, 0.001, 0.002), so a test can see which of a
      // fast series arrived.
      for (int i = 0; i < command.value("count", 1); ++i) server->push_master_meter_level(i / 1000.0);
    } else if (cmd == "set_ableton_unresponsive") {
      server->set_ableton_unresponsive(command.value("flag", false));
    } else if (cmd == "cycle_preroll") {
      result = server->cycle_preroll();
    } else if (cmd == "apply_preroll_measures") {
      server->apply_preroll_measures(command["measures"]);
    } else if (cmd == "log_action") {
      server->log_tablet_action(command.value("sid", ""), command.value("text", ""));
    }
    // Commands that set no result report null.
    say("DONE " + cmd + " " + result.dump());
  }
  server->stop();
  return 0;
}
