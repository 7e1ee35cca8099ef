#pragma once
// The host's and engine's side of the tablet server. Every callback is optional: an empty one makes the matching
// feature answer its neutral value (empty list, empty map, 0.0, null). All are called on server threads, never
// with a server lock held. The mixer and metronome changes answer whether the host applied them (false on a
// standby or without an engine), so the server reports what Live really has, not what a page asked for.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gigrail {

struct WebControlCallbacks {
  // Setlist changes, each with the whole current value (persist; relay to the standby when primary).
  std::function<void(const std::vector<std::string>& order)> on_order_changed;
  std::function<void(const std::vector<std::string>& chained)> on_chain_flags_changed;
  std::function<void(const nlohmann::json& loop_plans)> on_loop_plan_changed;
  std::function<void(const std::vector<std::string>& song_loop_songs)> on_song_loop_changed;
  std::function<void(const std::vector<std::string>& pinned)> on_mixer_pinned_tracks_changed;
  std::function<void(const nlohmann::json& section_cues)> on_section_cue_changed;
  std::function<bool()> on_section_cue_allowed;  // absent: always allowed
  std::function<void(const std::string& song)> on_song_loop_toggle;

  // Transport.
  std::function<void(const std::string& name)> on_manual_trigger;
  std::function<void()> on_play_requested;
  std::function<void()> on_stop_requested;
  std::function<void()> on_jump_mapping_refresh_requested;
  std::function<void(const std::optional<std::string>& section, std::optional<double> position_beats,
                     bool direct_infinite)> on_loop_cycle;
  std::function<void()> on_loop_release;
  // Array of maps `section_name`, `position_beats`, `end_beats` (null when unknown), in song order.
  std::function<nlohmann::json(const std::string& song)> on_get_song_sections;
  std::function<std::optional<double>(const std::string& song)> on_get_song_tempo;

  // Mixer queries and changes.
  std::function<nlohmann::json()> on_tracks_requested;
  std::function<nlohmann::json(int index)> on_track_io_requested;
  std::function<nlohmann::json(int index, const std::string& direction)> on_track_channels_requested;
  std::function<double(int index)> on_track_volume_requested;
  std::function<double()> on_master_volume_requested;
  std::function<double()> on_master_cue_volume_requested;
  std::function<nlohmann::json()> on_master_io_requested;
  std::function<nlohmann::json()> on_master_channels_requested;
  std::function<bool(int index, bool muted)> on_track_mute_toggle;
  std::function<bool(int index, bool soloed)> on_track_solo_toggle;
  std::function<bool(int index, const std::string& direction, const std::string& field, const std::string& value)>
      on_track_routing_set;
  std::function<bool(int index, double volume)> on_track_volume_set;
  std::function<bool(double volume)> on_master_volume_set;
  std::function<bool(double volume)> on_master_cue_volume_set;
  std::function<bool(const std::string& field, const std::string& value)> on_master_routing_set;
  std::function<bool(bool enabled)> on_metronome_toggle;
  std::function<void(int measures)> on_preroll_measures_changed;
  std::function<void(int index)> on_track_meter_subscribe;
  std::function<void(int index)> on_track_meter_unsubscribe;

  // Presets and show information; each answers a result map.
  std::function<std::vector<std::string>()> on_list_presets;
  std::function<nlohmann::json(const std::optional<std::string>& name)> on_save_preset;
  std::function<nlohmann::json(const std::string& name)> on_load_preset;
  std::function<nlohmann::json(const std::string& name)> on_delete_preset;
  std::function<nlohmann::json(const std::string& band_name, const std::string& venue, const std::string& show_date,
                               const std::string& end_time)> on_update_show_info;

  // Access and host notifications.
  std::function<void()> on_first_client_connected;  // after every admitted connection
  std::function<void(const nlohmann::json& participants)> on_participants_changed;
  std::function<void(const std::string& name)> on_alert;
  std::function<std::optional<std::string>()> on_peer_pin_requested;
  std::function<std::string()> on_role_requested;  // "primary", "standby", ...
  std::function<void(const std::string& line)> on_action_log;
};

}  // namespace gigrail
