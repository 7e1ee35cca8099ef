// The server's inbound half: every event a tablet sends, with its access class, its checks, its effect and its
// answer. A payload that fails a check ends the handler with no effect, no answer and no log line; so does a
// change from a read-only connection.

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "live/osc_addresses.hpp"
#include "web/tablet_payloads.hpp"
#include "web/web_control_server.hpp"

namespace gigrail {

using nlohmann::json;

namespace {

// full marks the events that on_socket_event passes on only when require_full_access accepts the
// connection; any marks the ones it passes on without that check.
enum class Access { any, full };

using Handler = void (WebControlServer::*)(const std::string&, const std::string&, const json&);

// Several events share one handler, so the handler gets the event name again and branches on it.
struct Route {
  Access access;
  Handler handler;
};

// Gives JSON null for an empty optional, so the page still finds the key.
json optional_json(std::optional<double> value) { return value ? json(*value) : json(); }

// Answer for a request whose callback the owner has not set, so the client gets a result instead
// of waiting for one.
json unavailable() { return {{"success", false}, {"error", "unavailable"}}; }

// A field that may be absent or null, but when present must be a text: null for absent, nothing for malformed.
std::optional<std::optional<std::string>> optional_text(const json& payload, const char* name) {
  // Three results can come out: {"name": "A"} gives "A", {} or a null name gives an outer optional
  // that holds an empty one, and {"name": 5} gives an empty outer optional. Callers test the outer
  // one first, to tell a bad payload from a missing field.
  const json& value = payload_field(payload, name);
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::nullopt;
  return std::optional<std::string>(value.get<std::string>());
}

// payload_field reads a payload such as 7 or [] as having no fields, so events whose fields are
// all optional need this test to refuse it.
bool is_map_or_null(const json& payload) { return payload.is_object() || payload.is_null(); }

}  // namespace

// Looks the event up in the table, checks the access, then calls the handler of its group, which
// sends any answer itself.
void WebControlServer::on_socket_event(const std::string& sid, const std::string& event, const json& payload) {
  // Built on the first call and shared by the handler threads, which only read it. The keys are
  // views of string literals, so they stay valid. A new event needs a row here and a branch in its
  // handler.
  static const std::map<std::string_view, Route> ROUTES = {
      {"transport_play", {Access::full, &WebControlServer::handle_transport_event}},
      {"transport_stop", {Access::full, &WebControlServer::handle_transport_event}},
      {"trigger_marker", {Access::full, &WebControlServer::handle_transport_event}},
      {"request_jump_mapping_refresh", {Access::full, &WebControlServer::handle_transport_event}},
      {"reorder_markers", {Access::full, &WebControlServer::handle_setlist_event}},
      {"add_marker", {Access::full, &WebControlServer::handle_setlist_event}},
      {"add_markers", {Access::full, &WebControlServer::handle_setlist_event}},
      {"remove_marker", {Access::full, &WebControlServer::handle_setlist_event}},
      {"remove_markers", {Access::full, &WebControlServer::handle_setlist_event}},
      {"toggle_chain_marker", {Access::full, &WebControlServer::handle_setlist_event}},
      {"toggle_song_loop", {Access::full, &WebControlServer::handle_setlist_event}},
      {"toggle_mixer_track_pin", {Access::full, &WebControlServer::handle_setlist_event}},
      {"list_presets", {Access::any, &WebControlServer::handle_preset_event}},
      {"save_preset", {Access::full, &WebControlServer::handle_preset_event}},
      {"load_preset", {Access::full, &WebControlServer::handle_preset_event}},
      {"delete_preset", {Access::full, &WebControlServer::handle_preset_event}},
      {"update_show_info", {Access::full, &WebControlServer::handle_preset_event}},
      {"cycle_loop", {Access::full, &WebControlServer::handle_loop_event}},
      {"release_loop", {Access::full, &WebControlServer::handle_loop_event}},
      {"get_song_sections", {Access::any, &WebControlServer::handle_loop_event}},
      {"save_loop_plan", {Access::full, &WebControlServer::handle_loop_event}},
      {"set_section_cue", {Access::full, &WebControlServer::handle_loop_event}},
      {"clear_section_cue", {Access::full, &WebControlServer::handle_loop_event}},
      {"send_alert", {Access::full, &WebControlServer::handle_loop_event}},
      {"cycle_preroll", {Access::full, &WebControlServer::handle_loop_event}},
      {"get_tracks", {Access::any, &WebControlServer::handle_mixer_event}},
      {"track_mute_toggle", {Access::full, &WebControlServer::handle_mixer_event}},
      {"track_solo_toggle", {Access::full, &WebControlServer::handle_mixer_event}},
      {"get_track_io", {Access::any, &WebControlServer::handle_mixer_event}},
      {"set_track_routing", {Access::full, &WebControlServer::handle_mixer_event}},
      {"get_track_volume", {Access::any, &WebControlServer::handle_mixer_event}},
      {"set_track_volume", {Access::full, &WebControlServer::handle_mixer_event}},
      {"subscribe_track_meter", {Access::any, &WebControlServer::handle_mixer_event}},
      {"unsubscribe_track_meter", {Access::any, &WebControlServer::handle_mixer_event}},
      {"get_master_volume", {Access::any, &WebControlServer::handle_mixer_event}},
      {"set_master_volume", {Access::full, &WebControlServer::handle_mixer_event}},
      {"get_master_cue_volume", {Access::any, &WebControlServer::handle_mixer_event}},
      {"set_master_cue_volume", {Access::full, &WebControlServer::handle_mixer_event}},
      {"get_master_io", {Access::any, &WebControlServer::handle_mixer_event}},
      {"set_master_routing", {Access::full, &WebControlServer::handle_mixer_event}},
      {"toggle_metronome", {Access::full, &WebControlServer::handle_mixer_event}},
  };
  const auto route = ROUTES.find(event);
  // An event name that is not in the table is dropped without an answer.
  if (route == ROUTES.end()) return;
  // The check stands ahead of the dispatch, and the handlers below do not repeat it, so an event
  // that changes something must have Access::full in its row.
  if (route->second.access == Access::full && !require_full_access(sid)) return;
  (this->*route->second.handler)(sid, event, payload);
}

// ---- Transport and songs ----

void WebControlServer::handle_transport_event(const std::string& sid, const std::string& event, const json& payload) {
  // A request goes to the owner's callback when one is set. Otherwise play, stop and song taps go
  // to Live over OSC, and with neither of the two nothing is sent.
  const auto& callbacks = _config.callbacks;
  live::AbletonOSCClient* const osc = _config.osc_client;
  if (event == "transport_play") {
    log_tablet_action(sid, "PLAY demandé");
    if (callbacks.on_play_requested) {
      // Off the connection's queue: the request waits through the pre-roll, and a STOP the same tablet sends
      // meanwhile must reach the engine at once.
      _play_calls.run("TabletPlay", callbacks.on_play_requested);
    } else if (osc) {
      std::optional<std::string> active;
      {
        // Copies the name so that the lock is not held during the sends. The jump to the active
        // song's cue goes out before the continue; with no active song only the continue is sent.
        std::lock_guard lock(_show_mutex);
        active = _show.active_song;
      }
      if (active) osc->send(live::CUE_JUMP_ADDRESS, {*active});
      osc->send(live::TRANSPORT_CONTINUE_ADDRESS);
    }
  } else if (event == "transport_stop") {
    log_tablet_action(sid, "STOP demandé");
    if (callbacks.on_stop_requested) {
      callbacks.on_stop_requested();
    } else if (osc) {
      osc->send(live::TRANSPORT_STOP_ADDRESS);
    }
  } else if (event == "trigger_marker") {
    const auto name = non_empty_text_field(payload, "name");
    // A missing, empty or non-text name ends the event before it is logged.
    if (!name) return;
    log_tablet_action(sid, "Morceau '" + *name + "' tapé");
    if (callbacks.on_manual_trigger) {
      callbacks.on_manual_trigger(*name);
    } else if (osc) {
      osc->send(live::CUE_JUMP_ADDRESS, {*name});
    }
  } else if (event == "request_jump_mapping_refresh") {
    // The refresh has no OSC fallback: without a callback the event does nothing.
    if (callbacks.on_jump_mapping_refresh_requested) callbacks.on_jump_mapping_refresh_requested();
  }
}

// ---- Setlist ----

void WebControlServer::handle_setlist_event(const std::string& sid, const std::string& event, const json& payload) {
  const auto& callbacks = _config.callbacks;
  if (event == "reorder_markers" || event == "add_marker" || event == "add_markers") {
    // reorder_markers carries its list in "order" and add_markers in "names"; add_marker has a
    // single "name" and leaves the list unused.
    const json& list = payload_field(payload, event == "reorder_markers" ? "order" : "names");
    const auto name = non_empty_text_field(payload, "name");
    // add_marker needs a name, the two others an array. The entries are not checked here: reorder
    // and add_songs get the array as it came.
    if (event == "add_marker" ? !name : !list.is_array()) return;
    std::vector<std::string> order;
    {
      // The change and the reading of the new order share one lock, so order is the result of this
      // change and not of one from another tablet. The broadcast and the callback come after the
      // unlock, and the callback gets the copy.
      std::lock_guard lock(_show_mutex);
      if (event == "reorder_markers") {
        _show.setlist.reorder(list);
      } else if (event == "add_marker") {
        _show.setlist.add_song(*name);
      } else {
        _show.setlist.add_songs(list);
      }
      order = _show.setlist.visible_order();
    }
    broadcast_state();
    if (callbacks.on_order_changed) callbacks.on_order_changed(order);
  } else if (event == "remove_marker" || event == "remove_markers") {
    // Both events end in one set of names, so a single removal and a batch take the same path and
    // a repeated name counts once.
    std::set<std::string> names;
    if (event == "remove_marker") {
      const auto name = non_empty_text_field(payload, "name");
      if (!name) return;
      names.insert(*name);
    } else {
      const json& list = payload_field(payload, "names");
      if (!list.is_array()) return;
      for (const auto& entry : list) {
        // Unusable entries are skipped instead of refusing the batch: ["A", "A", "", 3] gives
        // {"A"}. A batch that leaves no name ends without a removal or a broadcast.
        if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) names.insert(entry.get<std::string>());
      }
      if (names.empty()) return;
    }
    SetlistState::Removal removal;
    std::vector<std::string> order, chain, song_loops;
    json plans, cues;
    {
      // All that after_setlist_removal needs is copied under the lock that covers the removal, so
      // the order, chain, loops, plans and cues describe the same state. Splitting the block could
      // mix in a change from another connection.
      std::lock_guard lock(_show_mutex);
      removal = _show.setlist.remove_songs(names);
      order = _show.setlist.visible_order();
      chain = {_show.setlist.chain_next().begin(), _show.setlist.chain_next().end()};
      song_loops = {_show.setlist.song_loop_songs().begin(), _show.setlist.song_loop_songs().end()};
      plans = loop_plans_json(_show.setlist.loop_plans());
      cues = section_cues_json(_show.setlist.section_cues());
    }
    after_setlist_removal(removal, order, chain, song_loops, plans, cues);
  } else if (event == "toggle_chain_marker") {
    const auto name = non_empty_text_field(payload, "name");
    if (!name) return;
    log_tablet_action(sid, "Enchaînement de '" + *name + "' basculé");
    toggle_chain(*name);
  } else if (event == "toggle_song_loop") {
    const auto name = non_empty_text_field(payload, "name");
    if (!name) return;
    log_tablet_action(sid, "Boucle du morceau '" + *name + "' basculée");
    toggle_song_loop(*name);
  } else if (event == "toggle_mixer_track_pin") {
    const auto name = non_empty_text_field(payload, "name");
    if (!name) return;
    std::vector<std::string> pinned;
    {
      // The callback gets the complete list of pinned tracks after the toggle, not just the one
      // that changed.
      std::lock_guard lock(_show_mutex);
      _show.setlist.toggle_pinned_track(*name);
      pinned = {_show.setlist.pinned_tracks().begin(), _show.setlist.pinned_tracks().end()};
    }
    broadcast_state();
    if (callbacks.on_mixer_pinned_tracks_changed) callbacks.on_mixer_pinned_tracks_changed(pinned);
  }
}

// ---- Presets and show information ----

void WebControlServer::handle_preset_event(const std::string& sid, const std::string& event, const json& payload) {
  const auto& callbacks = _config.callbacks;
  if (event == "list_presets") {
    // Without a callback the requester still gets an answer, with an empty list.
    const auto names = callbacks.on_list_presets ? callbacks.on_list_presets() : std::vector<std::string>{};
    _sockets.emit(sid, "presets_info", {{"names", names}});
  } else if (event == "save_preset") {
    const auto name = optional_text(payload, "name");
    // A missing or null name is accepted and reaches on_save_preset as an empty optional, while a
    // name of another type ends the event. What is tested here is the outer optional, so *name is
    // itself still optional.
    if (!name || !is_map_or_null(payload)) return;
    _sockets.emit(sid, "preset_save_result", callbacks.on_save_preset ? callbacks.on_save_preset(*name) : unavailable());
  } else if (event == "load_preset" || event == "delete_preset") {
    const auto name = non_empty_text_field(payload, "name");
    if (!name) return;
    // Loading and deleting share their checks and differ in the callback and in the name of the
    // answer.
    const auto& call = event == "load_preset" ? callbacks.on_load_preset : callbacks.on_delete_preset;
    _sockets.emit(sid, event == "load_preset" ? "preset_load_result" : "preset_delete_result",
                  call ? call(*name) : unavailable());
  } else if (event == "update_show_info") {
    if (!is_map_or_null(payload)) return;
    std::array<std::optional<std::string>, 4> fields;
    const char* const names[] = {"band_name", "venue", "show_date", "end_time"};
    // Reads all four fields before anything happens, so one malformed field refuses the whole
    // update. A field left out stays an empty optional and is filled in below. The order of names
    // must match the argument order of on_update_show_info.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto field = optional_text(payload, names[i]);
      if (!field) return;
      fields[i] = *field;
    }
    // Tested after the fields, so a malformed payload gets no answer even when the callback is not
    // set.
    if (!callbacks.on_update_show_info) {
      _sockets.emit(sid, "show_info_update_result", {{"success", false}, {"error", "unavailable"}});
      return;
    }
    {
      // A payload of {"venue": "Hall"} takes the other three from the current show, while ""
      // counts as given and is passed on as an empty text. After this block all four hold a value,
      // which the dereferences below rely on.
      std::lock_guard lock(_show_mutex);
      if (!fields[0]) fields[0] = _show.band_name;
      if (!fields[1]) fields[1] = _show.venue;
      if (!fields[2]) fields[2] = _show.show_date;
      if (!fields[3]) fields[3] = _show.end_time;
    }
    const json result = callbacks.on_update_show_info(*fields[0], *fields[1], *fields[2], *fields[3]);
    // "success" wins over "ok" when the result has both. A result with neither, null included,
    // counts as success: {"ok": 0} gives false, {} gives true. The client gets just this flag, not
    // the callback's whole result.
    bool success = true;
    if (result.is_object() && result.contains("success")) {
      success = truthy(result["success"]);
    } else if (result.is_object() && result.contains("ok")) {
      success = truthy(result["ok"]);
    }
    _sockets.emit(sid, "show_info_update_result", {{"success", success}});
  }
}

// ---- Live view, loops and cues ----

void WebControlServer::handle_loop_event(const std::string& sid, const std::string& event, const json& payload) {
  const auto& callbacks = _config.callbacks;
  if (event == "cycle_loop") {
    // The fields are all optional, so a null payload is a valid request: no section, no position,
    // and direct_infinite false.
    if (!is_map_or_null(payload)) return;
    const auto section = optional_text(payload, "section_name");
    const json& position = payload_field(payload, "position_beats");
    const auto position_beats = number_field(payload, "position_beats");
    // A position that is present but not a finite number ends the event, while an absent or null
    // one goes on as an empty optional. position_beats alone would not tell the two apart.
    if (!section || (!position.is_null() && !position_beats)) return;
    const bool direct_infinite = truthy(payload_field(payload, "direct_infinite"));
    log_tablet_action(sid, "Boucle demandée sur la section " + section->value_or("en cours") +
                               (direct_infinite ? " (infinie)" : ""));
    if (callbacks.on_loop_cycle) callbacks.on_loop_cycle(*section, position_beats, direct_infinite);
  } else if (event == "release_loop") {
    log_tablet_action(sid, "Relâche de la boucle demandé");
    if (callbacks.on_loop_release) callbacks.on_loop_release();
  } else if (event == "get_song_sections") {
    const auto song = non_empty_text_field(payload, "song_name");
    if (song) reply_song_sections(sid, *song);
  } else if (event == "save_loop_plan") {
    const auto song = non_empty_text_field(payload, "song_name");
    const json& entries = payload_field(payload, "entries");
    if (song && entries.is_array()) save_loop_plan(*song, entries);
  } else if (event == "set_section_cue" || event == "clear_section_cue") {
    const bool set = event == "set_section_cue";
    const auto song = non_empty_text_field(payload, "song_name");
    const auto source = non_empty_text_field(payload, "source_name");
    const auto source_start = number_field(payload, "source_start_beats");
    const auto target = non_empty_text_field(payload, "target_name");
    const auto target_start = number_field(payload, "target_start_beats");
    // Clearing needs the song and the source; setting needs the target as well. A section is
    // identified by its name and start together, so two sections of the same name stay apart.
    if (!song || !source || !source_start || (set && (!target || !target_start))) return;
    // A callback that is not set counts as permission.
    if (callbacks.on_section_cue_allowed && !callbacks.on_section_cue_allowed()) return;
    // Clearing returns ahead of the section lookup below, so this handler does not ask whether the
    // source section is still in the song.
    if (!set) {
      log_tablet_action(sid, "Cue retiré de '" + *song + "' : '" + *source + "'");
      clear_section_cue(*song, *source, *source_start, true);
      return;
    }
    // An unset on_get_song_sections gives an empty list, and then no cue can be set.
    const auto sections = song_sections(*song);
    // Name and start must agree on the same section. A name from one section with the start of
    // another is refused.
    const auto matches = [&](const std::string& name, double start) {
      return std::any_of(sections.begin(), sections.end(), [&](const SongSection& section) {
        return section.name == name && positions_match(section.start_beats, start);
      });
    };
    if (!matches(*source, *source_start) || !matches(*target, *target_start)) return;
    log_tablet_action(sid, "Cue posé sur '" + *song + "' : '" + *source + "' -> '" + *target + "'");
    set_section_cue(*song, *source, *source_start, *target, *target_start);
  } else if (event == "send_alert") {
    handle_send_alert(sid);
  } else if (event == "cycle_preroll") {
    cycle_preroll();
  }
}

// Turns the callback's JSON into the name and start pairs that cues and loop plans are checked
// against. Entries without a text name or a finite start are left out; an unset callback or a
// result that is not an array gives an empty vector.
std::vector<SongSection> WebControlServer::song_sections(const std::string& song) const {
  std::vector<SongSection> sections;
  if (!_config.callbacks.on_get_song_sections) return sections;
  const json list = _config.callbacks.on_get_song_sections(song);
  if (!list.is_array()) return sections;
  for (const auto& section : list) {
    const auto name = text_field(section, "section_name");
    const auto start = number_field(section, "position_beats");
    if (name && start) sections.push_back({*name, *start});
  }
  return sections;
}

// Answers the requesting client with the song's sections, each joined with its cue if it has one,
// and with the song's loop plan. An unset sections callback still leads to an answer, with an
// empty section list.
void WebControlServer::reply_song_sections(const std::string& sid, const std::string& song) {
  const auto& callbacks = _config.callbacks;
  // Both callbacks run before the lock is taken, so a slow one does not hold up other threads that
  // need the show state.
  const json sections = callbacks.on_get_song_sections ? callbacks.on_get_song_sections(song) : json::array();
  // 0 stands for an unknown tempo and leads to null durations below.
  const double tempo_bpm = callbacks.on_get_song_tempo ? callbacks.on_get_song_tempo(song).value_or(0.0) : 0.0;
  std::vector<SectionCue> cues;
  // Starts as an array, so that a song without a plan is sent as [] and not as null.
  json plan = json::array();
  {
    std::lock_guard lock(_show_mutex);
    cues = _show.setlist.section_cues_for_song(song);
    for (const auto& entry : _show.setlist.loop_plan_for_song(song)) plan.push_back(loop_plan_entry_json(entry));
  }
  json list = json::array();
  if (sections.is_array()) {
    for (const auto& section : sections) {
      const auto name = text_field(section, "section_name");
      const auto start = number_field(section, "position_beats");
      if (!name || !start) continue;
      const auto end = number_field(section, "end_beats");
      std::optional<double> duration;
      // Beats divided by beats per second: from beat 16 to beat 48 at 120 bpm, 32 / 2 gives 16
      // seconds. A tempo of 0 or a missing end leaves the duration null.
      if (tempo_bpm > 0.0 && end) duration = (*end - *start) / (tempo_bpm / 60.0);
      // The page drew this cue from these exact values, so the pair is compared exactly.
      const auto cue = std::find_if(cues.begin(), cues.end(), [&](const SectionCue& c) {
        return c.source_name == *name && c.source_start_beats == *start;
      });
      // Missing ends, durations and cues are sent as null, so the entries all have the same keys.
      list.push_back({{"section_name", *name},
                      {"position_beats", *start},
                      {"end_beats", optional_json(end)},
                      {"duration_seconds", optional_json(duration)},
                      {"cue_target_name", cue == cues.end() ? json() : json(cue->target_name)},
                      {"cue_target_start_beats", cue == cues.end() ? json() : json(cue->target_start_beats)}});
    }
  }
  _sockets.emit(sid, "song_sections_info", {{"song_name", song}, {"sections", list}, {"plan", plan}});
}

// Stores what validate_loop_plan_entries returns, not what the page sent, and announces that same
// form to all clients. The sections are fetched before the lock is taken, since that runs a
// callback.
void WebControlServer::save_loop_plan(const std::string& song, const json& entries) {
  auto validated = validate_loop_plan_entries(entries, song_sections(song));
  json validated_json = json::array();
  // Has to come before set_loop_plan, because validated is moved into that call and cannot be
  // relied on afterwards.
  for (const auto& entry : validated) validated_json.push_back(loop_plan_entry_json(entry));
  json plans;
  {
    std::lock_guard lock(_show_mutex);
    _show.setlist.set_loop_plan(song, std::move(validated));
    // The clients get the entries of this song, while on_loop_plan_changed gets the whole set of
    // plans as it stood under this lock.
    plans = loop_plans_json(_show.setlist.loop_plans());
  }
  broadcast_state();
  _sockets.emit_all("loop_plan_song_changed", {{"song_name", song}, {"entries", validated_json}});
  if (_config.callbacks.on_loop_plan_changed) _config.callbacks.on_loop_plan_changed(plans);
}

// ---- Mixer ----

// Indexes come from pages that may have drawn an older track list: only indexes below the count of the latest
// list reach Live. Without a list yet, the engine is asked for one first.
bool WebControlServer::is_known_track(int index) {
  // Copied under the lock, which is released before on_tracks_requested runs. With 8 tracks the
  // indexes 0 to 7 pass. The caller must rule out negative indexes, as index_field does, because
  // the final comparison would let them through.
  std::optional<int> count;
  {
    std::lock_guard lock(_show_mutex);
    count = _show.track_count;
  }
  if (!count && _config.callbacks.on_tracks_requested) {
    const json tracks = _config.callbacks.on_tracks_requested();
    // An empty or malformed list is not stored here, so the count stays unknown and this index is
    // refused; a later event can then ask again.
    if (tracks.is_array() && !tracks.empty()) {
      count = static_cast<int>(tracks.size());
      std::lock_guard lock(_show_mutex);
      _show.track_count = count;
    }
  }
  return count && index < *count;
}

void WebControlServer::subscribe_meter(const std::string& sid, int index) {
  {
    std::lock_guard lock(_show_mutex);
    // operator[] starts a missing connection or index at 0. A connection subscribed twice to track
    // 3 holds 2 and needs two releases, with one callback each, to balance its two subscribe
    // callbacks.
    ++_show.meter_subscriptions[sid][index];
  }
  if (_config.callbacks.on_track_meter_subscribe) _config.callbacks.on_track_meter_subscribe(index);
}

// Only what this connection holds is released: an extra unsubscribe must not take another page's meter away.
void WebControlServer::unsubscribe_meter(const std::string& sid, int index) {
  {
    std::lock_guard lock(_show_mutex);
    const auto connection = _show.meter_subscriptions.find(sid);
    if (connection == _show.meter_subscriptions.end()) return;
    const auto held = connection->second.find(index);
    if (held == connection->second.end()) return;
    // An index that reaches 0 is erased, and then the connection's map once it is empty, so the
    // find calls above can take presence to mean a held subscription.
    if (--held->second == 0) connection->second.erase(held);
    if (connection->second.empty()) _show.meter_subscriptions.erase(connection);
  }
  if (_config.callbacks.on_track_meter_unsubscribe) _config.callbacks.on_track_meter_unsubscribe(index);
}

// Gives back in one go what the connection still holds: a count of 2 on track 3 leads to two
// unsubscribe callbacks for index 3. With nothing held the call does nothing.
void WebControlServer::release_meters(const std::string& sid) {
  std::map<int, int> held;
  {
    std::lock_guard lock(_show_mutex);
    const auto connection = _show.meter_subscriptions.find(sid);
    if (connection == _show.meter_subscriptions.end()) return;
    // Taking the map out and erasing the entry under one lock keeps a concurrent unsubscribe_meter
    // from releasing the same subscription a second time. The callbacks then run unlocked, on the
    // local copy.
    held = std::move(connection->second);
    _show.meter_subscriptions.erase(connection);
  }
  if (!_config.callbacks.on_track_meter_unsubscribe) return;
  for (const auto& [index, count] : held) {
    for (int i = 0; i < count; ++i) _config.callbacks.on_track_meter_unsubscribe(index);
  }
}

void WebControlServer::handle_mixer_event(const std::string& sid, const std::string& event, const json& payload) {
  const auto& callbacks = _config.callbacks;
  // Volumes outside 0 to 1 are pulled to the nearer end: 1.3 becomes 1.0. number_field has already
  // refused values that are not finite.
  const auto clamp_volume = [](double volume) { return std::clamp(volume, 0.0, 1.0); };
  // With its callback unset, this query gives 0.0, and the two routing queries below give an empty
  // object, so the requester still gets a reply.
  const auto track_volume = [&](int index) {
    return callbacks.on_track_volume_requested ? callbacks.on_track_volume_requested(index) : 0.0;
  };
  const auto track_io = [&](int index) {
    return callbacks.on_track_io_requested ? callbacks.on_track_io_requested(index) : json::object();
  };
  const auto master_io = [&] { return callbacks.on_master_io_requested ? callbacks.on_master_io_requested() : json::object(); };
  // Used after a refused mute or solo: the requester gets the engine's own list, so its page can
  // drop the state it assumed.
  const auto tracks_to_requester = [&] {
    const json tracks = callbacks.on_tracks_requested ? callbacks.on_tracks_requested() : json::array();
    _sockets.emit(sid, "tracks_state", {{"tracks", tracks.is_array() ? tracks : json::array()}});
  };

  if (event == "get_tracks") {
    const json tracks = callbacks.on_tracks_requested ? callbacks.on_tracks_requested() : json::array();
    // The count is stored only for a real answer. An unset callback or a result that is not an
    // array leaves the former count in place, though the client is sent an empty list.
    if (tracks.is_array() && callbacks.on_tracks_requested) {
      std::lock_guard lock(_show_mutex);
      _show.track_count = static_cast<int>(tracks.size());
    }
    _sockets.emit(sid, "tracks_state", {{"tracks", tracks.is_array() ? tracks : json::array()}});
    return;
  }
  if (event == "get_master_volume" || event == "get_master_cue_volume") {
    // The main and the cue volume share this code and differ in the callback and in the name of
    // the answer.
    const bool cue = event == "get_master_cue_volume";
    const auto& query = cue ? callbacks.on_master_cue_volume_requested : callbacks.on_master_volume_requested;
    _sockets.emit(sid, cue ? "master_cue_volume_info" : "master_volume_info", {{"volume", query ? query() : 0.0}});
    return;
  }
  if (event == "get_master_io") {
    _sockets.emit(sid, "master_io_info", master_io());
    return;
  }
  if (event == "set_master_volume" || event == "set_master_cue_volume") {
    const auto volume = number_field(payload, "volume");
    if (!volume) return;
    const bool cue = event == "set_master_cue_volume";
    const auto& set = cue ? callbacks.on_master_cue_volume_set : callbacks.on_master_volume_set;
    const auto& query = cue ? callbacks.on_master_cue_volume_requested : callbacks.on_master_volume_requested;
    // Without a setter there is no answer at all, unlike with a setter that refuses.
    if (!set) return;
    const double clamped = clamp_volume(*volume);
    const char* reply = cue ? "master_cue_volume_info" : "master_volume_info";
    // An accepted volume goes to all clients, the sender included, as the clamped value. After a
    // refusal the sender alone gets the engine's current volume, or 0.0 when there is no callback
    // to ask for it.
    if (set(clamped)) {
      _sockets.emit_all(reply, {{"volume", clamped}});
    } else {
      _sockets.emit(sid, reply, {{"volume", query ? query() : 0.0}});
    }
    return;
  }
  if (event == "set_master_routing") {
    const auto field = text_field(payload, "field");
    const auto value = text_field(payload, "value");
    // field takes two words and no others. value may be any text, even an empty one, and is left
    // to the callback to judge.
    if (!field || (*field != "type" && *field != "channel") || !value || !callbacks.on_master_routing_set) return;
    if (!callbacks.on_master_routing_set(*field, *value)) {
      _sockets.emit(sid, "master_io_info", master_io());
      return;
    }
    // The routing is read again after the change, so the clients get what the engine reports
    // rather than the value that was requested.
    _sockets.emit_all("master_io_info", master_io());
    // A new type can bring other channels to choose from, so the channel list follows it; a
    // changed channel sends no list.
    if (*field == "type" && callbacks.on_master_channels_requested) {
      _sockets.emit_all("master_channels_info", {{"channels", callbacks.on_master_channels_requested()}});
    }
    return;
  }
  if (event == "toggle_metronome") {
    // The page sends the state it wants, not a flip, so a repeated event asks for the same state
    // again. A missing field reads as false.
    const bool enabled = truthy(payload_field(payload, "enabled"));
    if (!callbacks.on_metronome_toggle) return;
    if (callbacks.on_metronome_toggle(enabled)) {
      set_metronome_state(enabled);
    } else {
      // A refusal sends the requester the state the server holds, or null when it has none.
      const auto current = get_metronome_state();
      _sockets.emit(sid, "metronome_state", {{"enabled", current ? json(*current) : json()}});
    }
    return;
  }

  // Every remaining event names a track.
  const auto index = index_field(payload, "index");
  // Refuses a missing, negative or real-valued index; the upper bound is left to is_known_track.
  if (!index) return;
  // Handled ahead of is_known_track, so a meter can still be released after the track list has
  // become shorter. unsubscribe_meter checks the index itself against what this connection holds.
  if (event == "unsubscribe_track_meter") {
    unsubscribe_meter(sid, *index);
    return;
  }
  // From here on an unknown index ends the event without an answer, so the callbacks below get
  // only indexes under the known count.
  if (!is_known_track(*index)) return;
  if (event == "subscribe_track_meter") {
    subscribe_meter(sid, *index);
  } else if (event == "get_track_io") {
    _sockets.emit(sid, "track_io_info", track_io(*index));
  } else if (event == "get_track_volume") {
    _sockets.emit(sid, "track_volume_info", {{"index", *index}, {"volume", track_volume(*index)}});
  } else if (event == "track_mute_toggle" || event == "track_solo_toggle") {
    // Despite the event names, the page sends the wanted state: {"index": 2, "muted": true} asks
    // for track 2 to be muted, and a missing field means off. The same field name goes back in the
    // broadcast.
    const bool mute = event == "track_mute_toggle";
    const char* field = mute ? "muted" : "soloed";
    const bool on = truthy(payload_field(payload, field));
    const auto& set = mute ? callbacks.on_track_mute_toggle : callbacks.on_track_solo_toggle;
    if (!set) return;
    if (set(*index, on)) {
      _sockets.emit_all(mute ? "track_mute_state" : "track_solo_state", {{"index", *index}, {field, on}});
    } else {
      tracks_to_requester();
    }
  } else if (event == "set_track_volume") {
    const auto volume = number_field(payload, "volume");
    // A bad volume or an unset setter ends the event without an answer, as for the master volume.
    if (!volume || !callbacks.on_track_volume_set) return;
    const double clamped = clamp_volume(*volume);
    if (callbacks.on_track_volume_set(*index, clamped)) {
      _sockets.emit_all("track_volume_info", {{"index", *index}, {"volume", clamped}});
    } else {
      _sockets.emit(sid, "track_volume_info", {{"index", *index}, {"volume", track_volume(*index)}});
    }
  } else if (event == "set_track_routing") {
    const auto direction = text_field(payload, "direction");
    const auto field = text_field(payload, "field");
    const auto value = text_field(payload, "value");
    // The three texts and the setter must be there, and direction and field must be one of the
    // listed words, before the routing is touched. value goes on unchecked.
    if (!direction || (*direction != "input" && *direction != "output") || !field ||
        (*field != "type" && *field != "channel") || !value || !callbacks.on_track_routing_set) {
      return;
    }
    if (!callbacks.on_track_routing_set(*index, *direction, *field, *value)) {
      // The refused requester gets the track's routing as the engine reports it, so its page can
      // return to the actual choice.
      _sockets.emit(sid, "track_io_info", track_io(*index));
      return;
    }
    _sockets.emit_all("track_io_info", track_io(*index));
    // The new channel list goes to the requester alone, while the master's goes to all clients.
    // index and direction tell the page which list it replaces.
    if (*field == "type" && callbacks.on_track_channels_requested) {
      _sockets.emit(sid, "track_channels_info",
                    {{"index", *index},
                     {"direction", *direction},
                     {"channels", callbacks.on_track_channels_requested(*index, *direction)}});
    }
  }
}

}  // namespace gigrail
