#pragma once
// Learns the frame rate from the frame numbers themselves: the rate changes only after one complete second of
// consecutive numbers (0 to 23, 24 or 29) has been followed by 0, so a stray frame can never change it.

#include <optional>

namespace gigrail::ltc {

class LTCFrameRateTracker {
 public:
  // Feeds the number (0-29) of the next valid frame; answers the rate (24, 25 or 30 frames per second) when
  // that frame closes a complete second, std::nullopt otherwise.
  std::optional<double> observe(int frame_number);

 private:
  std::optional<int> _previous_number;  // absent before the first frame
  int _run_length = 0;                  // consecutive increments seen in the current run
  int _highest_in_run = 0;
};

}  // namespace gigrail::ltc
