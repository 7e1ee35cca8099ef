#pragma once
// Decoding of the URL and header pieces the HTTP side reads: query strings, form bodies, cookies.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gigrail::socketio {

// Percent-decodes `text`; '+' becomes a blank when `plus_is_space` (form bodies and queries).
// std::nullopt for a malformed escape ("%zz", a lone "%"), so callers never act on half-decoded input.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// "a=1&b=x%20y" -> {a: "1", b: "x y"}. Pairs that fail to decode are skipped; the first of repeated keys wins.
std::map<std::string, std::string> parse_query(std::string_view text);

// The Cookie header's "name=value; other=value" pairs (values as sent, not decoded).
std::map<std::string, std::string> parse_cookie_header(std::string_view header);

// Splits a request target into its path (still encoded) and its query text.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

}  // namespace gigrail::socketio
