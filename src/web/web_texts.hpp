#pragma once
// Texts the server itself shows or sends, in the six server languages (French when unknown).

#include <string>
#include <string_view>

namespace gigrail {

// One of "fr", "en", "es", "de", "pt", "ko"; anything else becomes "fr".
std::string normalize_language(std::string_view lang);
// "24h" or "12h"; anything else becomes "24h".
std::string normalize_time_format(std::string_view format);

// The participant name used when none was typed ("Invité", "Guest", ...).
std::string guest_label(std::string_view lang);

// PIN page texts: keys "title", "subtitle", "name_placeholder", "button", "err_blocked", "err_rate_limited",
// "err_wrong_pin". An unknown key gives an empty text.
std::string pin_page_text(std::string_view lang, std::string_view key);

}  // namespace gigrail
