#pragma once
// Turns a mono stream of audio samples carrying SMPTE linear timecode (biphase-mark code, forward play only)
// into time-stamped frames. Knows nothing of devices or beats, so synthetic signals can feed it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "ltc/ltc_frame.hpp"
#include "ltc/ltc_frame_rate_tracker.hpp"

namespace gigrail::ltc {

// Used by one thread at a time (the audio callback). Everything the per-block call needs is allocated at
// construction: process() never allocates, never waits and never throws (as long as on_frame does not).
class LTCDecoder {
 public:
  using FrameCallback = std::function<void(const LTCFrame&)>;

  // sample_rate_hz > 0 (std::invalid_argument otherwise); frame_rate in frames per second until the frame
  // numbers prove another (24, 25 or 30).
  explicit LTCDecoder(double sample_rate_hz, double frame_rate = 25.0, FrameCallback callback = {});

  // Called synchronously inside process(), on the caller's thread, once per valid frame. May be replaced
  // between blocks (not from inside the callback itself). An empty callback drops the frames.
  FrameCallback on_frame;

  // One block of mono samples, any length (0 does nothing). 16-bit integers are read as n / 32768, so they
  // decode exactly like the same samples given as floats in ±1; floats may have any scale, only the sign and
  // the relative amplitude matter. Non-finite floats are left out of the peak tracking.
  template <typename Sample>
  void process(std::span<const Sample> samples);

  // The stream was reopened at another rate: a different rate forgets all bit timing (it is counted in
  // samples); the same rate does nothing. Call only while no stream feeds the decoder. Same precondition as
  // the constructor.
  void set_sample_rate(double sample_rate_hz);

  double sample_rate() const { return _sample_rate_hz; }
  double frame_rate() const { return _frame_rate; }
  // Samples received since creation; the next sample given to process() has this index. It grows only after
  // a whole block, so inside on_frame it is still the index of the block's first sample and
  // frame.sample_index - sample_position() places the frame within the block being processed. That offset is
  // negative for a frame completed inside a bootstrap: it keeps its own end, up to one frame before the block.
  std::int64_t sample_position() const { return _sample_position; }
  // Learnt half-bit length in samples; std::nullopt until 150 intervals were collected after a reset.
  std::optional<double> half_bit_samples() const { return _half_bit_samples; }
  // Smoothed block peak in the input's own scale (int16 input: full scale = 1); 0.000001 before any signal.
  double smoothed_peak() const { return _smoothed_peak; }

 private:
  static constexpr int BOOTSTRAP_SAMPLE_COUNT = 150;
  static constexpr double RESYNC_TIMEOUT_SECONDS = 3.0;
  static constexpr double MAX_EDGE_SECONDS = 0.0003;
  static constexpr int BIT_BUFFER_LIMIT = 3 * FRAME_BIT_COUNT;

  void apply_sample_rate(double sample_rate_hz);
  // A transition between two interval ends, at the fractional zero crossing, detected at `detected_at`.
  void on_transition(double crossing_position, std::int64_t detected_at);
  void finish_bootstrap();
  void classify_interval(double interval_samples, std::int64_t detected_at);
  void update_half_bit(double half_bit_samples);
  void append_bit(std::uint8_t bit, std::int64_t end_position);
  void reset_bit_timing();

  double _sample_rate_hz = 0.0;
  double _frame_rate;
  double _max_edge_samples = 0.0;
  double _resync_timeout_samples = 0.0;

  // Audio-stream continuity, kept across bit-timing resets.
  std::int64_t _sample_position = 0;
  double _previous_sample = 0.0;
  int _armed_polarity = 0;  // -1, 0 (nothing seen yet) or +1
  std::optional<double> _last_upward_crossing;
  std::optional<double> _last_downward_crossing;
  double _smoothed_peak = 0.000001;
  LTCFrameRateTracker _frame_rate_tracker;

  // Bit timing, forgotten by a reset.
  std::optional<double> _last_transition;
  std::optional<double> _half_bit_samples;
  std::array<double, BOOTSTRAP_SAMPLE_COUNT> _bootstrap_intervals{};
  std::array<std::int64_t, BOOTSTRAP_SAMPLE_COUNT> _bootstrap_detected_at{};
  std::array<double, BOOTSTRAP_SAMPLE_COUNT> _bootstrap_sorted{};
  int _bootstrap_count = 0;
  std::optional<double> _held_half;
  std::array<std::uint8_t, BIT_BUFFER_LIMIT + 1> _bits{};
  std::array<std::int64_t, BIT_BUFFER_LIMIT + 1> _bit_end_positions{};
  int _bit_count = 0;
  std::int64_t _samples_since_valid_frame = 0;
};

extern template void LTCDecoder::process<std::int16_t>(std::span<const std::int16_t>);
extern template void LTCDecoder::process<float>(std::span<const float>);

// Bit-length estimate from the first intervals: the mean of the cluster below the largest gap between sorted
// values (half-bit intervals of "1" bits vs whole "0" bits). All equal: that value; one value: it; none: 1.0.
// `sorted_intervals` must be sorted ascending.
double bootstrap_half_bit_estimate(std::span<const double> sorted_intervals);

}  // namespace gigrail::ltc
