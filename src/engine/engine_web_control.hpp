#pragma once
// What the engine needs from the web-control server: the tablets' setlist state it reads on every pass,
// and the pushes it makes. The server implements it; the engine runs without one (null).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gigrail::engine {

// Where a section cue of the tablets sends the playhead when its section ends.
struct SectionCueTarget {
  std::string target_name;
  double target_start_beats = 0.0;
};

// Called from the engine thread, the operator's threads (start_preroll) and, for flash_beat, the OSC
// receiver thread; implementations must be thread-safe and must not call back into the engine.
class EngineWebControl {
 public:
  virtual ~EngineWebControl() = default;
  // The song plays straight on into the next one (badge "→" on the tablets).
  virtual bool is_chained(const std::string& song_name) = 0;
  // The song after this one in the tablets' visible order; null when absent or last.
  virtual std::optional<std::string> get_next_visible_marker(const std::string& song_name) = 0;
  virtual void flash_beat(bool downbeat) = 0;
  virtual void set_ableton_unresponsive(bool unresponsive) = 0;
  // The loop in progress as the tablets show it; a null json clears it.
  virtual void set_loop_state(const nlohmann::json& state) = 0;
  // The tablets show the song name, then count `beats` at `tempo` on their own clock before Live starts.
  virtual void start_preroll(double beats, std::optional<double> tempo, const std::string& song_name) = 0;

  // The housekeeping's reads of the tablets' setlist and its display pushes. A server that does not show a
  // piece of information ignores its push.
  virtual std::optional<std::string> get_previous_visible_marker(const std::string&) { return std::nullopt; }
  virtual std::vector<std::string> get_visible_order() { return {}; }
  virtual void set_ltc_timecode(const std::optional<std::string>&, bool) {}
  virtual void set_tempo(std::optional<double>) {}
  virtual void set_next_marker_info(const std::optional<std::string>&, std::optional<double>,
                                    const std::optional<std::string>&) {}
  virtual void set_metronome_state(std::optional<bool>) {}
  virtual void set_marker_progress(std::optional<double>) {}
  virtual void set_music_remaining(std::optional<double>) {}
  virtual void set_marker_durations(const nlohmann::json&) {}  // song name -> seconds
  virtual void set_foreign_loop(bool) {}
  // The cue leaving a section (source matched by name, and by start within 0.1 beat), null when none; and its
  // removal once fired (`notify` false: neither the persistence nor the peer hears of it).
  virtual std::optional<SectionCueTarget> get_section_cue(const std::string&, const std::string&, double) {
    return std::nullopt;
  }
  virtual void clear_section_cue(const std::string&, const std::string&, double, bool) {}
  // A latency calibration runs: the tablets show their banner.
  virtual void set_calibration_status(bool) {}

  // A watched track's output meter level, 0..1 (on the OSC receiver thread).
  virtual void push_track_meter(int, double) {}
};

}  // namespace gigrail::engine
