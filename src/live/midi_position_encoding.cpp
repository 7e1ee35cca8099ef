/*
 * Converts a position in beats to the digits and velocities that carry it as notes, refusing with
 * a reason what four digits cannot hold.
 */
#include "live/midi_position_encoding.hpp"

#include <charconv>
#include <cmath>

namespace gigrail::live {

std::string format_beats(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Adds ".0" only to plain whole numbers: "5" becomes "5.0", while "1e+20", "nan" and "inf" stay
  // as they are.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::optional<EncodedPosition> encode_position(double beats, std::string& error) {
  // Tested before rounding, so -0.001 is refused although it would round to zero. NaN passes this
  // comparison and is caught by the finite test below.
  if (beats < 0.0) {
    error = "position en beats négative (" + format_beats(beats) + ") -- jamais valide.";
    return std::nullopt;
  }
  const double max_beats = static_cast<double>(MAX_POSITION_UNITS) / POSITION_PRECISION;
  // std::nearbyint rounds in the default mode, to nearest with ties to even; NaN and infinities never fit.
  const double rounded = std::nearbyint(beats * POSITION_PRECISION);
  if (!std::isfinite(rounded) || rounded > static_cast<double>(MAX_POSITION_UNITS)) {
    error = "position en beats (" + format_beats(beats) + ") dépasse la capacité encodable (" +
            format_beats(max_beats) + " beats max).";
    return std::nullopt;
  }
  EncodedPosition encoded;
  encoded.units = static_cast<std::int64_t>(rounded);
  std::int64_t rest = encoded.units;
  // Example: 12.34 beats are 1234 units, giving digits 91, 9, 0, 0 and velocities 92, 10, 1, 1.
  for (int i = 0; i < POSITION_DIGIT_COUNT; ++i) {
    encoded.digits[i] = static_cast<std::uint8_t>(rest % POSITION_DIGIT_BASE);
    encoded.velocities[i] = static_cast<std::uint8_t>(encoded.digits[i] + 1);
    rest /= POSITION_DIGIT_BASE;
  }
  return encoded;
}

}  // namespace gigrail::live
