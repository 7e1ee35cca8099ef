// A WebControlServer with every host callback recorded, driven over standard input by the protocol tests, one
// JSON command per line. Reports "LISTENING <port>", "CALL <callback> <json arguments>" for each callback,
// "ACTION_LOG <line>", and "DONE <cmd> <json result>" after each command. With --bare no callback is given.

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "web/web_control_server.hpp"

namespace {

using nlohmann::json;

// Guards std::cout. A callback may print from another thread while main prints a DONE line, and
// without the lock two lines could run into each other.
std::mutex output_mutex;

// The lock covers one whole line. std::endl flushes it, since output into a pipe would otherwise
// stay in the buffer while the reader waits for it.
void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

// Turns each argument into JSON and keeps their order, so call("on_track_mute_toggle", 3, true)
// prints CALL on_track_mute_toggle [3,true]. A callback without arguments prints an empty list, so
// the line always has the same three parts.
template <typename... Arguments>
void call(const std::string& name, const Arguments&... arguments) {
  json list = json::array();
  (list.push_back(json(arguments)), ...);
  say("CALL " + name + " " + list.dump());
}

// What the callbacks answer, set by commands.
struct HostAnswers {
  // Held for every access to the fields below: the "answers" command writes them on the main
  // thread while callbacks may read them on another.
  std::mutex mutex;
  // Also decides on_section_cue_allowed, which refuses only when this is "standby".
  std::string role = "primary";
  // The result of every callback that goes through applied_call, and the "applied" field of the
  // track routing answer.
  bool applied = true;
  json sections = json::object();  // song -> section list
  json tempos = json::object();    // song -> bpm
  json tracks = json::array();
  // How long on_play_requested sleeps, in milliseconds; 0 lets it return at once.
  int play_block_ms = 0;
};

HostAnswers answers;

// Takes a pointer to the wanted field and returns a copy made under the lock. The lock is gone
// when the caller uses the copy, so a sleeping play callback does not hold up an "answers"
// command.
template <typename T>
T answer(T HostAnswers::*field) {
  std::lock_guard lock(answers.mutex);
  return answers.*field;
}

// Most callbacks print their CALL line first and then return either a fixed value or one taken
// from the answers, so a test sees the request even when the answer is a refusal.
gigrail::WebControlConfig make_config(bool bare) {
  gigrail::WebControlConfig config;
  config.pin = "123456";
  config.band_name = "The Band";
  config.venue = "Hall";
  config.show_date = "2026-12-18";
  config.end_time = "23:00";
  config.initial_visible_order = {"Song B", "Gone"};
  auto& c = config.callbacks;
  // Set before the bare return, so ACTION_LOG lines appear in both modes.
  c.on_action_log = [](const std::string& line) { say("ACTION_LOG " + line); };
  if (bare) return config;

  // The participants themselves are left out: the line reads CALL on_participants_changed []
  // whatever the list holds.
  c.on_participants_changed = [](const json&) { call("on_participants_changed"); };
  c.on_first_client_connected = [] { call("on_first_client_connected"); };
  // The role, the cue permission and the song tempo are answered without a CALL line, so a test
  // cannot count these queries.
  c.on_role_requested = [] { return answer(&HostAnswers::role); };
  c.on_section_cue_allowed = [] { return answer(&HostAnswers::role) != "standby"; };
  c.on_order_changed = [](const auto& order) { call("on_order_changed", order); };
  c.on_chain_flags_changed = [](const auto& names) { call("on_chain_flags_changed", names); };
  c.on_loop_plan_changed = [](const json& plans) { call("on_loop_plan_changed", plans); };
  c.on_song_loop_changed = [](const auto& names) { call("on_song_loop_changed", names); };
  c.on_mixer_pinned_tracks_changed = [](const auto& names) { call("on_mixer_pinned_tracks_changed", names); };
  c.on_section_cue_changed = [](const json& cues) { call("on_section_cue_changed", cues); };
  c.on_song_loop_toggle = [](const std::string& name) { call("on_song_loop_toggle", name); };
  c.on_manual_trigger = [](const std::string& name) { call("on_manual_trigger", name); };
  // The two lines bracket the sleep. With play_block_ms at 500, whatever is printed between them
  // happened while the play callback was still running.
  c.on_play_requested = [] {
    call("on_play_requested");
    std::this_thread::sleep_for(std::chrono::milliseconds(answer(&HostAnswers::play_block_ms)));
    call("on_play_returned");
  };
  c.on_stop_requested = [] { call("on_stop_requested"); };
  c.on_jump_mapping_refresh_requested = [] { call("on_jump_mapping_refresh_requested"); };
  // A missing section or position becomes null instead of being dropped, so each argument keeps
  // its place, as in [null,16.0,true].
  c.on_loop_cycle = [](const std::optional<std::string>& section, std::optional<double> position, bool infinite) {
    call("on_loop_cycle", section ? json(*section) : json(), position ? json(*position) : json(), infinite);
  };
  c.on_loop_release = [] { call("on_loop_release"); };
  // The CALL line is printed before the lock is taken, so the two mutexes are not held together
  // here. A song without an entry gets an empty list.
  c.on_get_song_sections = [](const std::string& song) {
    call("on_get_song_sections", song);
    std::lock_guard lock(answers.mutex);
    return answers.sections.value(song, json::array());
  };
  // A song without an entry gives no tempo at all, not 0. A whole number such as 120 is accepted
  // and converted to 120.0.
  c.on_get_song_tempo = [](const std::string& song) -> std::optional<double> {
    std::lock_guard lock(answers.mutex);
    const auto tempo = answers.tempos.find(song);
    return tempo == answers.tempos.end() ? std::nullopt : std::optional<double>(tempo->get<double>());
  };
  c.on_tracks_requested = [] {
    call("on_tracks_requested");
    return answer(&HostAnswers::tracks);
  };
  c.on_track_io_requested = [](int index) {
    call("on_track_io_requested", index);
    return json{{"index", index}, {"input_type", "Ext. In"}, {"applied", answer(&HostAnswers::applied)}};
  };
  c.on_track_channels_requested = [](int index, const std::string& direction) {
    call("on_track_channels_requested", index, direction);
    return json::array({"1", "2"});
  };
  c.on_track_volume_requested = [](int index) {
    call("on_track_volume_requested", index);
    return 0.25;
  };
  c.on_master_volume_requested = [] {
    call("on_master_volume_requested");
    return 0.5;
  };
  c.on_master_cue_volume_requested = [] {
    call("on_master_cue_volume_requested");
    return 0.75;
  };
  c.on_master_io_requested = [] {
    call("on_master_io_requested");
    return json{{"output_type", "Master"}};
  };
  c.on_master_channels_requested = [] {
    call("on_master_channels_requested");
    return json::array({"1/2"});
  };
  // Records the call, then returns the current "applied" answer, so one command makes all the
  // setters below succeed or fail. It captures nothing, and the [=] lambdas hold their own copy,
  // which stays valid after make_config returns.
  const auto applied_call = [](const std::string& name, const auto&... arguments) {
    call(name, arguments...);
    return answer(&HostAnswers::applied);
  };
  c.on_track_mute_toggle = [=](int index, bool muted) { return applied_call("on_track_mute_toggle", index, muted); };
  c.on_track_solo_toggle = [=](int index, bool soloed) { return applied_call("on_track_solo_toggle", index, soloed); };
  c.on_track_routing_set = [=](int index, const std::string& direction, const std::string& field,
                               const std::string& value) {
    return applied_call("on_track_routing_set", index, direction, field, value);
  };
  c.on_track_volume_set = [=](int index, double volume) { return applied_call("on_track_volume_set", index, volume); };
  c.on_master_volume_set = [=](double volume) { return applied_call("on_master_volume_set", volume); };
  c.on_master_cue_volume_set = [=](double volume) { return applied_call("on_master_cue_volume_set", volume); };
  c.on_master_routing_set = [=](const std::string& field, const std::string& value) {
    return applied_call("on_master_routing_set", field, value);
  };
  c.on_metronome_toggle = [=](bool enabled) { return applied_call("on_metronome_toggle", enabled); };
  c.on_preroll_measures_changed = [](int measures) { call("on_preroll_measures_changed", measures); };
  c.on_track_meter_subscribe = [](int index) { call("on_track_meter_subscribe", index); };
  c.on_track_meter_unsubscribe = [](int index) { call("on_track_meter_unsubscribe", index); };
  // The names are not in alphabetical order, so a test can tell whether the list was sorted on its
  // way to the client.
  c.on_list_presets = [] {
    call("on_list_presets");
    return std::vector<std::string>{"Late", "Early"};
  };
  // Succeeds only when a name came with the request; without one the CALL line shows [null] and
  // success is false.
  c.on_save_preset = [](const std::optional<std::string>& name) {
    call("on_save_preset", name ? json(*name) : json());
    return json{{"success", name.has_value()}};
  };
  c.on_load_preset = [](const std::string& name) {
    call("on_load_preset", name);
    return json{{"success", true}};
  };
  // Every deletion fails, which gives the tests an error answer to follow through to the client.
  c.on_delete_preset = [](const std::string& name) {
    call("on_delete_preset", name);
    return json{{"success", false}, {"error", "not_found"}};
  };
  // The band name "refuse" is the switch for the refusal; any other name is accepted.
  c.on_update_show_info = [](const std::string& band, const std::string& venue, const std::string& date,
                             const std::string& end_time) {
    call("on_update_show_info", band, venue, date, end_time);
    return json{{"ok", band != "refuse"}};
  };
  c.on_alert = [](const std::string& name) { call("on_alert", name); };
  return config;
}

// Keeps the strings in their order and drops everything else: ["A", 3, "B"] becomes A, B. A null
// gives an empty list.
std::vector<std::string> texts(const json& list) {
  std::vector<std::string> result;
  for (const auto& entry : list) {
    if (entry.is_string()) result.push_back(entry.get<std::string>());
  }
  return result;
}

}  // namespace

// Runs commands one at a time on the main thread until standard input closes, then stops the
// server. Closing the pipe is thus the way to end the program; a failed start ends it with exit
// code 1.
int main(int argc, char** argv) {
  const bool bare = argc > 1 && std::string(argv[1]) == "--bare";
  gigrail::WebControlServer server(make_config(bare));
  if (!server.start()) {
    std::cerr << "start failed: " << server.last_error() << std::endl;
    return 1;
  }
  // Printed only after a successful start, because the port is known only then; the driver waits
  // for this line before it connects.
  say("LISTENING " + std::to_string(server.bound_port()));
  std::string line;
  while (std::getline(std::cin, line)) {
    // Parsing without exceptions turns a malformed line into a value that is not an object. Such a
    // line is skipped and gets no DONE line.
    const auto command = json::parse(line, nullptr, false);
    if (!command.is_object()) continue;
    const std::string cmd = command.value("cmd", "");
    json result;
    if (cmd == "update_markers") {
      server.update_markers(texts(command["names"]));
    } else if (cmd == "permission") {
      server.set_permission_for_ip(command.value("ip", ""), command.value("permission", ""));
    } else if (cmd == "answers") {
      // Held to the end of the branch, so no callback reads a half-changed set of answers between
      // two of these assignments. A field the command leaves out keeps its earlier value.
      std::lock_guard lock(answers.mutex);
      if (command.contains("role")) answers.role = command["role"];
      if (command.contains("applied")) answers.applied = command["applied"];
      if (command.contains("sections")) answers.sections = command["sections"];
      if (command.contains("tempos")) answers.tempos = command["tempos"];
      if (command.contains("tracks")) answers.tracks = command["tracks"];
      if (command.contains("play_block_ms")) answers.play_block_ms = command["play_block_ms"];
    } else if (cmd == "state") {
      // The loop plans and section cues are added under their own keys, so one command shows the
      // snapshot and the full plans together.
      result = server.build_state_snapshot();
      result["loop_plans"] = server.get_loop_plans();
      result["section_cues"] = server.get_all_section_cues();
    } else if (cmd == "set_tempo") {
      server.set_tempo(command.value("bpm", 0.0));
    } else if (cmd == "set_live_view_info") {
      server.set_live_view_info(command["state"]);
    } else if (cmd == "set_marker_durations") {
      server.set_marker_durations(command["durations"]);
    } else if (cmd == "toggle_loop_plan_entry") {
      // The result is null when the toggle returns no mode.
      const auto mode = server.toggle_loop_plan_entry(command["song"], command["section"], command["position"]);
      result = mode ? json(*mode) : json();
    } else if (cmd == "apply_loop_plans") {
      server.apply_loop_plans(command["plans"]);
    } else if (cmd == "apply_section_cues") {
      server.apply_section_cues(command["cues"]);
    } else if (cmd == "clear_section_cue") {
      server.clear_section_cue(command["song"], command["source"], command["start"], command.value("notify", true));
    } else if (cmd == "apply_preset") {
      server.apply_preset(texts(command["order"]), texts(command["chain"]), command["plans"], texts(command["loops"]));
    } else if (cmd == "reconcile_visible_order") {
      result = server.reconcile_visible_order(command["order"]);
    }
    // Printed for an unknown command too, with null as its result, so the driver can wait for one
    // DONE after every JSON object it sends. Callbacks run by the server on this thread have
    // already printed their lines.
    say("DONE " + cmd + " " + result.dump());
  }
  server.stop();
  return 0;
}
