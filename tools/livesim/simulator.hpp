#pragma once
// The simulated Live: the set, its transport and the faults, behind one lock. Every front (OSC, MIDI, control
// channel, the playhead thread) acts through these methods, which take the time, bring the playhead up to it,
// act, and trace what happened with the exact position. Any thread unless told otherwise.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "faults.hpp"
#include "live_set.hpp"
#include "sim_clock.hpp"
#include "trace_writer.hpp"
#include "transport.hpp"

namespace livesim {

// A consistent copy of everything a query may read, taken at `t_us`.
struct SongState {
  std::int64_t t_us = 0;
  LiveSet set;  // its timing fields are the live ones below
  bool playing = false;
  bool frozen = false;
  double position_beats = 0.0;
  double resume_point_beats = 0.0;
  double start_marker_beats = 0.0;
  double tempo_bpm = 120.0;
  TimeSignature signature;
  std::optional<PendingCueJump> pending_cue_jump;
  std::vector<std::string> jump_mapping;  // cue point names by slot
};

enum class RoutingField { input_type, input_channel, output_type, output_channel };

class Simulator {
 public:
  Simulator(const SimClock& clock, TraceWriter& trace, Faults& faults, const LiveSet& set);
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  Simulator(Simulator&&) = delete;
  Simulator& operator=(Simulator&&) = delete;

  // Called (outside the lock) every time the transport turns to stopped, with the instant it did.
  // Set once before any front starts.
  void set_stop_listener(std::function<void(std::int64_t)> listener) { _stop_listener = std::move(listener); }

  const SimClock& clock() const { return _clock; }
  TraceWriter& trace() { return _trace; }
  Faults& faults() { return _faults; }

  SongState state();
  double position_now();  // the readable song time, for tracing arrivals

  void load_set(const LiveSet& set);
  // Source: "osc", "midi", "control" (Live's own transport) for the trace; STOPs from OSC and MIDI may be
  // swallowed by the ignore-stops fault.
  void start(bool from_start_marker, const std::string& source);
  void stop(const std::string& source);
  void set_song_time(double beats, const std::string& source);
  void jump_by(double beats, const std::string& source);
  bool jump_to_cue(const std::string& name, const std::string& source);  // false: no such cue point
  bool jump_to_slot(int slot);                                            // false: slot not mapped
  std::size_t rebuild_jump_mapping();
  void move_by_hand(double beats);
  void set_loop(std::optional<bool> on, std::optional<double> start_beats, std::optional<double> length_beats,
                const std::string& source);
  void set_tempo(double bpm);
  void set_metronome(bool on);
  void set_clip_trigger_quantization(int value);

  bool add_cue(const std::string& name, double position_beats);
  bool rename_cue(const std::string& name, const std::string& new_name);
  bool move_cue(const std::string& name, double position_beats);
  bool remove_cue(const std::string& name);

  // False when the track index is out of range (or the routing name is not offered).
  bool set_track_mute(int index, bool mute);
  bool set_track_solo(int index, bool solo);
  bool set_track_volume(int index, double volume);
  bool set_track_routing(int index, RoutingField field, const std::string& name);
  void set_master_volume(double volume);
  void set_master_cue_volume(double volume);
  bool set_master_routing(bool type, const std::string& name);

  bool apply_faults(const nlohmann::json& request, std::string& error);
  void clear_faults();

  // The playhead thread: brings the transport up to now and hands over the beats crossed since last time.
  std::vector<BeatCrossing> advance_playhead();

 private:
  struct MappedCue {
    std::string name;
    std::uint64_t id;
  };
  struct IdentifiedCue {
    CuePoint cue;
    std::uint64_t id;
  };

  std::int64_t _advance_locked();
  void _record(std::int64_t t_us, const std::string& event, const nlohmann::json& fields = nlohmann::json::object());
  void _rebuild_mapping_locked();
  IdentifiedCue* _find_cue_locked(const std::string& name);
  void _notify_stopped(std::int64_t t_us);
  template <typename Change>
  bool _change_track(int index, const char* event, Change change);

  const SimClock& _clock;
  TraceWriter& _trace;
  Faults& _faults;
  std::function<void(std::int64_t)> _stop_listener;

  std::mutex _mutex;
  LiveSet _set;                       // cue_points unused: _cues holds them with their identity
  std::vector<IdentifiedCue> _cues;   // Live's listing order
  std::uint64_t _next_cue_id = 1;
  Transport _transport;
  std::vector<MappedCue> _jump_mapping;
  std::vector<BeatCrossing> _pending_beats;
};

}  // namespace livesim
