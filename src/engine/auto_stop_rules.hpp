#pragma once
#include <optional>
#include <string_view>

#include "show/show_types.hpp"

namespace gigrail::engine {

// A loop on this song still meant to repeat (not released): the automatic stop must not cut it.
bool loop_holds_song(const std::optional<show::ActiveLoop>& active_loop, std::string_view song_name);

}  // namespace gigrail::engine
