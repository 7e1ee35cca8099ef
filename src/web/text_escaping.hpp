#pragma once
// Escaping for every value the server puts into a page or a log line: names and show fields are typed by users.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gigrail {

// For HTML text and double- or single-quoted attribute values.
std::string escape_html(std::string_view text);

// JSON to place inside a <script> element: "<", ">", "&" and the two JavaScript line separators are written as
// \u escapes, so no value can close the element or start a comment.
std::string json_for_script(const nlohmann::json& value);

// One log line: CR and LF (and other control characters) become blanks, so a value cannot forge a second line.
std::string single_line(std::string_view text);

}  // namespace gigrail
