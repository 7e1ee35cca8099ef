#pragma once
// Which count-in clip the playhead is in, and whether it must be heard.

#include <optional>

#include "show/show_types.hpp"

namespace gigrail::show {

// The first cue, in list order, with start <= t < end; null when none.
CountinCuePtr countin_cue_at(const CountinCueList& cues, double t);

// A plain count-in always sounds. An exit count-in sounds when no loop covers its start
// ([loop start, loop end)), or on the covering loop's final mechanical pass.
bool should_countin_cue_sound(const CountinCue& cue, const std::optional<ActiveLoop>& active_loop);

}  // namespace gigrail::show
