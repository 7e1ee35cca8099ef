/*
 * Passes each call straight to the tablet server, on the caller's thread, and hands back its
 * answer. Only the section cue changes form on the way, from the web type to the engine's. The
 * bridge adds no lock, cache or check, so blocking, thread rules and the treatment of odd values
 * are those of the server.
 */
#include "app/tablet_server_bridge.hpp"

namespace gigrail {

bool TabletServerBridge::is_chained(const std::string& song_name) { return _server.is_chained(song_name); }

// An empty result is passed back as such, not as an empty string, so the engine must test it
// before use.
std::optional<std::string> TabletServerBridge::get_next_visible_marker(const std::string& song_name) {
  return _server.get_next_visible_marker(song_name);
}

void TabletServerBridge::flash_beat(bool downbeat) { _server.flash_beat(downbeat); }

void TabletServerBridge::set_ableton_unresponsive(bool unresponsive) { _server.set_ableton_unresponsive(unresponsive); }

// The JSON is forwarded without looking at its shape, so a new field needs no change here.
void TabletServerBridge::set_loop_state(const nlohmann::json& state) { _server.set_loop_state(state); }

void TabletServerBridge::start_preroll(double beats, std::optional<double> tempo, const std::string& song_name) {
  _server.start_preroll(beats, tempo, song_name);
}

std::optional<std::string> TabletServerBridge::get_previous_visible_marker(const std::string& song_name) {
  return _server.get_previous_visible_marker(song_name);
}

std::vector<std::string> TabletServerBridge::get_visible_order() { return _server.get_visible_order(); }

void TabletServerBridge::set_ltc_timecode(const std::optional<std::string>& display, bool receiving) {
  _server.set_ltc_timecode(display, receiving);
}

// An empty optional stays distinct from 0 on its way to the server.
void TabletServerBridge::set_tempo(std::optional<double> bpm) { _server.set_tempo(bpm); }

// The three values travel in one call, and each of them can be empty independently of the others.
void TabletServerBridge::set_next_marker_info(const std::optional<std::string>& next_name,
                                              std::optional<double> seconds_remaining,
                                              const std::optional<std::string>& previous_name) {
  _server.set_next_marker_info(next_name, seconds_remaining, previous_name);
}

void TabletServerBridge::set_metronome_state(std::optional<bool> enabled) { _server.set_metronome_state(enabled); }

void TabletServerBridge::set_marker_progress(std::optional<double> percent) { _server.set_marker_progress(percent); }

void TabletServerBridge::set_music_remaining(std::optional<double> seconds) { _server.set_music_remaining(seconds); }

void TabletServerBridge::set_marker_durations(const nlohmann::json& durations) {
  _server.set_marker_durations(durations);
}

void TabletServerBridge::set_foreign_loop(bool flag) { _server.set_foreign_loop(flag); }

void TabletServerBridge::set_calibration_status(bool active) { _server.set_calibration_status(active); }

// Copies the cue into the engine's own type, so that engine code needs no web header. No cue gives
// an empty result.
std::optional<engine::SectionCueTarget> TabletServerBridge::get_section_cue(const std::string& song,
                                                                            const std::string& source_name,
                                                                            double source_start_beats) {
  const std::optional<SectionCue> cue = _server.get_section_cue(song, source_name, source_start_beats);
  if (!cue) return std::nullopt;
  // Filled by position: a change in the field order of SectionCueTarget must be followed here.
  return engine::SectionCueTarget{cue->target_name, cue->target_start_beats};
}

// Takes the same three values as get_section_cue(), so the caller can clear a cue with the
// arguments that found it.
void TabletServerBridge::clear_section_cue(const std::string& song, const std::string& source_name,
                                           double source_start_beats, bool notify) {
  _server.clear_section_cue(song, source_name, source_start_beats, notify);
}

// Neither the index nor the level is checked or clamped here.
void TabletServerBridge::push_track_meter(int track_index, double level) {
  _server.push_track_meter(track_index, level);
}

void TabletServerBridge::set_active_marker(const std::string& name) { _server.set_active_marker(name); }

}  // namespace gigrail
