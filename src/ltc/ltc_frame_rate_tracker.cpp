/*
 * Follows successive frame numbers as a run of increments and derives the rate from the number at
 * which a full run wraps to 0.
 */
#include "ltc/ltc_frame_rate_tracker.hpp"

#include <algorithm>

namespace gigrail::ltc {

std::optional<double> LTCFrameRateTracker::observe(int frame_number) {
  std::optional<double> detected_rate;
  if (_previous_number && frame_number == *_previous_number + 1) {
    ++_run_length;
    _highest_in_run = std::max(_highest_in_run, frame_number);
  } else if (_previous_number && frame_number == 0 && *_previous_number == _highest_in_run &&
             (*_previous_number == 23 || *_previous_number == 24 || *_previous_number == 29) &&
             _run_length >= *_previous_number) {
    detected_rate = *_previous_number + 1.0;
    _run_length = 0;
    _highest_in_run = 0;
  } else {
    // A run may start anywhere: joining at 5 and reaching 24 makes 19 increments, under the 24
    // needed, so that wrap gives no rate.
    _run_length = 0;
    _highest_in_run = frame_number;
  }
  _previous_number = frame_number;
  return detected_rate;
}

}  // namespace gigrail::ltc
