#pragma once
// The host's keyed texts in its six languages ("{name}" marks a substitution); French is the fall-back.

#include <map>
#include <string>
#include <string_view>

namespace gigrail {

inline constexpr std::string_view FALLBACK_LANG = "fr";

bool is_supported_lang(std::string_view code);  // "fr", "en", "es", "de", "pt", "ko"

// The language detected from the system's locale: the first of "fr", "es", "de", "pt", "ko" its code starts
// with, else "en".
std::string system_default_lang();

// The text of `key` in `lang`, else in French, else the key itself.
std::string host_text(std::string_view lang, std::string_view key);

// Replaces each "{name}" of `text` by its value; unknown names stay as they are.
std::string format_text(std::string text, const std::map<std::string, std::string>& values);

}  // namespace gigrail
