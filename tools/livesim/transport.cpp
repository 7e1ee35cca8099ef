/*
 * Keeps the playhead as an anchor, a time paired with a beat, and reads later positions off the
 * tempo map. advance() cuts the elapsed span at each cue jump or loop wrap, re-anchors on the
 * landing beat and carries on until the span is used up. Cue jumps, tempo changes and freezing
 * then work from the position it leaves behind.
 */
#include "transport.hpp"

#include <algorithm>
#include <cmath>

namespace livesim {

namespace {
constexpr double MIN_LOOP_LENGTH_BEATS = 1e-6;

bool is_whole_beat(double beats) { return std::abs(beats - std::round(beats)) < 1e-9; }
}  // namespace

void Transport::load(const LiveSet& set) {
  _tempo = set.tempo;
  _signatures = set.signatures;
  _loop = set.loop;
  _playing = false;
  _frozen = false;
  _pending.reset();
  _start_marker = _resume_point = _position = set.start_marker_beats;
}

double Transport::_position_at(std::int64_t t_us) const {
  return _tempo.position_after(_anchor_beats, static_cast<double>(t_us - _anchor_us) / 1e6);
}

std::int64_t Transport::_time_at(double beats) const {
  return _anchor_us + std::llround(_tempo.seconds_between(_anchor_beats, beats) * 1e6);
}

void Transport::_anchor(std::int64_t t_us, double beats) {
  _anchor_us = _processed_us = t_us;
  _anchor_beats = _position = beats;
}

// Each wrap in advance() covers only one loop length, so a tiny loop would cost a huge number of
// passes.
bool Transport::_loop_active() const { return _loop.on && _loop.length_beats > MIN_LOOP_LENGTH_BEATS; }

void Transport::_collect_beats(double from_beats, double to_beats, bool include_end,
                               std::vector<BeatCrossing>& beats) const {
  // The beat under the start is left out: from 4.0 the first is 5, and from 3.9999999999 also 5,
  // as the tolerance absorbs rounding. Without include_end a beat on the end is dropped too,
  // because the playhead jumps away there.
  for (double beat = std::floor(from_beats + 1e-9) + 1.0; include_end ? beat <= to_beats : beat < to_beats - 1e-9;
       beat += 1.0)
    beats.push_back({_time_at(beat), beat, _signatures.beat_number(beat)});
}

void Transport::advance(std::int64_t now_us, std::vector<TransportJump>& jumps, std::vector<BeatCrossing>& beats) {
  if (now_us <= _processed_us) return;
  if (!_playing || _frozen) {
    _processed_us = now_us;
    return;
  }
  while (true) {
    const double now_beats = _position_at(now_us);
    std::optional<double> event_beats;
    JumpKind kind = JumpKind::cue_jump;
    // On a tie with the loop end the cue jump wins, since a wrap must come strictly earlier.
    if (_pending && _pending->boundary_beats <= now_beats) event_beats = _pending->boundary_beats;
    // Only a playhead moving up through the loop end from below wraps: one placed beyond it plays on.
    if (_loop_active() && _position < _loop.end_beats() && _loop.end_beats() <= now_beats &&
        (!event_beats || _loop.end_beats() < *event_beats)) {
      event_beats = _loop.end_beats();
      kind = JumpKind::loop_wrap;
    }
    if (!event_beats) {
      _collect_beats(_position, now_beats, true, beats);
      _position = now_beats;
      _processed_us = now_us;
      return;
    }
    // Rounding to whole microseconds could land just outside the span; the clamp keeps reported
    // times in order.
    const std::int64_t event_us = std::clamp(_time_at(*event_beats), _processed_us, now_us);
    _collect_beats(_position, *event_beats, false, beats);
    TransportJump jump{event_us, kind, *event_beats, 0.0, {}};
    if (kind == JumpKind::cue_jump) {
      jump.to_beats = _pending->target_beats;
      jump.cue_name = _pending->name;
      _pending.reset();
    } else {
      // With a loop from 4 to 8 and a boundary at 10, the boundary becomes 6: two beats past the
      // loop start, as it was two past the end.
      jump.to_beats = _loop.start_beats;
      // A quantized jump waits the same musical time, now counted from the loop start.
      if (_pending) _pending->boundary_beats -= _loop.length_beats;
    }
    jumps.push_back(jump);
    // Must follow the beat collection above, which still needs the old anchor to compute its
    // times.
    _anchor(event_us, jump.to_beats);
    if (is_whole_beat(jump.to_beats))
      beats.push_back({event_us, std::round(jump.to_beats), _signatures.beat_number(std::round(jump.to_beats))});
  }
}

bool Transport::start(std::int64_t now_us, bool from_start_marker) {
  if (_playing && !from_start_marker) return false;
  _pending.reset();
  _playing = true;
  _anchor(now_us, from_start_marker ? _start_marker : _resume_point);
  return true;
}

bool Transport::stop() {
  _pending.reset();
  if (_playing) {
    _playing = false;
    _resume_point = _position;
    return true;
  }
  _position = _resume_point = _start_marker = 0.0;
  return false;
}

void Transport::set_position(std::int64_t now_us, double beats) {
  beats = std::max(0.0, beats);
  if (_playing)
    _anchor(now_us, beats);
  else
    _position = beats;
}

void Transport::move_by_hand(std::int64_t now_us, double beats) {
  set_position(now_us, beats);
  if (!_playing) _resume_point = _start_marker = _position;
}

std::optional<double> Transport::jump_to_cue(std::int64_t now_us, const std::string& name, double target_beats,
                                             std::optional<double> grid_beats) {
  if (!_playing || !grid_beats) {
    _pending.reset();
    set_position(now_us, target_beats);
    return std::nullopt;
  }
  // The grid is counted from where the signature in force at the playhead begins, not from beat 0.
  const double origin = _signatures.at(_position).position_beats;
  const double boundary = next_quantization_boundary(_position, *grid_beats, origin);
  _pending = PendingCueJump{name, target_beats, boundary};
  return boundary;
}

void Transport::set_bpm(std::int64_t now_us, double bpm) {
  // Re-anchor first: the time already played must not be re-read at the new tempo.
  if (_playing) _anchor(now_us, _position);
  _tempo.set_bpm_at(_position, bpm);
}

void Transport::set_frozen(std::int64_t now_us, bool frozen) {
  if (frozen == _frozen) return;
  // advance() leaves the anchor alone while frozen, so thawing after 3 s without this would throw
  // the playhead 3 s ahead.
  if (_playing) _anchor(now_us, _position);
  _frozen = frozen;
}

}  // namespace livesim
