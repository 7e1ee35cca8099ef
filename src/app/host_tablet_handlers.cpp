/*
 * Sits between the tablet server's callbacks and the engine, the peer relay and the settings. Each
 * handler takes one snapshot of the attached objects under the mutex and works on it after the
 * lock is released, so a long engine call does not hold up attach() or other handlers. Operator
 * actions that reach playback or the mixer check for a standby, relay when primary and then call
 * the engine. Persistence handlers skip the standby check, because choices are saved on whichever
 * machine they are made.
 */
#include "app/host_tablet_handlers.hpp"

#include "core/settings.hpp"

namespace gigrail {

using nlohmann::json;

// Engine and server change together under one lock, so a snapshot cannot pair a new engine with an
// old server. The relay is set separately and survives attaching and detaching.
void HostTabletHandlers::attach(engine::EngineThread* engine, WebControlServer* server) {
  std::lock_guard lock(_mutex);
  _attached.engine = engine;
  _attached.server = server;
}

void HostTabletHandlers::set_peer_relay(std::shared_ptr<PeerRelayPort> relay) {
  std::lock_guard lock(_mutex);
  _attached.relay = std::move(relay);
}

// Returns a copy. Its shared_ptr keeps the relay alive for the rest of the handler even if
// set_peer_relay() replaces it meanwhile. The engine and server are plain pointers, so their
// lifetime rests on the host detaching only after the server has stopped.
HostTabletHandlers::Attached HostTabletHandlers::attached() const {
  std::lock_guard lock(_mutex);
  return _attached;
}

std::string HostTabletHandlers::peer_role() const {
  const auto now = attached();
  return now.relay ? now.relay->role() : std::string();
}

std::optional<std::string> HostTabletHandlers::peer_pin() const {
  const auto now = attached();
  return now.relay ? now.relay->peer_pin() : std::nullopt;
}

// Without a relay this is false, so an unpaired machine handles its actions like any single host,
// and relay_if_primary() below does nothing for it.
bool HostTabletHandlers::is_standby(const Attached& now) {
  return now.relay && now.relay->role() == PEER_ROLE_STANDBY;
}

void HostTabletHandlers::relay_if_primary(const Attached& now, const std::string& action, const json& arguments) {
  if (now.relay && now.relay->role() == PEER_ROLE_PRIMARY) now.relay->relay_action(action, arguments);
}

// ---- Operator actions ----

void HostTabletHandlers::on_web_manual_trigger(const std::string& name) {
  // The same snapshot serves the role check, the relay and the engine call. Without an engine the
  // action is still relayed, so a primary whose own engine is not running can still pass the
  // trigger to its standby.
  const auto now = attached();
  if (is_standby(now)) return;
  relay_if_primary(now, "manual_trigger", {{"name", name}});
  if (now.engine) now.engine->notify_manual_trigger(name);
}

void HostTabletHandlers::on_web_play_requested() {
  const auto now = attached();
  if (is_standby(now)) return;
  relay_if_primary(now, "play", json::object());
  if (now.engine) now.engine->handle_play_request();
}

void HostTabletHandlers::on_web_stop_requested() {
  const auto now = attached();
  if (is_standby(now)) return;
  relay_if_primary(now, "stop", json::object());
  if (now.engine) now.engine->handle_stop_request();
}

void HostTabletHandlers::on_web_loop_cycle(const std::optional<std::string>& section_name,
                                           std::optional<double> position_beats, bool direct_infinite) {
  const auto now = attached();
  // Here the engine is tested before the relay, unlike in the play and stop handlers: a primary
  // with no engine sends no loop action at all.
  if (is_standby(now) || !now.engine) return;
  relay_if_primary(now, "loop_cycle",
                   {{"section_name", section_name ? json(*section_name) : json()},
                    {"position_beats", position_beats ? json(*position_beats) : json()},
                    {"direct_infinite", direct_infinite}});
}

void HostTabletHandlers::on_web_loop_release() {
  const auto now = attached();
  if (is_standby(now) || !now.engine) return;
  relay_if_primary(now, "loop_release", json::object());
}

void HostTabletHandlers::on_web_song_loop_toggle(const std::string& name) {
  const auto now = attached();
  if (is_standby(now) || !now.engine) return;
  // Both the model and its current marker can be null, for instance when no song is in progress.
  // Toggling song B while A plays therefore returns at the check below and relays nothing. When
  // the names match, the loop is relayed as a whole-song infinite one.
  const auto markers = now.engine->marker_engine();
  const auto current = markers ? markers->current_marker() : nullptr;
  // The stored flag alone arms the loop when the song next plays; only the song in progress loops at once.
  if (!current || current->name != name) return;
  relay_if_primary(now, "loop_cycle", {{"_auto_mode", "infinite"}, {"whole_song", true}});
}

// The relay goes out before the local change and even when no engine is attached. The result
// speaks only for this machine's engine: false can mean a standby, no engine, or an engine that
// did not send the change. How the peer fared is not part of it.
bool HostTabletHandlers::mixer_action(const std::string& action, const json& arguments,
                                      const std::function<bool(engine::EngineThread&)>& apply) {
  const auto now = attached();
  if (is_standby(now)) return false;
  relay_if_primary(now, action, arguments);
  return now.engine && apply(*now.engine);
}

engine::EngineThread* HostTabletHandlers::attached_engine() const { return attached().engine; }

bool HostTabletHandlers::on_web_track_mute_toggle(int index, bool muted) {
  // The lambda may capture the parameters by reference because mixer_action() calls it before
  // returning and does not keep it. Storing it for later would leave those references dangling.
  // The other mixer handlers depend on the same rule.
  return mixer_action("track_mute_toggle", {{"index", index}, {"muted", muted}},
                      [&](engine::EngineThread& e) { return e.handle_track_mute_toggle(index, muted); });
}

bool HostTabletHandlers::on_web_track_solo_toggle(int index, bool soloed) {
  return mixer_action("track_solo_toggle", {{"index", index}, {"soloed", soloed}},
                      [&](engine::EngineThread& e) { return e.handle_track_solo_toggle(index, soloed); });
}

bool HostTabletHandlers::on_web_track_routing_set(int index, const std::string& direction, const std::string& field,
                                                  const std::string& value) {
  return mixer_action("track_routing_set",
                      {{"index", index}, {"direction", direction}, {"field", field}, {"value", value}},
                      [&](engine::EngineThread& e) { return e.handle_track_routing_set(index, direction, field, value); });
}

bool HostTabletHandlers::on_web_track_volume_set(int index, double volume) {
  return mixer_action("track_volume_set", {{"index", index}, {"volume", volume}},
                      [&](engine::EngineThread& e) { return e.handle_track_volume_set(index, volume); });
}

bool HostTabletHandlers::on_web_master_volume_set(double volume) {
  return mixer_action("master_volume_set", {{"volume", volume}},
                      [&](engine::EngineThread& e) { return e.handle_master_volume_set(volume); });
}

bool HostTabletHandlers::on_web_master_cue_volume_set(double volume) {
  return mixer_action("master_cue_volume_set", {{"volume", volume}},
                      [&](engine::EngineThread& e) { return e.handle_master_cue_volume_set(volume); });
}

bool HostTabletHandlers::on_web_master_routing_set(const std::string& field, const std::string& value) {
  return mixer_action("master_routing_set", {{"field", field}, {"value", value}},
                      [&](engine::EngineThread& e) { return e.handle_master_routing_set(field, value); });
}

bool HostTabletHandlers::on_web_metronome_toggle(bool enabled) {
  return mixer_action("metronome_toggle", {{"enabled", enabled}},
                      [&](engine::EngineThread& e) { return e.handle_metronome_toggle(enabled); });
}

void HostTabletHandlers::on_web_track_meter_subscribe(int index) {
  if (const auto engine = attached().engine) engine->handle_track_meter_subscribe(index);
}

void HostTabletHandlers::on_web_track_meter_unsubscribe(int index) {
  if (const auto engine = attached().engine) engine->handle_track_meter_unsubscribe(index);
}

void HostTabletHandlers::on_web_preroll_measures_changed(int measures) {
  const auto now = attached();
  if (is_standby(now)) return;
  relay_if_primary(now, "preroll_measures_changed", {{"measures", measures}});
  if (now.engine) now.engine->handle_preroll_measures(measures);
}

void HostTabletHandlers::on_web_jump_mapping_refresh() {
  const auto now = attached();
  if (now.engine) now.engine->request_jump_mapping_refresh();
}

// ---- Persistence ----

void HostTabletHandlers::on_visible_order_changed(const std::vector<std::string>& order) {
  // The whole list replaces the saved one, so an empty list clears the setting instead of leaving
  // it unchanged. Saving comes before relaying, and it happens whatever the role. The handlers
  // below follow the same order for their own keys.
  update_settings([&](json& settings) { settings["visible_order"] = order; });
  relay_if_primary(attached(), "visible_order", {{"order", order}});
}

void HostTabletHandlers::on_chain_flags_changed(const std::vector<std::string>& names) {
  update_settings([&](json& settings) { settings["chain_markers"] = names; });
  // The relayed action is named "chain_next" while the setting is "chain_markers". Both names are
  // needed as they stand: load_preset() reads and writes the setting's name, and the peer receives
  // the action's name.
  relay_if_primary(attached(), "chain_next", {{"names", names}});
}

void HostTabletHandlers::on_loop_plan_changed(const json& plans) {
  update_settings([&](json& settings) { settings["loop_plans"] = plans; });
  relay_if_primary(attached(), "loop_plans", {{"plans", plans}});
}

void HostTabletHandlers::on_song_loop_changed(const std::vector<std::string>& names) {
  update_settings([&](json& settings) { settings["song_loop_songs"] = names; });
  relay_if_primary(attached(), "song_loop_songs", {{"names", names}});
}

void HostTabletHandlers::on_mixer_pinned_tracks_changed(const std::vector<std::string>& names) {
  update_settings([&](json& settings) { settings["mixer_pinned_tracks"] = names; });
}

void HostTabletHandlers::on_web_section_cue_changed(const json& cues) {
  relay_if_primary(attached(), "section_cues", {{"cues", cues}});
}

json HostTabletHandlers::song_sections(const std::string& song) const {
  json sections = json::array();
  const auto now = attached();
  const auto markers = now.engine ? now.engine->marker_engine() : nullptr;
  // Without an engine or a model the caller gets an empty array, not null, so it can go through
  // the result without a special case.
  if (!markers) return sections;
  for (const auto& section : markers->sub_markers_of(song)) {
    sections.push_back({{"section_name", section->section_name},
                        {"position_beats", section->position_beats},
                        {"end_beats", section->end_beats}});
  }
  return sections;
}

}  // namespace gigrail
