/*
 * Brings the frames of either decoder into one shape and judges them in two ways. Scoring against
 * the sent signal matches each decoded frame to the sent frame whose end lies nearest, then checks
 * its content. Comparing the two decoders pairs frames by timecode instead, takes a typical
 * end-sample offset from the earliest pairs and measures how far the pairs stray from it. The
 * functions keep no state between calls.
 */
#include "libltc_comparison.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

namespace gigrail::ltc::test {

namespace {

// Taking the offset from the start only lets a later drift show up as deviation instead of
// shifting the offset.
constexpr std::size_t OFFSET_PAIRS = 10;

// The tuple serves both as map key and for equality; the drop-frame flag is not part of it.
auto key_of(const Timecode& timecode) {
  return std::make_tuple(timecode.hours, timecode.minutes, timecode.seconds, timecode.frames);
}

}  // namespace

std::vector<DecodedEnd> ends_of(const std::vector<LTCFrame>& frames) {
  std::vector<DecodedEnd> ends;
  for (const LTCFrame& frame : frames) {
    ends.push_back({{frame.hours, frame.minutes, frame.seconds, frame.frames}, frame.drop_frame, frame.sample_index});
  }
  return ends;
}

std::vector<DecodedEnd> ends_of(const std::vector<LibltcFrame>& frames) {
  std::vector<DecodedEnd> ends;
  for (const LibltcFrame& frame : frames) {
    ends.push_back({frame.timecode, frame.drop_frame, frame.end_sample});
  }
  return ends;
}

bool same_timecode(const Timecode& a, const Timecode& b) { return key_of(a) == key_of(b); }

// The signal needs at least one sent frame, with ends in ascending order for the binary search.
Score score_against_sent(const std::vector<DecodedEnd>& decoded, const LibltcSignal& signal, std::int64_t offset,
                         std::int64_t tolerance, std::size_t first_counted) {
  Score score;
  const std::vector<std::int64_t>& ends = signal.frame_end_samples;
  std::vector<bool> seen(ends.size(), false);
  for (const DecodedEnd& frame : decoded) {
    const std::int64_t at = frame.end_sample - offset;
    const auto after = std::lower_bound(ends.begin(), ends.end(), at);
    auto nearest = after;
    // With ends at 100 and 200, 140 goes to 100, and the tie at 150 goes to 200. Anything past the
    // last end goes to the last frame.
    if (after == ends.end() || (after != ends.begin() && at - *(after - 1) < *after - at)) {
      nearest = after - 1;
    }
    const auto j = static_cast<std::size_t>(nearest - ends.begin());
    if (j < first_counted) {
      continue;
    }
    // The `seen` test makes a second decode of the same sent frame count as wrong.
    const bool correct = std::llabs(at - ends[j]) <= tolerance && same_timecode(frame.timecode, signal.sent[j]) &&
                         frame.drop_frame == signal.drop_frame && !seen[j];
    if (!correct) {
      ++score.wrong;
      continue;
    }
    seen[j] = true;
    ++score.correct;
    if (score.first_index < 0 || static_cast<int>(j) < score.first_index) {
      score.first_index = static_cast<int>(j);
    }
  }
  // With nothing correct, `missing` stays 0, so read it together with `first_index`.
  if (score.first_index >= 0) {
    score.missing = static_cast<int>(std::count(seen.begin() + score.first_index, seen.end(), false));
  }
  return score;
}

EndAgreement compare_end_samples(const std::vector<DecodedEnd>& ours, const std::vector<DecodedEnd>& libltc) {
  std::map<std::tuple<int, int, int, int>, std::int64_t> libltc_ends;
  for (const DecodedEnd& frame : libltc) {
    libltc_ends.emplace(key_of(frame.timecode), frame.end_sample);
  }
  std::vector<std::int64_t> differences;
  for (const DecodedEnd& frame : ours) {
    const auto found = libltc_ends.find(key_of(frame.timecode));
    if (found != libltc_ends.end()) {
      differences.push_back(frame.end_sample - found->second);
    }
  }
  EndAgreement agreement;
  agreement.pairs = static_cast<int>(differences.size());
  if (differences.empty()) {
    // Offset and deviation are 0 here too, so only `pairs` tells this from perfect agreement.
    return agreement;
  }
  std::vector<std::int64_t> first(differences.begin(),
                                  differences.begin() + std::min(OFFSET_PAIRS, differences.size()));
  // With ten values this picks the sixth smallest; a few outliers barely move it.
  std::nth_element(first.begin(), first.begin() + first.size() / 2, first.end());
  agreement.offset = first[first.size() / 2];
  for (const std::int64_t difference : differences) {
    agreement.max_deviation = std::max(agreement.max_deviation, static_cast<std::int64_t>(std::llabs(difference - agreement.offset)));
  }
  return agreement;
}

}  // namespace gigrail::ltc::test
