#pragma once
// Which loop covers a section and which pass of it is playing. Every caller uses these, so the last pass
// means the same thing to the count-in gate, the loop wrap and the announcements.

#include <optional>
#include <string_view>

#include "show/show_types.hpp"

namespace gigrail::show {

// Sections are told apart by song, name and start together, starts compared within this distance.
inline constexpr double SECTION_START_MATCH_BEATS = 0.1;

// A loop is active on this very section: same song, same section name, start within 0.1 beat.
bool is_loop_active_on_section(const std::optional<ActiveLoop>& active_loop, std::string_view song_name,
                               std::string_view section_name, double section_start_beats);

// The pass after which Live really stops looping: a released infinite loop, or a fixed loop with no pass
// left (remaining known and at most 0).
bool is_loop_on_final_pass(const ActiveLoop& active_loop);

// The pass the operator sees as the last: a released infinite loop, or a fixed loop with exactly 1 left.
// A fixed loop can only be switched off at the wrap after that pass, so Live plays one hidden pass more.
bool is_loop_on_final_intentional_pass(const ActiveLoop& active_loop);

}  // namespace gigrail::show
