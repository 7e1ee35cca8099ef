#pragma once
// The mixer's value rules: how Live's raw replies become what the tablets show, and which address a routing
// change goes to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live/osc_codec.hpp"

namespace gigrail::engine {

// "#rrggbb" from the low 24 bits (red, green, blue) of Live's colour, whatever its sign or size.
std::string track_colour_text(std::int64_t colour);
// "Piste {n}" with n counted from 1.
std::string fallback_track_name(int track_index);
// A fader value clamped to Live's 0.0..1.0; null for NaN, which no fader position stands for.
std::optional<double> clamped_volume(double volume);
// An OSC value as a fader or meter level: a number clamped to 0.0..1.0, or null when it is not a number.
std::optional<double> clamped_level(const live::OscValue& value);
// A whole number (an integer, or a float without fraction); null otherwise.
std::optional<std::int64_t> whole_number(const live::OscValue& value);
// The write address of a track's routing field ("input"/"output", "type"/"channel"); null for any other pair.
std::optional<std::string_view> track_routing_set_address(std::string_view direction, std::string_view field);
// The write address of the master's output routing field ("type"/"channel"); null otherwise.
std::optional<std::string_view> master_routing_set_address(std::string_view field);

}  // namespace gigrail::engine
