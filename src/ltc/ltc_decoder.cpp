#include "ltc/ltc_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace gigrail::ltc {

namespace {

// Hysteresis band relative to the smoothed peak, and the peak's smoothing (about ten blocks).
constexpr double HYSTERESIS_FRACTION = 0.05;
constexpr double PEAK_KEEP = 0.9;
// Half-bit estimate smoothing: slow enough to ignore jitter, fast enough to follow varispeed.
constexpr double HALF_BIT_KEEP = 0.95;
// Intervals below this many half bits are half of a "1"; at or above, a whole "0".
constexpr double ONE_BIT_THRESHOLD_HALF_BITS = 1.5;
constexpr double MIN_MAX_EDGE_SAMPLES = 8.0;

double as_unit_sample(std::int16_t sample) { return sample / 32768.0; }
double as_unit_sample(float sample) { return static_cast<double>(sample); }

// The block's largest magnitude, found in the input's own type (exactly the same value, without a branch or a
// conversion per sample) and then scaled like the samples.
double block_peak_of(std::span<const std::int16_t> samples) {
  int largest = 0;
  for (const std::int16_t sample : samples) {
    largest = std::max(largest, std::abs(static_cast<int>(sample)));
  }
  return largest / 32768.0;
}

// A non-finite sample (a corrupt buffer) must not reach the peak: an infinite peak never decays, and the
// hysteresis band would swallow every later transition.
double block_peak_of(std::span<const float> samples) {
  float largest = 0.0f;
  for (const float sample : samples) {
    const float magnitude = std::fabs(sample);
    largest = magnitude <= std::numeric_limits<float>::max() ? std::max(largest, magnitude) : largest;
  }
  return static_cast<double>(largest);
}

}  // namespace

double bootstrap_half_bit_estimate(std::span<const double> sorted_intervals) {
  if (sorted_intervals.empty()) {
    return 1.0;
  }
  if (sorted_intervals.size() < 2) {
    return sorted_intervals.front();
  }
  std::size_t last_of_short_cluster = 0;
  double largest_gap = 0.0;
  for (std::size_t i = 0; i + 1 < sorted_intervals.size(); ++i) {
    const double gap = sorted_intervals[i + 1] - sorted_intervals[i];
    if (gap > largest_gap) {
      largest_gap = gap;
      last_of_short_cluster = i;
    }
  }
  if (largest_gap <= 0.0) {
    return sorted_intervals.front();
  }
  double sum = 0.0;
  for (std::size_t i = 0; i <= last_of_short_cluster; ++i) {
    sum += sorted_intervals[i];
  }
  return sum / static_cast<double>(last_of_short_cluster + 1);
}

LTCDecoder::LTCDecoder(double sample_rate_hz, double frame_rate, FrameCallback callback)
    : on_frame(std::move(callback)), _frame_rate(frame_rate) {
  apply_sample_rate(sample_rate_hz);
}

void LTCDecoder::set_sample_rate(double sample_rate_hz) {
  if (sample_rate_hz == _sample_rate_hz) {
    return;
  }
  apply_sample_rate(sample_rate_hz);
  reset_bit_timing();
}

void LTCDecoder::apply_sample_rate(double sample_rate_hz) {
  if (!(sample_rate_hz > 0.0) || !std::isfinite(sample_rate_hz)) {
    throw std::invalid_argument("LTCDecoder: sample rate must be a positive number of hertz");
  }
  _sample_rate_hz = sample_rate_hz;
  _max_edge_samples = std::max(MIN_MAX_EDGE_SAMPLES, sample_rate_hz * MAX_EDGE_SECONDS);
  _resync_timeout_samples = sample_rate_hz * RESYNC_TIMEOUT_SECONDS;
}

template <typename Sample>
void LTCDecoder::process(std::span<const Sample> samples) {
  if (samples.empty()) {
    return;
  }
  const double block_peak = block_peak_of(samples);
  if (block_peak > 0.0) {
    _smoothed_peak = PEAK_KEEP * _smoothed_peak + (1.0 - PEAK_KEEP) * block_peak;
  }
  const double level = HYSTERESIS_FRACTION * _smoothed_peak;

  std::int64_t position = _sample_position;
  double previous = _previous_sample;
  for (const Sample sample : samples) {
    const double current = as_unit_sample(sample);
    if (previous < 0.0 && current >= 0.0) {
      _last_upward_crossing = static_cast<double>(position - 1) + (-previous) / (current - previous);
    } else if (previous > 0.0 && current <= 0.0) {
      _last_downward_crossing = static_cast<double>(position - 1) + previous / (previous - current);
    }
    // A transition needs a full swing across the hysteresis band with a steep edge; a slow edge only flips
    // the armed side, so the next interval spans both edges.
    if (current > level && _armed_polarity != 1) {
      if (_armed_polarity == -1 && _last_upward_crossing &&
          static_cast<double>(position) - *_last_upward_crossing <= _max_edge_samples) {
        on_transition(*_last_upward_crossing, position);
      }
      _armed_polarity = 1;
    } else if (current < -level && _armed_polarity != -1) {
      if (_armed_polarity == 1 && _last_downward_crossing &&
          static_cast<double>(position) - *_last_downward_crossing <= _max_edge_samples) {
        on_transition(*_last_downward_crossing, position);
      }
      _armed_polarity = -1;
    }
    previous = current;
    ++position;
  }
  _previous_sample = previous;
  _sample_position = position;

  _samples_since_valid_frame += static_cast<std::int64_t>(samples.size());
  if (static_cast<double>(_samples_since_valid_frame) >= _resync_timeout_samples) {
    reset_bit_timing();
  }
}

template void LTCDecoder::process<std::int16_t>(std::span<const std::int16_t>);
template void LTCDecoder::process<float>(std::span<const float>);

void LTCDecoder::on_transition(double crossing_position, std::int64_t detected_at) {
  if (!_last_transition) {
    _last_transition = crossing_position;
    return;
  }
  const double interval = crossing_position - *_last_transition;
  _last_transition = crossing_position;
  if (interval <= 0.0) {
    return;
  }
  if (_half_bit_samples) {
    classify_interval(interval, detected_at);
    return;
  }
  _bootstrap_intervals[_bootstrap_count] = interval;
  _bootstrap_detected_at[_bootstrap_count] = detected_at;
  ++_bootstrap_count;
  if (_bootstrap_count == BOOTSTRAP_SAMPLE_COUNT) {
    finish_bootstrap();
  }
}

void LTCDecoder::finish_bootstrap() {
  std::copy(_bootstrap_intervals.begin(), _bootstrap_intervals.end(), _bootstrap_sorted.begin());
  std::sort(_bootstrap_sorted.begin(), _bootstrap_sorted.end());
  _half_bit_samples = bootstrap_half_bit_estimate(_bootstrap_sorted);
  _bootstrap_count = 0;
  // Each collected interval keeps the sample where it was detected, so a frame completed inside the
  // bootstrap is stamped with its own end, not with the end of the bootstrap up to a frame later.
  for (int i = 0; i < BOOTSTRAP_SAMPLE_COUNT; ++i) {
    classify_interval(_bootstrap_intervals[i], _bootstrap_detected_at[i]);
  }
}

void LTCDecoder::classify_interval(double interval_samples, std::int64_t detected_at) {
  if (interval_samples < ONE_BIT_THRESHOLD_HALF_BITS * *_half_bit_samples) {
    if (!_held_half) {
      _held_half = interval_samples;
      return;
    }
    update_half_bit((*_held_half + interval_samples) / 2.0);
    _held_half.reset();
    append_bit(1, detected_at);
    return;
  }
  _held_half.reset();
  update_half_bit(interval_samples / 2.0);
  append_bit(0, detected_at);
}

void LTCDecoder::update_half_bit(double half_bit_samples) {
  _half_bit_samples = HALF_BIT_KEEP * *_half_bit_samples + (1.0 - HALF_BIT_KEEP) * half_bit_samples;
}

void LTCDecoder::append_bit(std::uint8_t bit, std::int64_t end_position) {
  _bits[_bit_count] = bit;
  _bit_end_positions[_bit_count] = end_position;
  ++_bit_count;

  if (_bit_count >= FRAME_BIT_COUNT &&
      std::equal(SYNC_WORD_BITS.begin(), SYNC_WORD_BITS.end(), _bits.begin() + (_bit_count - 16))) {
    const LTCFrame frame = parse_ltc_frame(
        std::span<const std::uint8_t>(_bits.data() + (_bit_count - FRAME_BIT_COUNT), FRAME_BIT_COUNT), _frame_rate,
        end_position);
    _bit_count = 0;
    // A frame with out-of-range digits is a wrong bit behind a sync word: it proves no lock.
    if (!frame.valid) {
      return;
    }
    _samples_since_valid_frame = 0;
    if (on_frame) {
      on_frame(frame);
    }
    if (const std::optional<double> rate = _frame_rate_tracker.observe(frame.frames)) {
      _frame_rate = *rate;
    }
    return;
  }
  if (_bit_count > BIT_BUFFER_LIMIT) {
    const int drop = _bit_count - FRAME_BIT_COUNT;
    std::copy(_bits.begin() + drop, _bits.begin() + _bit_count, _bits.begin());
    std::copy(_bit_end_positions.begin() + drop, _bit_end_positions.begin() + _bit_count,
              _bit_end_positions.begin());
    _bit_count = FRAME_BIT_COUNT;
  }
}

void LTCDecoder::reset_bit_timing() {
  // The peak, previous sample, armed side, zero crossings and frame-rate tracker describe the audio stream,
  // not the bit timing, and stay.
  _last_transition.reset();
  _half_bit_samples.reset();
  _bootstrap_count = 0;
  _held_half.reset();
  _bit_count = 0;
  _samples_since_valid_frame = 0;
}

}  // namespace gigrail::ltc
