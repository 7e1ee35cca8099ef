#pragma once
// Scoring what a decoder, ours or libltc's, made of a libltc-encoded signal: against the frames sent, and
// ours against libltc's frame by frame.

#include <cstdint>
#include <vector>

#include "libltc_reference.hpp"
#include "ltc/ltc_frame.hpp"

namespace gigrail::ltc::test {

// What both decoders report of a frame, in one shape.
struct DecodedEnd {
  Timecode timecode;
  bool drop_frame = false;
  std::int64_t end_sample = 0;
};

std::vector<DecodedEnd> ends_of(const std::vector<LTCFrame>& frames);
std::vector<DecodedEnd> ends_of(const std::vector<LibltcFrame>& frames);

bool same_timecode(const Timecode& a, const Timecode& b);

struct Score {
  int correct = 0;
  int wrong = 0;         // decoded frames that are not a sent frame at its place
  int first_index = -1;  // first sent frame decoded correctly; -1 when none
  int missing = 0;       // sent frames after first_index not decoded correctly
};

// A decoded frame is correct when it carries the timecode and drop-frame flag of the sent frame whose end is
// nearest, its end sample lies within `tolerance` of that end + `offset` (the decoder's own convention of
// where a frame ends), and that sent frame was not counted already. Frames decoded at the place of a sent
// frame before `first_counted` (a pre-roll) are left out altogether.
Score score_against_sent(const std::vector<DecodedEnd>& decoded, const LibltcSignal& signal, std::int64_t offset,
                         std::int64_t tolerance, std::size_t first_counted = 0);

struct EndAgreement {
  int pairs = 0;                   // frames both decoded, paired by timecode
  std::int64_t offset = 0;         // ours minus libltc's end sample, the median over the first pairs
  std::int64_t max_deviation = 0;  // largest |difference - offset| over all pairs
};

// Timecodes must be unique within the signal (no wrap back onto itself).
EndAgreement compare_end_samples(const std::vector<DecodedEnd>& ours, const std::vector<DecodedEnd>& libltc);

}  // namespace gigrail::ltc::test
