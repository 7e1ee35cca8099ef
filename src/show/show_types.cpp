/*
 * Turns a loop mode into its text; any value but infinite gives "fixed".
 */
#include "show/show_types.hpp"

namespace gigrail::show {

std::string_view loop_mode_name(LoopMode mode) {
  return mode == LoopMode::infinite ? "infinite" : "fixed";
}

}  // namespace gigrail::show
