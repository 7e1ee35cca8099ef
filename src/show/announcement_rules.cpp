/*
 * Decides what a spoken announcement should say about the current section and at which beat it
 * should start. An active loop on the section takes precedence over any upcoming section name.
 */
#include "show/announcement_rules.hpp"

#include <algorithm>

#include "show/loop_rules.hpp"

namespace gigrail::show {

std::string_view loop_announcement_state_name(LoopAnnouncementState state) {
  switch (state) {
    case LoopAnnouncementState::looping:
      return "looping";
    case LoopAnnouncementState::final_loop_fixed:
      return "final_loop_fixed";
    case LoopAnnouncementState::final_loop_infinite:
      return "final_loop_infinite";
  }
  // Reached only by a value outside the enumerators.
  return "looping";
}

TtsAnnouncement resolve_tts_announcement(const std::optional<ActiveLoop>& active_loop, std::string_view song_name,
                                         std::string_view section_name, double section_start_beats,
                                         const std::optional<std::string>& cue_target_name,
                                         const std::optional<std::string>& next_section_name) {
  if (is_loop_active_on_section(active_loop, song_name, section_name, section_start_beats)) {
    // Before the final intentional pass no section name is given; on that pass the loop mode picks
    // the state.
    if (!is_loop_on_final_intentional_pass(*active_loop)) return {LoopAnnouncementState::looping, std::nullopt};
    return {active_loop->mode == LoopMode::infinite ? LoopAnnouncementState::final_loop_infinite
                                                    : LoopAnnouncementState::final_loop_fixed,
            std::nullopt};
  }
  // A cued target wins over the section that follows; with neither, both fields are empty.
  return {std::nullopt, cue_target_name ? cue_target_name : next_section_name};
}

std::optional<double> tts_trigger_position_beats(double section_start_beats, std::optional<double> section_end_beats,
                                                 double lead_beats) {
  if (!section_end_beats) return std::nullopt;
  // For a section from 32 to 48, a lead of 8 triggers at 40, while a lead of 20 would give 28 and
  // is held at 32.
  return std::max(section_start_beats, *section_end_beats - lead_beats);
}

}  // namespace gigrail::show
