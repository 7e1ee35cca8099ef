#pragma once
// The host's handlers behind the tablet server's action and persistence callbacks. Every operator action
// follows one pattern: on a standby nothing happens (a page connected to it by mistake never drives its engine);
// handlers that need the engine return without one; on the primary of a pair the action is relayed to the
// standby first, because the local call may block through a whole pre-roll; then the engine runs it.
//
// The engine has no loop operations yet: the loop handlers stop after the relay. The mixer handlers answer
// whether the engine sent the change, so the server tells the pages what Live really has when it did not.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/peer_relay_port.hpp"
#include "engine/engine_thread.hpp"
#include "web/web_control_server.hpp"

namespace gigrail {

class HostTabletHandlers {
 public:
  HostTabletHandlers() = default;
  HostTabletHandlers(const HostTabletHandlers&) = delete;
  HostTabletHandlers& operator=(const HostTabletHandlers&) = delete;
  HostTabletHandlers(HostTabletHandlers&&) = delete;
  HostTabletHandlers& operator=(HostTabletHandlers&&) = delete;

  // The running engine and server, or null. The host detaches only after the server has stopped, so a handler
  // called from a server thread always finds them alive. Any thread.
  void attach(engine::EngineThread* engine, WebControlServer* server);
  void set_peer_relay(std::shared_ptr<PeerRelayPort> relay);
  std::string peer_role() const;  // "" when unpaired
  std::optional<std::string> peer_pin() const;

  // Operator actions.
  void on_web_manual_trigger(const std::string& name);
  void on_web_play_requested();
  void on_web_stop_requested();
  void on_web_loop_cycle(const std::optional<std::string>& section_name, std::optional<double> position_beats,
                         bool direct_infinite);
  void on_web_loop_release();
  void on_web_song_loop_toggle(const std::string& name);
  bool on_web_track_mute_toggle(int index, bool muted);
  bool on_web_track_solo_toggle(int index, bool soloed);
  bool on_web_track_routing_set(int index, const std::string& direction, const std::string& field,
                                const std::string& value);
  bool on_web_track_volume_set(int index, double volume);
  bool on_web_master_volume_set(double volume);
  bool on_web_master_cue_volume_set(double volume);
  bool on_web_master_routing_set(const std::string& field, const std::string& value);
  bool on_web_metronome_toggle(bool enabled);
  // Meters are watched on each machine's own Live: never relayed, allowed on a standby.
  void on_web_track_meter_subscribe(int index);
  void on_web_track_meter_unsubscribe(int index);
  void on_web_preroll_measures_changed(int measures);
  void on_web_jump_mapping_refresh();  // local only: each machine's remote script keeps its own mapping

  // Persistence of the tablets' choices: saved on whichever machine they are made, relayed only by a primary.
  void on_visible_order_changed(const std::vector<std::string>& order);
  void on_chain_flags_changed(const std::vector<std::string>& names);
  void on_loop_plan_changed(const nlohmann::json& plans);
  void on_song_loop_changed(const std::vector<std::string>& names);
  void on_mixer_pinned_tracks_changed(const std::vector<std::string>& names);  // never relayed
  void on_web_section_cue_changed(const nlohmann::json& cues);                 // relayed, never saved

  // The engine the mixer's reads go to, or null. Reads never change Live, so they are served on any machine.
  engine::EngineThread* attached_engine() const;

  // The song's sections as the server's callback returns them; empty without an engine or a model.
  nlohmann::json song_sections(const std::string& song) const;

 private:
  struct Attached {
    engine::EngineThread* engine = nullptr;
    WebControlServer* server = nullptr;
    std::shared_ptr<PeerRelayPort> relay;
  };
  Attached attached() const;
  static bool is_standby(const Attached& now);
  // Relays when this machine is the primary of a pair.
  static void relay_if_primary(const Attached& now, const std::string& action, const nlohmann::json& arguments);
  // The mixer's pattern: nothing on a standby, relayed by a primary, then applied by the engine when there is one.
  bool mixer_action(const std::string& action, const nlohmann::json& arguments,
                    const std::function<bool(engine::EngineThread&)>& apply);

  mutable std::mutex _mutex;
  Attached _attached;
};

}  // namespace gigrail
