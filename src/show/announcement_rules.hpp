#pragma once
// What the voice says before a section ends, and from which position.

#include <optional>
#include <string>
#include <string_view>

#include "show/show_types.hpp"

namespace gigrail::show {

enum class LoopAnnouncementState { looping, final_loop_fixed, final_loop_infinite };

// "looping", "final_loop_fixed" or "final_loop_infinite", as the announcer knows them.
std::string_view loop_announcement_state_name(LoopAnnouncementState state);

struct TtsAnnouncement {
  std::optional<LoopAnnouncementState> loop_state;  // null when no loop is active on the section
  std::optional<std::string> announced_name;        // null: nothing to name
};

// Under a loop on this section only the loop phrase is spoken (a destination name would sound like the
// section about to be replayed); otherwise the cue target, else the next section of the song.
TtsAnnouncement resolve_tts_announcement(const std::optional<ActiveLoop>& active_loop, std::string_view song_name,
                                         std::string_view section_name, double section_start_beats,
                                         const std::optional<std::string>& cue_target_name,
                                         const std::optional<std::string>& next_section_name);

// max(start, end - lead): `lead_beats` before the section's end, never before its start; null when the end
// is not known.
std::optional<double> tts_trigger_position_beats(double section_start_beats, std::optional<double> section_end_beats,
                                                 double lead_beats);

}  // namespace gigrail::show
