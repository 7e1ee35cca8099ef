// The server's outbound half: pushes from the engine, the host and the peer link, with the caches late pages need.

#include <array>
#include <cmath>

#include "web/web_control_server.hpp"

namespace gigrail {

namespace {

constexpr std::array<int, 4> PREROLL_SEQUENCE = {0, 1, 2, 4};

// An empty optional becomes JSON null, so the key is still present in the payload.
nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

nlohmann::json optional_json(std::optional<double> value) { return value ? nlohmann::json(*value) : nlohmann::json(); }

nlohmann::json sorted_names(const std::set<std::string>& names) { return nlohmann::json(names); }

}  // namespace

// Copies cached show state into one map. Tempo, timecode, metronome, live view, end time, show
// info and song durations are cached in _show too but are not in this map; their setters send them
// as events of their own.
nlohmann::json WebControlServer::build_state_snapshot() const {
  nlohmann::json state;
  {
    // Held while the map is filled, so the setlist and the flags come from one moment and no
    // setter can change _show halfway.
    std::lock_guard lock(_show_mutex);
    const SetlistState& setlist = _show.setlist;
    // Only the song names go out, not the plans. Starting from array() keeps the field a list when
    // there are no plans; a default json would be null.
    nlohmann::json loop_plan_songs = nlohmann::json::array();
    for (const auto& [song, plan] : setlist.loop_plans()) loop_plan_songs.push_back(song);
    state = {
        {"markers", setlist.visible_order()},
        {"all_markers", setlist.all_songs()},
        {"active", optional_json(_show.active_song)},
        {"chain_next", sorted_names(setlist.chain_next())},
        {"loop_plan_songs", loop_plan_songs},
        {"song_loop_songs", sorted_names(setlist.song_loop_songs())},
        {"mixer_pinned_tracks", sorted_names(setlist.pinned_tracks())},
        {"next_marker_info", _show.next_marker_info},
        {"music_remaining", _show.music_remaining},
        {"calibration_active", _show.calibration_active},
        {"preroll_measures", _show.preroll_measures},
        {"loop_state", _show.loop_state},
        {"ableton_unresponsive", _show.ableton_unresponsive},
        {"foreign_loop", _show.foreign_loop},
    };
  }
  // Read outside the lock: one reads a file, the other calls the host.
  state["peer_address"] = peer_address();
  state["is_standby"] = is_standby();
  return state;
}

// Takes _show_mutex through build_state_snapshot, so the methods here close their own locked block
// first; calling it with that lock held would lock the same mutex twice.
void WebControlServer::broadcast_state() { _sockets.emit_all("state", build_state_snapshot()); }

// The pattern the caching setters follow: store under the lock, release it, then emit. Storing
// first means a snapshot built after the event already has the new value, and the emit does not
// run under _show_mutex.
void WebControlServer::set_active_marker(const std::optional<std::string>& name) {
  {
    std::lock_guard lock(_show_mutex);
    _show.active_song = name;
  }
  _sockets.emit_all("marker_active", {{"name", optional_json(name)}});
}

void WebControlServer::set_tempo(std::optional<double> bpm) {
  {
    std::lock_guard lock(_show_mutex);
    _show.tempo = bpm;
  }
  _sockets.emit_all("tempo", {{"bpm", optional_json(bpm)}});
}

void WebControlServer::set_ltc_timecode(const std::optional<std::string>& timecode, bool receiving) {
  {
    std::lock_guard lock(_show_mutex);
    _show.ltc_timecode = timecode;
    _show.ltc_receiving = receiving;
  }
  _sockets.emit_all_latest("ltc_timecode", {{"timecode", optional_json(timecode)}, {"receiving", receiving}},
                           "ltc_timecode");
}

void WebControlServer::flash_beat(bool downbeat) { _emit_worker.enqueue("beat", {{"downbeat", downbeat}}, "beat"); }

// The last argument carries the track index, "track_meter_level:3" for track 3, so entries of
// different tracks have different keys; the master meter has one fixed key.
void WebControlServer::push_track_meter(int track_index, double level) {
  _emit_worker.enqueue("track_meter_level", {{"index", track_index}, {"level", level}},
                       "track_meter_level:" + std::to_string(track_index));
}

void WebControlServer::push_master_meter_level(double level) {
  _emit_worker.enqueue("master_meter_level", {{"level", level}}, "master_meter_level");
}

void WebControlServer::set_calibration_status(bool active) {
  {
    std::lock_guard lock(_show_mutex);
    _show.calibration_active = active;
  }
  _sockets.emit_all("calibration_status", {{"active", active}});
}

void WebControlServer::set_next_marker_info(const std::optional<std::string>& next_name,
                                            std::optional<double> seconds_remaining,
                                            const std::optional<std::string>& previous_name) {
  // Built once before locking, so the cache and the event hold the same map and the lock covers
  // just the assignment. All three keys are present even when their value is null.
  const nlohmann::json info = {{"name", optional_json(next_name)},
                               {"seconds_remaining", optional_json(seconds_remaining)},
                               {"previous_name", optional_json(previous_name)}};
  {
    std::lock_guard lock(_show_mutex);
    _show.next_marker_info = info;
  }
  _sockets.emit_all("next_marker_info", info);
}

void WebControlServer::set_marker_progress(std::optional<double> percent) {
  _sockets.emit_all("marker_progress", {{"percent", optional_json(percent)}});
}

void WebControlServer::set_live_view_info(const nlohmann::json& live_view_state) {
  {
    std::lock_guard lock(_show_mutex);
    _show.live_view_state = live_view_state;
  }
  _sockets.emit_all("live_view_state", live_view_state);
}

void WebControlServer::set_metronome_state(std::optional<bool> enabled) {
  {
    std::lock_guard lock(_show_mutex);
    _show.metronome = enabled;
  }
  // Written out because optional_json has no bool overload: std::optional<bool> would convert to
  // std::optional<double>, and pages would get 1.0 or 0.0 instead of true or false.
  _sockets.emit_all("metronome_state", {{"enabled", enabled ? nlohmann::json(*enabled) : nlohmann::json()}});
}

std::optional<bool> WebControlServer::get_metronome_state() const {
  std::lock_guard lock(_show_mutex);
  return _show.metronome;
}

// Mute, solo and volume pushes keep no copy in _show, so the snapshot has no such values.
void WebControlServer::push_track_mute_state(int index, bool muted) {
  _sockets.emit_all("track_mute_state", {{"index", index}, {"muted", muted}});
}

void WebControlServer::push_track_solo_state(int index, bool soloed) {
  _sockets.emit_all("track_solo_state", {{"index", index}, {"soloed", soloed}});
}

void WebControlServer::push_track_volume_state(int index, double volume) {
  _sockets.emit_all("track_volume_info", {{"index", index}, {"volume", volume}});
}

void WebControlServer::refresh_track_io(int index) {
  const auto& query = _config.callbacks.on_track_io_requested;
  _sockets.emit_all("track_io_info", query ? query(index) : nlohmann::json::object());
}

void WebControlServer::push_master_volume_state(double volume) {
  _sockets.emit_all("master_volume_info", {{"volume", volume}});
}

void WebControlServer::push_master_cue_volume_state(double volume) {
  _sockets.emit_all("master_cue_volume_info", {{"volume", volume}});
}

void WebControlServer::refresh_master_io() {
  const auto& query = _config.callbacks.on_master_io_requested;
  _sockets.emit_all("master_io_info", query ? query() : nlohmann::json::object());
}

// Picks and stores the next value under one lock, so two presses at once advance two steps. The
// host callback and the broadcast follow after release.
int WebControlServer::cycle_preroll() {
  int next = 0;
  {
    std::lock_guard lock(_show_mutex);
    // Stays 0 when the current value is not in the list, so a stored 3 moves on to 1, while 4 sits
    // at index 3 and (3 + 1) % 4 leads to 0.
    std::size_t position = 0;
    for (std::size_t i = 0; i < PREROLL_SEQUENCE.size(); ++i) {
      if (PREROLL_SEQUENCE[i] == _show.preroll_measures) position = i;
    }
    next = PREROLL_SEQUENCE[(position + 1) % PREROLL_SEQUENCE.size()];
    _show.preroll_measures = next;
  }
  if (_config.callbacks.on_preroll_measures_changed) _config.callbacks.on_preroll_measures_changed(next);
  broadcast_state();
  return next;
}

// Takes a number or a numeric string; other types, booleans included, leave the state untouched
// and send nothing. Unlike cycle_preroll it does not call on_preroll_measures_changed.
void WebControlServer::apply_preroll_measures(const nlohmann::json& measures) {
  std::optional<int> value;
  // NaN and infinity have no int value, and casting them is undefined. The cast drops the
  // fraction: 2.7 becomes 2.
  if (measures.is_number() && std::isfinite(measures.get<double>())) {
    value = static_cast<int>(measures.get<double>());
  } else if (measures.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = measures.get<std::string>();
      const int parsed = std::stoi(text, &used);
      // stoi stops at the first character it cannot use: "4 bars" parses as 4 with 1 of 6
      // characters used and is refused. "abc" or a number beyond int throws, and the empty catch
      // leaves value unset.
      if (used == text.size()) value = parsed;
    } catch (...) {
    }
  }
  if (!value) return;
  {
    std::lock_guard lock(_show_mutex);
    _show.preroll_measures = *value;
  }
  broadcast_state();
}

void WebControlServer::start_preroll(double beats, std::optional<double> tempo, const std::string& song_name) {
  _sockets.emit_all("preroll_start", {{"beats", beats}, {"tempo", optional_json(tempo)}, {"song_name", song_name}});
}

void WebControlServer::notify_loop_unavailable() { _sockets.emit_all("loop_unavailable", nlohmann::json::object()); }

void WebControlServer::set_loop_state(const nlohmann::json& state) {
  {
    std::lock_guard lock(_show_mutex);
    _show.loop_state = state;
  }
  // The cache and the snapshot hold the bare state; this event wraps it in a "state" key.
  _sockets.emit_all("loop_state", {{"state", state}});
}

nlohmann::json WebControlServer::get_loop_state() const {
  std::lock_guard lock(_show_mutex);
  return _show.loop_state;
}

nlohmann::json WebControlServer::get_next_marker_info() const {
  std::lock_guard lock(_show_mutex);
  return _show.next_marker_info;
}

void WebControlServer::set_ableton_unresponsive(bool flag) {
  {
    std::lock_guard lock(_show_mutex);
    // Test and store share one lock, so repeated calls with the same flag send no further full
    // snapshot.
    if (_show.ableton_unresponsive == flag) return;
    _show.ableton_unresponsive = flag;
  }
  broadcast_state();
}

bool WebControlServer::get_ableton_unresponsive() const {
  std::lock_guard lock(_show_mutex);
  return _show.ableton_unresponsive;
}

void WebControlServer::set_foreign_loop(bool flag) {
  {
    std::lock_guard lock(_show_mutex);
    if (_show.foreign_loop == flag) return;
    _show.foreign_loop = flag;
  }
  broadcast_state();
}

void WebControlServer::set_end_time(const std::string& end_time) {
  {
    std::lock_guard lock(_show_mutex);
    _show.end_time = end_time;
  }
  // The cache keeps the empty string, while pages get null for it.
  _sockets.emit_all("end_time", {{"end_time", end_time.empty() ? nlohmann::json() : nlohmann::json(end_time)}});
}

void WebControlServer::set_show_info(const std::string& band_name, const std::string& venue,
                                     const std::string& show_date) {
  {
    std::lock_guard lock(_show_mutex);
    _show.band_name = band_name;
    _show.venue = venue;
    _show.show_date = show_date;
  }
  _sockets.emit_all("show_info", {{"band_name", band_name}, {"venue", venue}, {"show_date", show_date}});
}

void WebControlServer::set_marker_durations(const nlohmann::json& durations) {
  {
    std::lock_guard lock(_show_mutex);
    _show.song_durations = durations.is_object() ? durations : nlohmann::json::object();
  }
  _sockets.emit_all("marker_durations", {{"durations", durations}});
}

void WebControlServer::set_music_remaining(std::optional<double> seconds) {
  // Cached with its wrapper, so music_remaining in the snapshot has the same shape as this event's
  // payload.
  const nlohmann::json remaining = {{"seconds_remaining", optional_json(seconds)}};
  {
    std::lock_guard lock(_show_mutex);
    _show.music_remaining = remaining;
  }
  _sockets.emit_all("music_remaining", remaining);
}

// The role needs no argument: build_state_snapshot asks is_standby() each time.
void WebControlServer::notify_role_changed() { broadcast_state(); }

}  // namespace gigrail
