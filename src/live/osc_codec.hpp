#pragma once
// OSC 1.0 messages (no bundles) as AbletonOSC speaks them, encoded and decoded through liblo.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gigrail::live {

// One OSC argument. Sent: int32 as 'i', float as 'f', text as 's', bool as 'T'/'F'.
// Received: also 'h' (int64), 'd' (double) and 'N' (nil, std::monostate).
using OscValue = std::variant<std::monostate, bool, std::int32_t, std::int64_t, float, double, std::string>;
using OscArguments = std::vector<OscValue>;

struct OscMessage {
  std::string address;
  OscArguments arguments;
};

// One datagram's worth of bytes; an empty vector when liblo refuses the message.
std::vector<std::uint8_t> encode_osc_message(std::string_view address, const OscArguments& arguments);

// std::nullopt for anything that is not a well-formed OSC message (bundles included).
std::optional<OscMessage> decode_osc_message(std::span<const std::uint8_t> datagram);

// Readers the callers use instead of visiting the variant themselves.
std::optional<double> osc_as_number(const OscValue& value);       // bool, integers and floats
std::optional<std::int64_t> osc_as_integer(const OscValue& value); // whole numbers; floats truncated toward zero
std::optional<std::string> osc_as_text(const OscValue& value);
bool osc_is_true(const OscValue& value);                             // any true value: true, non-zero, non-empty text

// Equality as the reply matching needs it: numbers compare by value (3 == 3.0f), text by content.
bool osc_values_equal(const OscValue& a, const OscValue& b);

}  // namespace gigrail::live
