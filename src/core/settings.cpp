/*
 * Supplies the default settings and passes loads, saves and updates to one shared state file built
 * from them. That single instance is what makes concurrent updates exclude each other, so a second
 * one for the same file would break the guarantee.
 */
#include "core/settings.hpp"

#include <string>

#include "core/json_state_file.hpp"

namespace gigrail {

namespace {

JsonStateFile& settings_file() {
  // The state file takes its own copy of the defaults on first use.
  static JsonStateFile file(std::string(SETTINGS_FILE_NAME), settings_defaults());
  return file;
}

}  // namespace

const nlohmann::json& settings_defaults() {
  // A null entry is present in the map but holds no value, so readers must check the type and not
  // just the key, as stored_number does for the latencies.
  static const nlohmann::json defaults = {
      {"visible_order", nlohmann::json::array()},
      {"chain_markers", nlohmann::json::array()},
      {"logo_path", nullptr},
      {"stop_latency_ms", nullptr},
      {"midi_stop_latency_ms", nullptr},
      {"midi_position_latency_ms", nullptr},
      {"stop_latency_offset_ms", 0},
      {"loop_plans", nlohmann::json::object()},
      {"song_loop_songs", nlohmann::json::array()},
      {"mixer_pinned_tracks", nlohmann::json::array()},
      {"tts_enabled", false},
      {"tts_output_device", nullptr},
      {"tts_output_channel", nullptr},
      {"ltc_enabled", false},
      {"ltc_input_device", nullptr},
      {"ltc_input_channel", 0},
      {"master_meter_enabled", false},
      {"master_meter_input_device", nullptr},
      {"master_meter_input_channel", 0},
      {"midi_controller", nlohmann::json::object()},
  };
  return defaults;
}

nlohmann::json load_settings() { return settings_file().load(); }

void save_settings(const nlohmann::json& settings) { settings_file().save(settings); }

nlohmann::json update_settings(const std::function<void(nlohmann::json&)>& change) {
  return settings_file().update(change);
}

}  // namespace gigrail
