#include "app/tablet_server_bridge.hpp"

namespace gigrail {

bool TabletServerBridge::is_chained(const std::string& song_name) { return _server.is_chained(song_name); }

std::optional<std::string> TabletServerBridge::get_next_visible_marker(const std::string& song_name) {
  return _server.get_next_visible_marker(song_name);
}

void TabletServerBridge::flash_beat(bool downbeat) { _server.flash_beat(downbeat); }

void TabletServerBridge::set_ableton_unresponsive(bool unresponsive) { _server.set_ableton_unresponsive(unresponsive); }

void TabletServerBridge::set_loop_state(const nlohmann::json& state) { _server.set_loop_state(state); }

void TabletServerBridge::start_preroll(double beats, std::optional<double> tempo, const std::string& song_name) {
  _server.start_preroll(beats, tempo, song_name);
}

void TabletServerBridge::push_track_meter(int track_index, double level) {
  _server.push_track_meter(track_index, level);
}

void TabletServerBridge::set_active_marker(const std::string& name) { _server.set_active_marker(name); }

}  // namespace gigrail
