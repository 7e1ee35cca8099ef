/*
 * Picks one tempo by early returns, keeping no state between calls.
 */
#include "engine/live_view_tempo.hpp"

namespace gigrail::engine {

std::optional<double> live_view_tempo(std::optional<double> table_tempo, std::optional<double> live_tempo,
                                      const std::optional<std::string>& live_tempo_marker,
                                      const std::optional<std::string>& current_marker, bool is_playing) {
  // Two absent markers would compare equal, hence the separate check on current_marker.
  if (is_playing && live_tempo && *live_tempo > 0.0 && current_marker && live_tempo_marker == current_marker)
    return live_tempo;
  if (table_tempo && *table_tempo != 0.0) return table_tempo;
  // May still be absent or zero, so callers must check.
  return live_tempo;
}

}  // namespace gigrail::engine
