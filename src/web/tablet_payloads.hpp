#pragma once
// Readers for the fields of a tablet event's payload. A payload is a JSON map; an absent field, or any field of
// a payload that is not a map, reads as null. Each reader answers null when the value is not of its kind, and
// the event handler then ignores the whole event without an answer.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gigrail {

// The field's value, or null.
const nlohmann::json& payload_field(const nlohmann::json& payload, const char* name);
// A text of at least one character.
std::optional<std::string> non_empty_text_field(const nlohmann::json& payload, const char* name);
// Any text, the empty one included.
std::optional<std::string> text_field(const nlohmann::json& payload, const char* name);
// A JSON number (integer or real), finite.
std::optional<double> number_field(const nlohmann::json& payload, const char* name);
// A JSON whole number from 0 to INT_MAX; 2.0 written as a real is not one.
std::optional<int> index_field(const nlohmann::json& payload, const char* name);
// Truth as a page means it: false, null, 0, "" and empty arrays or maps are false, everything else true.
bool truthy(const nlohmann::json& value);

}  // namespace gigrail
