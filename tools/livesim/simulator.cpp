/*
 * Applies song commands and queries under one mutex, with a shared transport, set and cue list
 * behind them. An acting method first runs the playhead forward to the clock's present, so loop
 * wraps, cue jumps and beats already due happen under the old state, and then changes the state
 * and traces the result. Beat crossings pile up in a shared list until the playhead thread
 * collects them. Cues carry ids, which lets the slot mapping follow a cue through renames and
 * moves. Stop notifications go out after the mutex is released.
 */
#include "simulator.hpp"

#include <algorithm>

#include "sim_log.hpp"

namespace livesim {

using nlohmann::json;

namespace {

const char* jump_kind_name(JumpKind kind) { return kind == JumpKind::loop_wrap ? "loop_wrap" : "cue_jump"; }

json loop_json(const LoopRegion& loop) {
  return {{"on", loop.on}, {"start", loop.start_beats}, {"length", loop.length_beats}};
}

}  // namespace

Simulator::Simulator(const SimClock& clock, TraceWriter& trace, Faults& faults, const LiveSet& set)
    : _clock(clock), _trace(trace), _faults(faults) {
  // The initial set takes the same path as a later load, so it also gets cue ids, a slot mapping
  // and a set_loaded trace event.
  load_set(set);
}

// The caller must hold _mutex. Returns the instant the transport was advanced to, and callers
// reuse that one value for their change and their trace event, so both refer to the same moment.
std::int64_t Simulator::_advance_locked() {
  const std::int64_t now_us = _clock.now_us();
  std::vector<TransportJump> jumps;
  // Crossed beats are appended to _pending_beats whichever method caused the advance, so a query
  // arriving between two playhead ticks does not swallow a beat.
  _transport.advance(now_us, jumps, _pending_beats);
  for (const auto& jump : jumps) {
    json fields = {{"from", jump.from_beats}, {"to", jump.to_beats}};
    if (jump.kind == JumpKind::cue_jump) fields["cue"] = jump.cue_name;
    // A jump is traced with its own time and target rather than now_us and the current position,
    // since the playhead may have moved on since. Callers advance before recording, which puts
    // these events ahead of their own.
    _trace.record(jump.t_us, jump_kind_name(jump.kind), jump.to_beats, fields);
  }
  return now_us;
}

// Reads the position at the moment of the call, so it has to run after the change it reports.
// Methods that move the playhead save the earlier position first and pass it as a field.
void Simulator::_record(std::int64_t t_us, const std::string& event, const json& fields) {
  _trace.record(t_us, event, _transport.position(), fields);
}

// Call without holding _mutex: the listener may then call back into the simulator without
// deadlocking. An unset listener is skipped.
void Simulator::_notify_stopped(std::int64_t t_us) {
  if (_stop_listener) _stop_listener(t_us);
}

// Builds the whole snapshot under one lock after a single advance, so position, tempo, signature
// and pending jump belong to the same instant.
SongState Simulator::state() {
  std::lock_guard lock(_mutex);
  SongState state;
  state.t_us = _advance_locked();
  state.set = _set;
  // The copied set still has the cues and timing it was loaded with. Cues are refilled from _cues,
  // and tempo, signatures and loop from the transport, because later edits go there.
  state.set.cue_points.clear();
  for (const auto& entry : _cues) state.set.cue_points.push_back(entry.cue);
  state.set.tempo = _transport.tempo();
  state.set.signatures = _transport.signatures();
  state.set.loop = _transport.loop();
  state.playing = _transport.playing();
  state.frozen = _transport.frozen();
  state.position_beats = _transport.position();
  state.resume_point_beats = _transport.resume_point();
  state.start_marker_beats = _transport.start_marker();
  state.tempo_bpm = _transport.tempo().bpm_at(_transport.position());
  state.signature = _transport.signatures().at(_transport.position());
  state.pending_cue_jump = _transport.pending_cue_jump();
  // These are the names as they stood when the mapping was last built, so a cue renamed since then
  // still shows its old name here.
  for (const auto& mapped : _jump_mapping) state.jump_mapping.push_back(mapped.name);
  return state;
}

double Simulator::position_now() {
  std::lock_guard lock(_mutex);
  _advance_locked();
  return _transport.position();
}

void Simulator::load_set(const LiveSet& set) {
  std::lock_guard lock(_mutex);
  // Advancing before the swap traces the old set's jumps up to now before its timing is replaced.
  const std::int64_t now_us = _advance_locked();
  _set = set;
  _cues.clear();
  // The id counter keeps running across loads, so an id from an earlier set cannot match a cue of
  // the new one.
  for (const auto& cue : set.cue_points) _cues.push_back({cue, _next_cue_id++});
  _transport.load(set);
  _transport.set_frozen(now_us, _faults.frozen());  // a hung audio engine stays hung across a set load
  // Beats crossed in the previous set but not yet collected are dropped, or the playhead thread
  // would announce them for the new one.
  _pending_beats.clear();
  _rebuild_mapping_locked();
  _record(now_us, "set_loaded", {{"cue_points", set.cue_points.size()}, {"tracks", set.tracks.size()}});
}

void Simulator::start(bool from_start_marker, const std::string& source) {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  // Both values are read before the start because it can change them; "restart" in the trace means
  // the transport was already playing.
  const bool was_playing = _transport.playing();
  const double before = _transport.position();
  // A start the transport refuses leaves no trace event and changes nothing else here.
  if (!_transport.start(now_us, from_start_marker)) return;
  _record(now_us, "transport_start",
          {{"source", source}, {"from", from_start_marker ? "start_marker" : "resume_point"},
           {"restart", was_playing}, {"previous_position", before}});
}

void Simulator::stop(const std::string& source) {
  // Zero means that no notification is due. It is filled in under the lock and read after it,
  // which keeps the listener call outside.
  std::int64_t stopped_at_us = 0;
  {
    std::lock_guard lock(_mutex);
    const std::int64_t now_us = _advance_locked();
    // The source is tested first, so a stop from "control" neither obeys the fault nor uses up one
    // of its ignored stops.
    if (source != "control" && _faults.consume_ignored_stop()) {
      _record(now_us, "stop_ignored", {{"source", source}});
      return;
    }
    const double before = _transport.position();
    const bool turned_stopped = _transport.stop();
    _record(now_us, "transport_stop", {{"source", source}, {"double_stop", !turned_stopped}, {"from", before}});
    // A stop while already stopped is traced with double_stop true but does not notify the
    // listener again.
    if (turned_stopped) stopped_at_us = now_us;
  }
  if (stopped_at_us != 0) _notify_stopped(stopped_at_us);
}

void Simulator::set_song_time(double beats, const std::string& source) {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  const double before = _transport.position();
  _transport.set_position(now_us, beats);
  _record(now_us, "position_set", {{"source", source}, {"from", before}, {"playing", _transport.playing()}});
}

// The old position is read and the new one set under the same lock, so two relative jumps arriving
// together add up: +4 and +8 from beat 16 end at 28 while stopped.
void Simulator::jump_by(double beats, const std::string& source) {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  const double before = _transport.position();
  _transport.set_position(now_us, before + beats);
  _record(now_us, "position_set",
          {{"source", source}, {"from", before}, {"by", beats}, {"playing", _transport.playing()}});
}

// The caller must hold _mutex. With duplicate names the first in listing order wins. The pointer
// goes into _cues, so adding or erasing a cue can invalidate it.
Simulator::IdentifiedCue* Simulator::_find_cue_locked(const std::string& name) {
  auto found = std::find_if(_cues.begin(), _cues.end(), [&](const IdentifiedCue& e) { return e.cue.name == name; });
  return found == _cues.end() ? nullptr : &*found;
}

bool Simulator::jump_to_cue(const std::string& name, const std::string& source) {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  const IdentifiedCue* cue = _find_cue_locked(name);
  if (!cue) {
    _record(now_us, "cue_jump_unknown", {{"source", source}, {"cue", name}});
    return false;
  }
  const double before = _transport.position();
  // The grid depends on the signature at the playhead, not at the cue. With quantization 4 the
  // step is one bar: 4 beats in 4/4, 3 beats in 6/8. No grid value is passed on for quantization
  // 0.
  const auto grid = quantization_grid_beats(_set.clip_trigger_quantization, _transport.signatures().at(before));
  const auto boundary = _transport.jump_to_cue(now_us, name, cue->cue.position_beats, grid);
  json fields = {{"source", source}, {"cue", name}, {"to", cue->cue.position_beats}, {"from", before}};
  // A returned boundary means the jump is pending, and the move itself is traced later by the
  // advance that reaches it. Without one the jump has been made already, so the recorded position
  // is the new one.
  if (boundary) {
    fields["boundary"] = *boundary;
    _record(now_us, "cue_jump_scheduled", fields);
  } else {
    fields["playing"] = _transport.playing();
    _record(now_us, "cue_jump", fields);
  }
  return true;
}

// Numbers the slots by arrangement position: cues listed at beats 32, 0 and 16 get slots 2, 0 and
// 1. The stable sort keeps listing order for cues at equal positions. The caller must hold _mutex.
void Simulator::_rebuild_mapping_locked() {
  std::vector<IdentifiedCue> sorted = _cues;
  std::stable_sort(sorted.begin(), sorted.end(), [](const IdentifiedCue& a, const IdentifiedCue& b) {
    return a.cue.position_beats < b.cue.position_beats;
  });
  _jump_mapping.clear();
  for (const auto& entry : sorted) _jump_mapping.push_back({entry.cue.name, entry.id});
}

// Apart from a set load, this is the one place where slots change. Cues added or moved in between
// leave the existing slot numbers as they are.
std::size_t Simulator::rebuild_jump_mapping() {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  _rebuild_mapping_locked();
  json names = json::array();
  for (const auto& mapped : _jump_mapping) names.push_back(mapped.name);
  _record(now_us, "jump_mapping_rebuilt", {{"slots", names}});
  return _jump_mapping.size();
}

bool Simulator::jump_to_slot(int slot) {
  std::string name;
  {
    std::lock_guard lock(_mutex);
    const std::int64_t now_us = _advance_locked();
    // The negative test must come before the cast, which would turn -1 into a huge unsigned index.
    const auto in_range = slot >= 0 && static_cast<std::size_t>(slot) < _jump_mapping.size();
    // The lookup goes by id, so a slot follows its cue through renames and moves. The id of a
    // removed cue matches nothing, and the slot then counts as unmapped even though it is in
    // range.
    const auto cue = in_range ? std::find_if(_cues.begin(), _cues.end(),
                                             [&](const IdentifiedCue& e) { return e.id == _jump_mapping[slot].id; })
                              : _cues.end();
    if (cue == _cues.end()) {
      _record(now_us, "jump_slot_unmapped", {{"slot", slot}});
      return false;
    }
    name = cue->cue.name;
  }
  // The mutex is not recursive and jump_to_cue takes it itself, so the block above has to release
  // it first.
  return jump_to_cue(name, "midi");
}

void Simulator::move_by_hand(double beats) {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  const double before = _transport.position();
  _transport.move_by_hand(now_us, beats);
  _record(now_us, "position_set", {{"source", "control"}, {"from", before}, {"by_hand", true},
                                   {"playing", _transport.playing()}});
}

// An absent argument keeps the current value, which allows one field to be changed alone. Start
// and length are raised to at least 0, and std::max with 0.0 as its first argument also turns NaN
// into 0.
void Simulator::set_loop(std::optional<bool> on, std::optional<double> start_beats,
                         std::optional<double> length_beats, const std::string& source) {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  LoopRegion loop = _transport.loop();
  if (on) loop.on = *on;
  if (start_beats) loop.start_beats = std::max(0.0, *start_beats);
  if (length_beats) loop.length_beats = std::max(0.0, *length_beats);
  _transport.set_loop(loop);
  _record(now_us, "loop_changed", {{"source", source}, {"loop", loop_json(loop)}});
}

void Simulator::set_tempo(double bpm) {
  // Written as a negation so that NaN is turned away together with zero and negative tempos; the
  // tempo map divides by this value.
  if (!(bpm > 0.0)) return;
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  // The playhead has already been advanced at the old tempo, so the new one applies from now on
  // and not to the time since the last call.
  _transport.set_bpm(now_us, bpm);
  _record(now_us, "tempo_changed", {{"bpm", bpm}});
}

void Simulator::set_metronome(bool on) {
  std::lock_guard lock(_mutex);
  _set.metronome = on;
  _record(_advance_locked(), "metronome_changed", {{"on", on}});
}

void Simulator::set_clip_trigger_quantization(int value) {
  std::lock_guard lock(_mutex);
  // Any integer is stored. Values without a grid yield no step when the next cue jump asks for
  // one, and a jump already scheduled is not recalculated here.
  _set.clip_trigger_quantization = value;
  _record(_advance_locked(), "quantization_changed", {{"value", value}});
}

// Duplicate names are accepted, though a lookup by name finds the earlier entry. The new cue has
// no slot until the mapping is rebuilt.
bool Simulator::add_cue(const std::string& name, double position_beats) {
  if (position_beats < 0.0) return false;
  std::lock_guard lock(_mutex);
  _cues.push_back({{name, position_beats}, _next_cue_id++});
  _record(_advance_locked(), "cue_added", {{"cue", name}, {"at", position_beats}});
  return true;
}

bool Simulator::rename_cue(const std::string& name, const std::string& new_name) {
  std::lock_guard lock(_mutex);
  IdentifiedCue* cue = _find_cue_locked(name);
  if (!cue) return false;
  // The id stays the same, so a slot mapped to this cue keeps working under the new name.
  cue->cue.name = new_name;
  _record(_advance_locked(), "cue_renamed", {{"cue", name}, {"new_name", new_name}});
  return true;
}

bool Simulator::move_cue(const std::string& name, double position_beats) {
  if (position_beats < 0.0) return false;
  std::lock_guard lock(_mutex);
  IdentifiedCue* cue = _find_cue_locked(name);
  if (!cue) return false;
  cue->cue.position_beats = position_beats;
  _record(_advance_locked(), "cue_moved", {{"cue", name}, {"at", position_beats}});
  return true;
}

bool Simulator::remove_cue(const std::string& name) {
  std::lock_guard lock(_mutex);
  IdentifiedCue* cue = _find_cue_locked(name);
  if (!cue) return false;
  // The pointer's distance from the start of the vector gives the index to erase. The mapping is
  // left alone, so the other cues keep their slot numbers.
  _cues.erase(_cues.begin() + (cue - _cues.data()));
  _record(_advance_locked(), "cue_removed", {{"cue", name}});
  return true;
}

// Shared frame for the track setters: lock, advance, check the index, let the change edit the
// track and add its trace fields, then record. A change that returns false is not traced, whereas
// a bad index is, under its own event name.
template <typename Change>
bool Simulator::_change_track(int index, const char* event, Change change) {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  if (index < 0 || static_cast<std::size_t>(index) >= _set.tracks.size()) {
    _record(now_us, "track_index_invalid", {{"change", event}, {"track", index}});
    return false;
  }
  Track& track = _set.tracks[static_cast<std::size_t>(index)];
  json fields = {{"track", index}, {"name", track.name}};
  if (!change(track, fields)) return false;
  _record(now_us, event, fields);
  return true;
}

bool Simulator::set_track_mute(int index, bool mute) {
  return _change_track(index, "track_mute", [&](Track& track, json& fields) {
    track.mute = mute;
    fields["mute"] = mute;
    return true;
  });
}

bool Simulator::set_track_solo(int index, bool solo) {
  return _change_track(index, "track_solo", [&](Track& track, json& fields) {
    track.solo = solo;
    fields["solo"] = solo;
    return true;
  });
}

bool Simulator::set_track_volume(int index, double volume) {
  return _change_track(index, "track_volume", [&](Track& track, json& fields) {
    // The clamped value is both stored and traced, so a request for 1.5 shows up as 1.0.
    track.volume = std::clamp(volume, 0.0, 1.0);
    fields["volume"] = track.volume;
    return true;
  });
}

namespace {

// Live accepts only a display name it offers.
bool choose_routing(std::string& current, const std::vector<std::string>& available, const std::string& name) {
  if (std::find(available.begin(), available.end(), name) == available.end()) return false;
  current = name;
  return true;
}

}  // namespace

bool Simulator::set_track_routing(int index, RoutingField field, const std::string& name) {
  return _change_track(index, "track_routing", [&](Track& track, json& fields) {
    // The field splits into a side and a kind: input_channel, for example, selects track.input and
    // its channel with the channel list, and is traced as "input_channel".
    Routing& routing = field == RoutingField::input_type || field == RoutingField::input_channel ? track.input
                                                                                                  : track.output;
    const bool type = field == RoutingField::input_type || field == RoutingField::output_type;
    fields["field"] = std::string(&routing == &track.input ? "input_" : "output_") + (type ? "type" : "channel");
    fields["value"] = name;
    // The trace fields are already filled in here, but a name that is not offered returns false
    // and they are discarded.
    return choose_routing(type ? routing.type : routing.channel,
                          type ? routing.available_types : routing.available_channels, name);
  });
}

void Simulator::set_master_volume(double volume) {
  std::lock_guard lock(_mutex);
  _set.master.volume = std::clamp(volume, 0.0, 1.0);
  _record(_advance_locked(), "master_volume", {{"volume", _set.master.volume}});
}

void Simulator::set_master_cue_volume(double volume) {
  std::lock_guard lock(_mutex);
  _set.master.cue_volume = std::clamp(volume, 0.0, 1.0);
  _record(_advance_locked(), "master_cue_volume", {{"volume", _set.master.cue_volume}});
}

bool Simulator::set_master_routing(bool type, const std::string& name) {
  std::lock_guard lock(_mutex);
  Routing& routing = _set.master.output;
  // A refused name returns before anything is stored or traced.
  if (!choose_routing(type ? routing.type : routing.channel,
                      type ? routing.available_types : routing.available_channels, name))
    return false;
  _record(_advance_locked(), "master_routing",
          {{"field", type ? "output_type" : "output_channel"}, {"value", name}});
  return true;
}

bool Simulator::apply_faults(const json& request, std::string& error) {
  std::lock_guard lock(_mutex);
  // Advancing first moves the playhead up to now under the old freeze state, before the new faults
  // take effect.
  const std::int64_t now_us = _advance_locked();
  if (!_faults.apply(request, now_us, error)) return false;
  // The transport keeps its own frozen flag, so it has to be brought in line after each fault
  // change.
  _transport.set_frozen(now_us, _faults.frozen());
  _record(now_us, "faults_changed", {{"faults", _faults.to_json(now_us)}});
  return true;
}

void Simulator::clear_faults() {
  std::lock_guard lock(_mutex);
  const std::int64_t now_us = _advance_locked();
  _faults.clear();
  // Clearing the faults also releases a frozen transport, from this instant on.
  _transport.set_frozen(now_us, false);
  _record(now_us, "faults_changed", {{"faults", _faults.to_json(now_us)}});
}

std::vector<BeatCrossing> Simulator::advance_playhead() {
  std::lock_guard lock(_mutex);
  _advance_locked();
  std::vector<BeatCrossing> beats;
  // Swapping with an empty list hands each crossing over once and leaves nothing behind for the
  // next call.
  beats.swap(_pending_beats);
  return beats;
}

}  // namespace livesim
