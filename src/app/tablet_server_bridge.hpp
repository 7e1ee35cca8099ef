/*
 * One object stands behind two interfaces and forwards the calls of both to a single server. It
 * holds nothing but a reference to that server, so there is no order of calls to respect on the
 * bridge itself. The one rule is lifetime: the server must still exist whenever either interface
 * is used.
 */
#pragma once
// Lets the engine and the output manager reach the tablet server through their own small interfaces, so that
// neither depends on the web subsystem.

#include "engine/engine_web_control.hpp"
#include "outputs/web_control_output.hpp"
#include "web/web_control_server.hpp"

namespace gigrail {

// Can be handed out as a reference to either base; both then lead to the same server.
class TabletServerBridge : public engine::EngineWebControl, public outputs::ActiveMarkerBoard {
 public:
  explicit TabletServerBridge(WebControlServer& server) : _server(server) {}  // the server must outlive it
  // Copying and moving are off, so the object that was handed out as an interface remains the one
  // in use.
  TabletServerBridge(const TabletServerBridge&) = delete;
  TabletServerBridge& operator=(const TabletServerBridge&) = delete;
  TabletServerBridge(TabletServerBridge&&) = delete;
  TabletServerBridge& operator=(TabletServerBridge&&) = delete;

  // Each override compiles only while its signature matches a base, so a changed interface shows
  // up here as a build error instead of a call that is no longer forwarded.
  bool is_chained(const std::string& song_name) override;
  std::optional<std::string> get_next_visible_marker(const std::string& song_name) override;
  void flash_beat(bool downbeat) override;
  void set_ableton_unresponsive(bool unresponsive) override;
  void set_loop_state(const nlohmann::json& state) override;
  void start_preroll(double beats, std::optional<double> tempo, const std::string& song_name) override;
  void push_track_meter(int track_index, double level) override;
  std::optional<std::string> get_previous_visible_marker(const std::string& song_name) override;
  std::vector<std::string> get_visible_order() override;
  void set_ltc_timecode(const std::optional<std::string>& display, bool receiving) override;
  void set_tempo(std::optional<double> bpm) override;
  void set_next_marker_info(const std::optional<std::string>& next_name, std::optional<double> seconds_remaining,
                            const std::optional<std::string>& previous_name) override;
  void set_metronome_state(std::optional<bool> enabled) override;
  void set_marker_progress(std::optional<double> percent) override;
  void set_music_remaining(std::optional<double> seconds) override;
  void set_marker_durations(const nlohmann::json& durations) override;
  void set_foreign_loop(bool flag) override;
  void set_calibration_status(bool active) override;
  std::optional<engine::SectionCueTarget> get_section_cue(const std::string& song, const std::string& source_name,
                                                          double source_start_beats) override;
  void clear_section_cue(const std::string& song, const std::string& source_name, double source_start_beats,
                         bool notify) override;
  void set_active_marker(const std::string& name) override;

 private:
  // Not owned. A reference cannot be pointed elsewhere, so a replaced server needs a new bridge.
  WebControlServer& _server;
};

}  // namespace gigrail
