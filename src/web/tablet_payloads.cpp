/*
 * Reads typed values out of client JSON without throwing on a wrong type. The field readers look
 * the value up through payload_field, check its type and then its range or content; truthy instead
 * accepts a value of any type.
 */
#include "web/tablet_payloads.hpp"

#include <climits>
#include <cmath>

namespace gigrail {

using nlohmann::json;

// The reference points into payload or to the shared static null, so payload must outlive it.
const json& payload_field(const json& payload, const char* name) {
  static const json absent;
  if (!payload.is_object()) return absent;
  const auto it = payload.find(name);
  return it == payload.end() ? absent : *it;
}

std::optional<std::string> non_empty_text_field(const json& payload, const char* name) {
  auto text = text_field(payload, name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> text_field(const json& payload, const char* name) {
  const json& value = payload_field(payload, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<double> number_field(const json& payload, const char* name) {
  const json& value = payload_field(payload, name);
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::optional<int> index_field(const json& payload, const char* name) {
  const json& value = payload_field(payload, name);
  // The JSON parser stores 5 as unsigned, while an int set from C++ code is stored as signed, so
  // both branches can meet a valid index. 2147483648 is refused, since it does not fit an int.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(INT_MAX) ? std::optional<int>(static_cast<int>(number)) : std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number >= 0 && number <= INT_MAX ? std::optional<int>(static_cast<int>(number)) : std::nullopt;
  }
  return std::nullopt;
}

// The texts "0" and "false" are true, since only the empty text counts as false.
bool truthy(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace gigrail
