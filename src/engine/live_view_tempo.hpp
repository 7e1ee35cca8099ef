#pragma once
#include <optional>
#include <string>

namespace gigrail::engine {

// The tempo to count with: Live's live reading when playing and it was taken during the current song
// (a tempo change inside a song), else the surveyed tempo of the song when non-zero, else the live reading.
std::optional<double> live_view_tempo(std::optional<double> table_tempo, std::optional<double> live_tempo,
                                      const std::optional<std::string>& live_tempo_marker,
                                      const std::optional<std::string>& current_marker, bool is_playing);

}  // namespace gigrail::engine
