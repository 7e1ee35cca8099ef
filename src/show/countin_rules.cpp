/*
 * Finds the count-in clip under the playhead and decides whether it is heard, muting exit
 * count-ins until the covering loop's last pass.
 */
#include "show/countin_rules.hpp"

#include "show/loop_rules.hpp"

namespace gigrail::show {

CountinCuePtr countin_cue_at(const CountinCueList& cues, double t) {
  for (const CountinCuePtr& cue : cues) {
    if (cue->start_beats <= t && t < cue->end_beats) return cue;
  }
  return nullptr;
}

bool should_countin_cue_sound(const CountinCue& cue, const std::optional<ActiveLoop>& active_loop) {
  if (!cue.is_exit) return true;
  // For a loop [32, 48), a cue starting at 32 is covered and one starting at 48 is not.
  const bool covered =
      active_loop && active_loop->start_beats <= cue.start_beats && cue.start_beats < active_loop->end_beats;
  if (!covered) return true;
  return is_loop_on_final_pass(*active_loop);
}

}  // namespace gigrail::show
