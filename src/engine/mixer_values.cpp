/*
 * Converts and checks values exchanged with the mixer: colours, names, levels and whole numbers,
 * plus the OSC addresses that set routings. Input that cannot be used gives nullopt, which callers
 * must handle before sending anything on.
 */
#include "engine/mixer_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "live/osc_addresses.hpp"

namespace gigrail::engine {

std::string track_colour_text(std::int64_t colour) {
  // Keeps the low 24 bits, so -1 becomes #ffffff and the text exactly fills the 8-byte buffer with
  // its terminator.
  const auto rgb = static_cast<std::uint64_t>(colour) & 0xFFFFFFu;
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%06llx", static_cast<unsigned long long>(rgb));
  return buffer;
}

std::string fallback_track_name(int track_index) { return "Piste " + std::to_string(track_index + 1); }

std::optional<double> clamped_volume(double volume) {
  // NaN fails both comparisons in std::clamp and would come out unchanged.
  if (std::isnan(volume)) return std::nullopt;
  return std::clamp(volume, 0.0, 1.0);
}

std::optional<double> clamped_level(const live::OscValue& value) {
  const auto number = live::osc_as_number(value);
  return number ? clamped_volume(*number) : std::nullopt;
}

std::optional<std::int64_t> whole_number(const live::OscValue& value) {
  // Refused first so that a true or false never passes as 1 or 0.
  if (std::holds_alternative<bool>(value)) return std::nullopt;
  const auto number = live::osc_as_number(value);
  // 3.0 passes and 3.5 does not; infinity equals its own truncation, hence the isfinite test.
  if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) return std::nullopt;
  return live::osc_as_integer(value);
}

// Both words must match exactly, case included.
std::optional<std::string_view> track_routing_set_address(std::string_view direction, std::string_view field) {
  if (direction == "input" && field == "type") return live::TRACK_INPUT_ROUTING_TYPE_SET_ADDRESS;
  if (direction == "input" && field == "channel") return live::TRACK_INPUT_ROUTING_CHANNEL_SET_ADDRESS;
  if (direction == "output" && field == "type") return live::TRACK_OUTPUT_ROUTING_TYPE_SET_ADDRESS;
  if (direction == "output" && field == "channel") return live::TRACK_OUTPUT_ROUTING_CHANNEL_SET_ADDRESS;
  return std::nullopt;
}

std::optional<std::string_view> master_routing_set_address(std::string_view field) {
  if (field == "type") return live::MASTER_OUTPUT_ROUTING_TYPE_SET_ADDRESS;
  if (field == "channel") return live::MASTER_OUTPUT_ROUTING_CHANNEL_SET_ADDRESS;
  return std::nullopt;
}

}  // namespace gigrail::engine
