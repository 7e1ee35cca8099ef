/*
 * Stateless decisions on values the caller has already gathered: two judge playhead readings
 * against a target, one finds a cue point's rank, and one turns loosely typed JSON into a bar
 * count without ever failing on its type.
 */
#include "engine/transport_rules.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace gigrail::engine {

std::optional<bool> landing_is_proven(double target_beats, std::optional<double> final_beats) {
  if (!final_beats) return std::nullopt;
  // For a target of 16, a final reading of 16.2 proves the landing; 16.0 and 17.6 do not.
  const double advance = *final_beats - target_beats;
  return advance >= REPOSITION_PASSED_MIN_BEATS && advance <= REPOSITION_PASSED_MAX_BEATS;
}

bool playhead_frozen_on_target(double target_beats, std::optional<double> first_landing_beats,
                               const std::vector<double>& readings) {
  if (!first_landing_beats || readings.size() < 2) return false;
  if (std::fabs(*first_landing_beats - target_beats) > REPOSITION_FROZEN_TOLERANCE_BEATS) return false;
  for (double reading : readings)
    if (std::fabs(reading - target_beats) > REPOSITION_FROZEN_TOLERANCE_BEATS) return false;
  return true;
}

std::optional<int> chronological_index_of(const std::vector<show::Marker>& sorted_cue_points,
                                          std::string_view song_name) {
  for (std::size_t i = 0; i < sorted_cue_points.size(); ++i)
    if (sorted_cue_points[i].name == song_name) return static_cast<int>(i);
  return std::nullopt;
}

int preroll_measures_from(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    const auto whole = value.get<long long>();
    // Checked before narrowing, so a count too large for int gives 0 and not a wrapped number.
    if (whole > std::numeric_limits<int>::max() || whole < std::numeric_limits<int>::min()) return 0;
    return static_cast<int>(whole);
  }
  if (value.is_number_float()) {
    // -2.7 becomes -2. NaN and infinity pass through trunc unchanged and are refused below, since
    // converting them to int is undefined.
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(number);
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string::npos) return 0;
    const auto last = text.find_last_not_of(" \t\n\r");
    // Trimmed at both ends because strtol skips leading blanks only, and a trailing one would fail
    // the end check below.
    const std::string digits = text.substr(first, last - first + 1);
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise refuse
    // a good number.
    errno = 0;
    const long parsed = std::strtol(digits.c_str(), &end, 10);
    // The end must be the end of the text: "4" gives 4, while "4 bars" and "2.5" stop early and
    // give 0. The int limits matter where long is wider than int.
    if (errno != 0 || end != digits.c_str() + digits.size() || parsed > std::numeric_limits<int>::max() ||
        parsed < std::numeric_limits<int>::min())
      return 0;
    return static_cast<int>(parsed);
  }
  return 0;
}

}  // namespace gigrail::engine
