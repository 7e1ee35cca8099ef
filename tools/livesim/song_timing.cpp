/*
 * Converts between beats and seconds over a stepwise tempo, finds the time signature and beat
 * number at a position, and computes the grid that delayed jumps wait for. Both maps sort their
 * entries on construction and pin the first to beat 0, so a lookup has an entry to return. The
 * quantization functions work together: one gives the step, the other the next point on it.
 */
#include "song_timing.hpp"

#include <algorithm>
#include <cmath>

namespace livesim {

namespace {
// Absorbs floating-point rounding, so that a position a hair short of a grid point or signature
// change counts as being on it.
constexpr double GRID_EPSILON_BEATS = 1e-9;
}

TempoMap::TempoMap(std::vector<TempoSegment> segments) : _segments(std::move(segments)) {
  std::stable_sort(_segments.begin(), _segments.end(),
                   [](const TempoSegment& a, const TempoSegment& b) { return a.position_beats < b.position_beats; });
  if (_segments.empty()) _segments.push_back({0.0, 120.0});
  // Whatever comes first covers the beginning of the song: a lone segment given at beat 8 applies
  // from beat 0.
  _segments.front().position_beats = 0.0;
}

// A segment takes over exactly at its own position, and of several at the same position the last
// one wins. Positions before 0 fall to the first segment.
std::size_t TempoMap::_segment_index_at(double position_beats) const {
  std::size_t index = 0;
  while (index + 1 < _segments.size() && _segments[index + 1].position_beats <= position_beats) ++index;
  return index;
}

double TempoMap::bpm_at(double position_beats) const { return _segments[_segment_index_at(position_beats)].bpm; }

// Sums the time segment by segment. With 120 bpm from 0 and 60 bpm from 8, going from 4 to 12
// takes 2 + 4 = 6 seconds. Returns 0 if `to` is not after `from`.
double TempoMap::seconds_between(double from_beats, double to_beats) const {
  double seconds = 0.0;
  double position = from_beats;
  std::size_t index = _segment_index_at(from_beats);
  while (position < to_beats) {
    const double segment_end = index + 1 < _segments.size() ? _segments[index + 1].position_beats : to_beats;
    const double end = std::min(segment_end, to_beats);
    seconds += (end - position) * 60.0 / _segments[index].bpm;
    position = end;
    ++index;
  }
  return seconds;
}

// The inverse walk, spending the seconds segment by segment: in the same map, 6 seconds from beat
// 4 use 2 to reach 8 and 4 more to reach 12.
double TempoMap::position_after(double from_beats, double seconds) const {
  double position = from_beats;
  std::size_t index = _segment_index_at(from_beats);
  while (true) {
    const double beats_per_second = _segments[index].bpm / 60.0;
    if (index + 1 >= _segments.size()) return position + seconds * beats_per_second;
    const double to_next = _segments[index + 1].position_beats - position;
    const double seconds_to_next = to_next / beats_per_second;
    if (seconds < seconds_to_next) return position + seconds * beats_per_second;
    seconds -= seconds_to_next;
    position = _segments[index + 1].position_beats;
    ++index;
  }
}

// Changes the whole segment, including its part before the position; no new segment is inserted.
void TempoMap::set_bpm_at(double position_beats, double bpm) { _segments[_segment_index_at(position_beats)].bpm = bpm; }

SignatureMap::SignatureMap(std::vector<TimeSignature> signatures) : _signatures(std::move(signatures)) {
  std::stable_sort(_signatures.begin(), _signatures.end(),
                   [](const TimeSignature& a, const TimeSignature& b) { return a.position_beats < b.position_beats; });
  if (_signatures.empty()) _signatures.push_back({});
  _signatures.front().position_beats = 0.0;
}

const TimeSignature& SignatureMap::at(double position_beats) const {
  std::size_t index = 0;
  while (index + 1 < _signatures.size() && _signatures[index + 1].position_beats <= position_beats + GRID_EPSILON_BEATS)
    ++index;
  return _signatures[index];
}

// Counts quarter notes from the signature's own position. In 4/4 from 0, beat 6 is 2 into its bar
// and gives 3; a 6/8 bar is 3 beats long.
int SignatureMap::beat_number(double beat_position) const {
  const TimeSignature& signature = at(beat_position);
  const double bar = signature.bar_length_beats();
  const double offset = std::fmod(beat_position - signature.position_beats, bar);
  return static_cast<int>(std::floor(offset + GRID_EPSILON_BEATS)) + 1;
}

// The first four steps scale with the bar, so value 2 in 3/4 gives 12 beats; the rest are fixed
// lengths.
std::optional<double> quantization_grid_beats(int quantization, const TimeSignature& signature) {
  const double bar = signature.bar_length_beats();
  switch (quantization) {
    case 1: return 8 * bar;
    case 2: return 4 * bar;
    case 3: return 2 * bar;
    case 4: return bar;
    case 5: return 2.0;
    case 6: return 4.0 / 3.0;
    case 7: return 1.0;
    case 8: return 2.0 / 3.0;
    case 9: return 0.5;
    case 10: return 1.0 / 3.0;
    case 11: return 0.25;
    case 12: return 1.0 / 6.0;
    case 13: return 0.125;
    default: return std::nullopt;
  }
}

// With a grid of 4 from 0, position 5 gives 8 and position 8 gives 12. The tolerance makes
// 7.9999999999 give 12 too, rather than a boundary practically at the playhead.
double next_quantization_boundary(double position_beats, double grid_beats, double origin_beats) {
  const double steps = std::floor((position_beats - origin_beats) / grid_beats + GRID_EPSILON_BEATS);
  return origin_beats + (steps + 1.0) * grid_beats;
}

}  // namespace livesim
