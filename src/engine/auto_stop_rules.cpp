/*
 * Looks at the active loop alone: no loop, a loop on another song or a released one all give
 * false.
 */
#include "engine/auto_stop_rules.hpp"

namespace gigrail::engine {

bool loop_holds_song(const std::optional<show::ActiveLoop>& active_loop, std::string_view song_name) {
  return active_loop && active_loop->song_name == song_name && !active_loop->release_requested;
}

}  // namespace gigrail::engine
