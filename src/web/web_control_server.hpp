#pragma once
// WebControlServer: the tablets' HTTP pages, their Socket.IO channel, access by PIN, the participants, messages,
// alerts and the live pushes of the engine. One instance per engine run; everything it knows ends with it.
// Every public method may be called from any thread unless it says otherwise.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/osc_client.hpp"
#include "web/background_calls.hpp"
#include "web/emit_worker.hpp"
#include "web/participants.hpp"
#include "web/pin_attempts.hpp"
#include "web/session_cookie.hpp"
#include "web/setlist_state.hpp"
#include "web/socketio/server.hpp"
#include "web/web_control_callbacks.hpp"

namespace gigrail {

constexpr unsigned short WEB_CONTROL_PORT = 8765;
constexpr std::size_t PIN_PAGE_NAME_MAX_CHARS = 40;
constexpr double WEB_CONTROL_JOIN_TIMEOUT_S = 2.0;

struct WebControlConfig {
  // Where transport events go when the host gave no callback for them; may be null. Must outlive the server.
  live::AbletonOSCClient* osc_client = nullptr;
  std::string pin;  // six digits; empty: the server draws its own
  std::string host = "0.0.0.0";
  unsigned short port = WEB_CONTROL_PORT;
  std::string band_name;
  std::string show_date;
  std::string venue;
  std::string end_time;       // "HH:MM" or empty
  std::string logo_data_url;  // "data:image/...;base64,..." or empty
  std::string default_lang = "fr";
  std::string default_time_format = "24h";

  std::vector<std::string> initial_visible_order;
  std::vector<std::string> initial_chain_next;
  nlohmann::json initial_loop_plans = nlohmann::json::object();
  std::vector<std::string> initial_song_loop_songs;
  std::vector<std::string> initial_mixer_pinned_tracks;

  WebControlCallbacks callbacks;

  // Served under /static/, searched in order. Empty: the shipped static folder, then the folder where the build
  // puts the browser scripts taken from npm (socket.io.min.js).
  std::vector<std::filesystem::path> static_folders;
  // Empty: gigrail_peer.json in the per-user folder.
  std::filesystem::path peer_state_file;
  // Empty: the process-wide secret, so cookies survive an engine restart.
  std::string cookie_secret;
  // Wall-clock seconds for the PIN window and the alert cool-down; empty: the system clock.
  std::function<double()> clock;
  double block_notice_delay_s = 0.1;
  std::chrono::milliseconds ping_interval{socketio::DEFAULT_PING_INTERVAL_MS};
  std::chrono::milliseconds ping_timeout{socketio::DEFAULT_PING_TIMEOUT_MS};
};

class WebControlServer {
 public:
  explicit WebControlServer(WebControlConfig config);
  ~WebControlServer();
  WebControlServer(const WebControlServer&) = delete;
  WebControlServer& operator=(const WebControlServer&) = delete;
  WebControlServer(WebControlServer&&) = delete;
  WebControlServer& operator=(WebControlServer&&) = delete;

  // Opens the port. False with last_error() (the OS text, e.g. "Address already in use") when it cannot.
  // Nothing happens when already started.
  bool start();
  // Closes the port and every connection, joins the server threads, then ends the emit worker (at most 2 s).
  void stop();
  std::string last_error() const;
  unsigned short bound_port() const;
  const std::string& pin() const { return _pin; }

  // Access.
  nlohmann::json get_participants() const;
  // "full" or "readonly"; anything else throws std::invalid_argument("droit inconnu : '<value>'").
  void set_permission_for_ip(const std::string& ip, const std::string& permission);
  // Sends "you_are_blocked" to each of the IP's connections, waits block_notice_delay_s, closes it. Sleeps on the
  // calling thread.
  void block_ip(const std::string& ip);
  void unblock_ip(const std::string& ip);
  void send_message_to_ip(const std::string& ip, const std::string& text);
  void send_message_to_all(const std::string& text);
  void send_quick_message_to_ip(const std::string& ip, const std::string& key);
  void send_quick_message_to_all(const std::string& key);
  void broadcast_alert_dismissed();
  // "[tablette] <text> par <name> (<ip>)" to on_action_log; called by event handlers after their checks.
  void log_tablet_action(const std::string& sid, const std::string& text);

  // Live pushes: each stores what a late page needs and sends without waiting for the network.
  void set_active_marker(const std::optional<std::string>& name);
  void set_tempo(std::optional<double> bpm);
  void set_ltc_timecode(const std::optional<std::string>& timecode, bool receiving);
  void flash_beat(bool downbeat);                          // through the emit worker
  void push_track_meter(int track_index, double level);    // through the emit worker
  void push_master_meter_level(double level);              // through the emit worker
  void set_calibration_status(bool active);
  void set_next_marker_info(const std::optional<std::string>& next_name, std::optional<double> seconds_remaining,
                            const std::optional<std::string>& previous_name);
  void set_marker_progress(std::optional<double> percent);
  void set_live_view_info(const nlohmann::json& live_view_state);
  void set_metronome_state(std::optional<bool> enabled);
  std::optional<bool> get_metronome_state() const;
  void push_track_mute_state(int index, bool muted);
  void push_track_solo_state(int index, bool soloed);
  void push_track_volume_state(int index, double volume);
  void refresh_track_io(int index);
  void push_master_volume_state(double volume);
  void push_master_cue_volume_state(double volume);
  void refresh_master_io();
  // 0 -> 1 -> 2 -> 4 -> 0; from a length outside that sequence, 1. Returns the new length.
  int cycle_preroll();
  // A number (or numeric text) sets the length; anything else is ignored.
  void apply_preroll_measures(const nlohmann::json& measures);
  void start_preroll(double beats, std::optional<double> tempo, const std::string& song_name);
  void notify_loop_unavailable();
  void set_loop_state(const nlohmann::json& state);  // null when no loop runs
  nlohmann::json get_loop_state() const;
  nlohmann::json get_next_marker_info() const;
  void set_ableton_unresponsive(bool flag);
  bool get_ableton_unresponsive() const;
  void set_foreign_loop(bool flag);
  void set_end_time(const std::string& end_time);
  void set_show_info(const std::string& band_name, const std::string& venue, const std::string& show_date);
  void set_marker_durations(const nlohmann::json& durations);
  void set_music_remaining(std::optional<double> seconds);
  void notify_role_changed();

  // The 16-field "state" snapshot; broadcast after every change it reflects.
  nlohmann::json build_state_snapshot() const;

  // Shared setlist state (web_control_setlist.cpp). Each change sends the state to every page, then calls the
  // host's persistence callbacks for what changed, after the lock.
  void update_markers(const std::vector<std::string>& names);  // the marker engine's song list changed
  std::optional<bool> toggle_chain(const std::string& name);    // the flag now; null for an unknown song
  bool toggle_song_loop(const std::string& name);                // false for an unknown song
  void clear_song_loop(const std::string& name);
  // No callback: the host has already written the settings. Section cues are kept.
  void apply_preset(const std::vector<std::string>& visible_order, const std::vector<std::string>& chain_next,
                    const nlohmann::json& loop_plans, const std::vector<std::string>& song_loop_songs);
  std::vector<std::string> get_visible_order() const;
  std::vector<std::string> get_chain_next() const;
  nlohmann::json get_all_section_cues() const;
  nlohmann::json get_loop_plans() const;
  std::vector<std::string> get_song_loop_songs() const;
  int get_preroll_measures() const;
  bool is_chained(const std::string& name) const;
  bool is_song_looped(const std::string& name) const;
  std::optional<std::string> get_next_visible_marker(const std::string& name) const;
  std::optional<std::string> get_previous_visible_marker(const std::string& name) const;
  std::optional<LoopPlanEntry> get_loop_plan_entry(const std::string& song, const std::string& section_name,
                                                   double position_beats) const;
  std::vector<LoopPlanEntry> get_loop_plan_for_song(const std::string& song) const;
  // The live view's tap on a section that is not playing; the entry's new mode, null when removed.
  std::optional<std::string> toggle_loop_plan_entry(const std::string& song, const std::string& section_name,
                                                    double position_beats);
  std::optional<SectionCue> get_section_cue(const std::string& song, const std::string& source_name,
                                            double source_start_beats) const;
  std::vector<SectionCue> get_section_cues_for_song(const std::string& song) const;
  void set_section_cue(const std::string& song, const std::string& source_name, double source_start_beats,
                       const std::string& target_name, double target_start_beats);
  // `notify` false: the engine after firing the cue, so neither it nor the peer fires it twice.
  void clear_section_cue(const std::string& song, const std::string& source_name, double source_start_beats,
                         bool notify = true);

  // Mirror operations of a standby: never call a persistence or relay callback.
  void apply_peer_snapshot(const std::vector<std::string>& visible_order, const std::vector<std::string>& chain_next);
  void apply_visible_order(const std::vector<std::string>& order);
  void apply_chain_next(const std::vector<std::string>& names);
  void apply_loop_plans(const nlohmann::json& plans);
  void apply_song_loop_songs(const std::vector<std::string>& names);
  void apply_section_cues(const nlohmann::json& cues);
  bool reconcile_visible_order(const nlohmann::json& order);  // sends the state only when it changed
  bool reconcile_chain_next(const nlohmann::json& names);

 private:
  // What the show-state lock guards.
  struct ShowState {
    std::string band_name, show_date, venue, end_time;
    SetlistState setlist;
    std::map<std::string, std::map<int, int>> meter_subscriptions;  // connection -> track index -> count
    std::optional<int> track_count;  // from the last track list the engine gave
    std::optional<std::string> active_song;
    std::optional<double> tempo;
    nlohmann::json next_marker_info = {{"name", nullptr}, {"seconds_remaining", nullptr}, {"previous_name", nullptr}};
    nlohmann::json music_remaining;  // null or {seconds_remaining}
    nlohmann::json live_view_state;  // null until the engine sends one
    nlohmann::json song_durations = nlohmann::json::object();
    bool calibration_active = false;
    int preroll_measures = 1;
    std::optional<bool> metronome;
    nlohmann::json loop_state;
    bool ableton_unresponsive = false;
    bool foreign_loop = false;
    std::optional<std::string> ltc_timecode;
    bool ltc_receiving = false;
  };

  socketio::HttpResponse handle_http(const socketio::HttpRequest& request);
  socketio::HttpResponse handle_tablet_page(const socketio::HttpRequest& request);
  socketio::HttpResponse handle_pin_page(const socketio::HttpRequest& request);
  socketio::HttpResponse handle_static(const socketio::HttpRequest& request) const;
  std::optional<BrowserSession> session_of(const std::map<std::string, std::string>& headers) const;

  bool admit_socket(const socketio::ConnectRequest& request);
  void on_socket_connected(const std::string& sid);
  void on_socket_event(const std::string& sid, const std::string& event, const nlohmann::json& payload);
  void on_socket_disconnected(const std::string& sid);
  bool require_full_access(const std::string& sid) const;
  void handle_send_alert(const std::string& sid);

  // Inbound tablet events (tablet_protocol.cpp): checks, effect, reply.
  void handle_transport_event(const std::string& sid, const std::string& event, const nlohmann::json& payload);
  void handle_setlist_event(const std::string& sid, const std::string& event, const nlohmann::json& payload);
  void handle_preset_event(const std::string& sid, const std::string& event, const nlohmann::json& payload);
  void handle_loop_event(const std::string& sid, const std::string& event, const nlohmann::json& payload);
  void handle_mixer_event(const std::string& sid, const std::string& event, const nlohmann::json& payload);
  void reply_song_sections(const std::string& sid, const std::string& song);
  void save_loop_plan(const std::string& song, const nlohmann::json& entries);
  std::vector<SongSection> song_sections(const std::string& song) const;
  bool is_known_track(int index);
  void subscribe_meter(const std::string& sid, int index);
  void unsubscribe_meter(const std::string& sid, int index);
  void release_meters(const std::string& sid);
  void after_setlist_removal(const SetlistState::Removal& removal, const std::vector<std::string>& order,
                             const std::vector<std::string>& chain, const std::vector<std::string>& song_loops,
                             const nlohmann::json& plans, const nlohmann::json& cues);

  void notify_participants_changed();
  void broadcast_state();
  nlohmann::json peer_address() const;
  bool is_standby() const;
  double now() const;

  const WebControlConfig _config;
  const std::string _pin;
  const std::string _lang;
  const std::string _guest_label;
  const SessionSigner _signer;
  std::vector<std::filesystem::path> _static_folders;

  mutable std::mutex _show_mutex;
  ShowState _show;
  Participants _participants;
  PinAttempts _pin_attempts;

  // Declared last: destroyed first, so no thread of theirs outlives the state above.
  socketio::Server _sockets;
  EmitWorker _emit_worker;
  BackgroundCalls _play_calls;  // a play request waits through its pre-roll off the connection's event queue
};

}  // namespace gigrail
