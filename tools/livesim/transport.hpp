#pragma once
// Live's arrangement transport in real time. The playhead is computed from the moment playback started
// (an anchor) and the tempo map, so any reading is exact at the instant asked for; discrete events (loop
// wraps, quantized cue jumps, whole beats) are found analytically with their exact instants.
//
// Not thread-safe: the simulator holds its lock around every call. Every operation takes the current time and
// expects advance() to have been called with that same time just before.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "live_set.hpp"
#include "song_timing.hpp"

namespace livesim {

enum class JumpKind { loop_wrap, cue_jump };

struct TransportJump {
  std::int64_t t_us = 0;
  JumpKind kind = JumpKind::loop_wrap;
  double from_beats = 0.0;
  double to_beats = 0.0;
  std::string cue_name;  // cue jumps only
};

struct BeatCrossing {
  std::int64_t t_us = 0;
  double position_beats = 0.0;  // a whole beat
  int number = 1;               // 1 on a downbeat
};

struct PendingCueJump {
  std::string name;
  double target_beats = 0.0;
  double boundary_beats = 0.0;  // where the playhead leaves for the target
};

class Transport {
 public:
  // Stopped, every position on the start marker.
  void load(const LiveSet& set);

  // Moves the playhead to `now_us`, reporting in time order what happened on the way.
  void advance(std::int64_t now_us, std::vector<TransportJump>& jumps, std::vector<BeatCrossing>& beats);

  bool playing() const { return _playing; }
  bool frozen() const { return _frozen; }
  double position() const { return _position; }  // the readable song time
  double resume_point() const { return _resume_point; }
  double start_marker() const { return _start_marker; }
  const LoopRegion& loop() const { return _loop; }
  const TempoMap& tempo() const { return _tempo; }
  const SignatureMap& signatures() const { return _signatures; }
  const std::optional<PendingCueJump>& pending_cue_jump() const { return _pending; }

  // start_playing from the start marker (restarts there when playing), continue_playing from the resume point
  // (nothing when playing). True when playback (re)started.
  bool start(std::int64_t now_us, bool from_start_marker);
  // True when the transport turned to stopped; false for a stop while stopped (back to 0, Live's double stop).
  bool stop();
  // Playing: the playhead jumps at once. Stopped: only the readable position moves, not the resume point.
  void set_position(std::int64_t now_us, double beats);
  // A user clicking in the arrangement: while stopped the resume point and the start marker follow too.
  void move_by_hand(std::int64_t now_us, double beats);
  // Playing with a grid: leaves for the target at the next grid boundary (returned). Otherwise at once.
  std::optional<double> jump_to_cue(std::int64_t now_us, const std::string& name, double target_beats,
                                    std::optional<double> grid_beats);
  void set_loop(const LoopRegion& loop) { _loop = loop; }
  void set_bpm(std::int64_t now_us, double bpm);
  // The audio engine hangs: playing stays true, the playhead stops moving until thawed.
  void set_frozen(std::int64_t now_us, bool frozen);

 private:
  double _position_at(std::int64_t t_us) const;
  std::int64_t _time_at(double beats) const;
  void _anchor(std::int64_t t_us, double beats);
  void _collect_beats(double from_beats, double to_beats, bool include_end, std::vector<BeatCrossing>& beats) const;
  bool _loop_active() const;

  TempoMap _tempo;
  SignatureMap _signatures;
  LoopRegion _loop;
  bool _playing = false;
  bool _frozen = false;
  double _position = 0.0;
  std::int64_t _processed_us = 0;
  double _anchor_beats = 0.0;
  std::int64_t _anchor_us = 0;
  double _resume_point = 0.0;
  double _start_marker = 0.0;
  std::optional<PendingCueJump> _pending;
};

}  // namespace livesim
