#pragma once
// Feeding a decoder in blocks and matching what it decodes against what the generator sent.

#include <algorithm>
#include <span>
#include <vector>

#include "ltc/ltc_decoder.hpp"
#include "ltc_signal_generator.hpp"

namespace gigrail::ltc::test {

template <typename Sample>
std::vector<LTCFrame> decode_in_blocks(LTCDecoder& decoder, const std::vector<Sample>& samples,
                                       std::size_t block_size) {
  std::vector<LTCFrame> decoded;
  decoder.on_frame = [&decoded](const LTCFrame& frame) { decoded.push_back(frame); };
  for (std::size_t start = 0; start < samples.size(); start += block_size) {
    const std::size_t length = std::min(block_size, samples.size() - start);
    decoder.process(std::span<const Sample>(samples.data() + start, length));
  }
  decoder.on_frame = nullptr;
  return decoded;
}

// How the decoded frames line up with the sent ones. A decoded frame matches sent frame j when it was
// detected from 0 to MAX_DETECTION_DELAY_SAMPLES after j's closing edge and carries j's timecode and flags.
struct MatchReport {
  static constexpr double MAX_DETECTION_DELAY_SAMPLES = 2.0;
  int first_index = -1;  // first sent frame decoded; -1 when none
  int matched = 0;
  int wrong = 0;    // decoded frames matching no sent frame (wrong time stamp or content)
  int missing = 0;  // sent frames after first_index that were not decoded
};

inline MatchReport match_frames(const std::vector<LTCFrame>& decoded, const std::vector<Timecode>& sent,
                                const Signal& signal, bool drop_frame = false, double offset_samples = 0.0) {
  MatchReport report;
  std::vector<bool> seen(sent.size(), false);
  for (const LTCFrame& frame : decoded) {
    const double at = static_cast<double>(frame.sample_index) - offset_samples;
    const auto after = std::upper_bound(signal.frame_end_samples.begin(), signal.frame_end_samples.end(), at);
    if (after == signal.frame_end_samples.begin()) {
      ++report.wrong;
      continue;
    }
    const auto j = static_cast<std::size_t>(after - signal.frame_end_samples.begin() - 1);
    const Timecode& expected = sent[j];
    const bool same = at - signal.frame_end_samples[j] <= MatchReport::MAX_DETECTION_DELAY_SAMPLES &&
                      frame.valid && frame.hours == expected.hours && frame.minutes == expected.minutes &&
                      frame.seconds == expected.seconds && frame.frames == expected.frames &&
                      frame.drop_frame == drop_frame && !seen[j];
    if (!same) {
      ++report.wrong;
      continue;
    }
    seen[j] = true;
    ++report.matched;
    if (report.first_index < 0) {
      report.first_index = static_cast<int>(j);
    }
  }
  if (report.first_index >= 0) {
    report.missing =
        static_cast<int>(std::count(seen.begin() + report.first_index, seen.end(), false));
  }
  return report;
}

}  // namespace gigrail::ltc::test
