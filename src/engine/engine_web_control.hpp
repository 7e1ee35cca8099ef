#pragma once
// What the engine needs from the web-control server: the tablets' setlist state it reads on every pass,
// and the pushes it makes. The server implements it; the engine runs without one (null).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gigrail::engine {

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
  // A watched track's output meter level, 0..1 (on the OSC receiver thread).
  virtual void push_track_meter(int, double) {}
};

}  // namespace gigrail::engine
