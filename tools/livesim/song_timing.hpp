#pragma once
// The musical grid of a set: tempo map, time signatures, and Live's clip trigger quantization.
// Positions are beats (quarter notes) of the arrangement.

#include <optional>
#include <vector>

namespace livesim {

struct TempoSegment {
  double position_beats = 0.0;
  double bpm = 120.0;
};

// A piecewise-constant tempo: each segment's tempo holds from its position to the next segment's.
class TempoMap {
 public:
  explicit TempoMap(std::vector<TempoSegment> segments = {});

  double bpm_at(double position_beats) const;
  // Seconds the playhead needs to go from `from` to `to` (from <= to).
  double seconds_between(double from_beats, double to_beats) const;
  // Where the playhead is `seconds` after leaving `from_beats`.
  double position_after(double from_beats, double seconds) const;
  // Replaces the tempo of the segment in force at `position_beats`.
  void set_bpm_at(double position_beats, double bpm);
  const std::vector<TempoSegment>& segments() const { return _segments; }

 private:
  std::size_t _segment_index_at(double position_beats) const;
  std::vector<TempoSegment> _segments;  // sorted, the first at 0
};

struct TimeSignature {
  double position_beats = 0.0;
  int numerator = 4;
  int denominator = 4;
  double bar_length_beats() const { return numerator * 4.0 / denominator; }
};

class SignatureMap {
 public:
  explicit SignatureMap(std::vector<TimeSignature> signatures = {});
  const TimeSignature& at(double position_beats) const;
  // 1 on the downbeat of a bar, then 2, 3, ... for the whole beat at `beat_position`.
  int beat_number(double beat_position) const;
  const std::vector<TimeSignature>& signatures() const { return _signatures; }

 private:
  std::vector<TimeSignature> _signatures;  // sorted, the first at 0
};

// Live's clip_trigger_quantization values: 0 none, 1 8 bars, 2 4 bars, 3 2 bars, 4 1 bar, 5 1/2, 6 1/2T,
// 7 1/4, 8 1/4T, 9 1/8, 10 1/8T, 11 1/16, 12 1/16T, 13 1/32. Grid step in beats, none for 0 or unknown.
std::optional<double> quantization_grid_beats(int quantization, const TimeSignature& signature);

// The first grid point strictly after `position_beats`, the grid starting at the signature's position.
double next_quantization_boundary(double position_beats, double grid_beats, double origin_beats);

}  // namespace livesim
