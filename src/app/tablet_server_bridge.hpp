#pragma once
// Lets the engine and the output manager reach the tablet server through their own small interfaces, so that
// neither depends on the web subsystem.

#include "engine/engine_web_control.hpp"
#include "outputs/web_control_output.hpp"
#include "web/web_control_server.hpp"

namespace gigrail {

class TabletServerBridge : public engine::EngineWebControl, public outputs::ActiveMarkerBoard {
 public:
  explicit TabletServerBridge(WebControlServer& server) : _server(server) {}  // the server must outlive it
  TabletServerBridge(const TabletServerBridge&) = delete;
  TabletServerBridge& operator=(const TabletServerBridge&) = delete;
  TabletServerBridge(TabletServerBridge&&) = delete;
  TabletServerBridge& operator=(TabletServerBridge&&) = delete;

  bool is_chained(const std::string& song_name) override;
  std::optional<std::string> get_next_visible_marker(const std::string& song_name) override;
  void flash_beat(bool downbeat) override;
  void set_ableton_unresponsive(bool unresponsive) override;
  void set_loop_state(const nlohmann::json& state) override;
  void start_preroll(double beats, std::optional<double> tempo, const std::string& song_name) override;
  void push_track_meter(int track_index, double level) override;
  void set_active_marker(const std::string& name) override;

 private:
  WebControlServer& _server;
};

}  // namespace gigrail
