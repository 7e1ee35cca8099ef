#pragma once
// The host object: composition root of the program, owner of the engine lifecycle and the event channel.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/engine_page.hpp"
#include "app/host_tablet_handlers.hpp"
#include "app/latency_calibration_run.hpp"
#include "app/peer_relay_port.hpp"
#include "app/tablet_server_bridge.hpp"
#include "core/event_queue.hpp"
#include "engine/engine_thread.hpp"
#include "ltc/ltc_position_source.hpp"
#include "live/osc_client.hpp"
#include "outputs/output_manager.hpp"
#include "web/web_control_server.hpp"

namespace gigrail {

inline constexpr double START_CUE_POINTS_TIMEOUT_S = 4.0;
inline constexpr auto POLL_WAIT = std::chrono::milliseconds(200);
inline constexpr std::string_view END_MARKER_NAME = "END_LIVE";
inline constexpr double ENGINE_STOP_WAIT_S = 2.0;

class AppAPI {
 public:
  AppAPI();
  ~AppAPI();  // stops a running engine
  AppAPI(const AppAPI&) = delete;
  AppAPI& operator=(const AppAPI&) = delete;
  AppAPI(AppAPI&&) = delete;
  AppAPI& operator=(AppAPI&&) = delete;

  // The page that receives engine events (the window, or the headless console); null for none. Any thread.
  void set_page(std::shared_ptr<EnginePage> page);

  // Window methods (bridge threads). Each answers a JSON map.
  nlohmann::json get_ready_info(int port = WEB_CONTROL_PORT) const;
  nlohmann::json set_wizard_lang(const std::string& code);
  nlohmann::json get_initial_state() const;
  nlohmann::json start_engine();  // {"success": true} or a failure map with error_title / error_message
  void stop_engine();

  // The show information of the tablets and of the next engine start; answers `ok` true, also on a standby.
  nlohmann::json update_show_info(const std::string& band_name, const std::string& venue,
                                  const std::string& show_date, const std::string& end_time);
  // Presets (also reached from the tablets): see host_presets.hpp.
  std::vector<std::string> list_presets() const;
  nlohmann::json save_preset(const std::optional<std::string>& name);
  nlohmann::json load_preset(const std::string& name);
  nlohmann::json delete_preset(const std::string& name);

  // The peer link's side of the operator actions; null: unpaired. Any thread.
  void set_peer_relay(std::shared_ptr<PeerRelayPort> relay);
  // The running tablet server, or null. Valid until the next stop_engine.
  WebControlServer* web_control_server() { return _web_server.get(); }

  const std::string& pin() const { return _pin; }
  EventQueue& event_queue() { return _event_queue; }

  // Pushes one event into the page now, unless there is none or the window is closing; never throws.
  void _emit_to_js(const std::string& kind, const nlohmann::json& payload);

 private:
  std::string _lang() const;
  nlohmann::json _port_busy_response(int port, const std::string& detail);
  nlohmann::json _failure(const std::string& title_key, const std::string& message_key,
                          const std::map<std::string, std::string>& values) const;
  WebControlConfig _web_control_config(live::AbletonOSCClient& osc_client);
  void _end_engine_thread();  // stop flag, bounded wait, outputs closed
  void _tear_down_run();      // server stopped, then engine, server and outputs dropped
  void _drop_osc_client();
  void _start_poll_thread();
  void _stop_poll_thread();
  void _poll_loop();
  void _forward_event(const Event& event);

  std::shared_ptr<WebControlServer> _current_web_server();

  mutable std::mutex _state_mutex;  // wizard values, language and the server reference, read by other threads
  nlohmann::json _wizard_values = nlohmann::json::object();
  std::string _wizard_lang;
  const std::string _pin;

  // Created once with the host and handed to every engine: the timecode fallback survives engine restarts.
  ltc::LTCPositionSource _ltc_position_source;

  std::mutex _lifecycle_mutex;  // one start or stop at a time
  std::unique_ptr<live::AbletonOSCClient> _osc_client;
  std::unique_ptr<outputs::OutputManager> _output_manager;
  // Shared with the poll thread, which may still hand it a song list while stop_engine lets it go.
  std::shared_ptr<WebControlServer> _web_server;
  std::unique_ptr<TabletServerBridge> _server_bridge;
  std::unique_ptr<engine::EngineThread> _engine_thread;  // stop_engine ends it before the client it uses
  bool _engine_started = false;
  HostTabletHandlers _tablet_handlers;

  EventQueue _event_queue;
  LatencyCalibrationRun _latency_calibration{_event_queue};  // once per process, across engine restarts
  std::atomic<bool> _poll_stop{false};
  std::thread _poll_thread;

  std::mutex _page_mutex;
  std::shared_ptr<EnginePage> _page;
  std::atomic<bool> _window_closing{false};
};

}  // namespace gigrail
