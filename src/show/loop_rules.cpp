/*
 * Matches the active loop to a section and tells which of its passes is the last, without keeping
 * any state.
 */
#include "show/loop_rules.hpp"

#include <cmath>

namespace gigrail::show {

bool is_loop_active_on_section(const std::optional<ActiveLoop>& active_loop, std::string_view song_name,
                               std::string_view section_name, double section_start_beats) {
  // A whole-song loop has no section name, and an empty optional equals no name, so it matches no
  // section. Starts of 32.0 and 32.05 match, 32.0 and 32.2 do not.
  return active_loop && active_loop->song_name == song_name && active_loop->section_name == section_name &&
         std::abs(active_loop->start_beats - section_start_beats) <= SECTION_START_MATCH_BEATS;
}

bool is_loop_on_final_pass(const ActiveLoop& active_loop) {
  if (active_loop.mode == LoopMode::infinite) return active_loop.release_requested;
  return active_loop.remaining.has_value() && *active_loop.remaining <= 0;
}

bool is_loop_on_final_intentional_pass(const ActiveLoop& active_loop) {
  if (active_loop.mode == LoopMode::infinite) return active_loop.release_requested;
  return active_loop.remaining == 1;
}

}  // namespace gigrail::show
