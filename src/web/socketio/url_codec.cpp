/*
 * Turns raw request text into decoded values. parse_query cuts its text at '&' and '=' before it
 * passes the halves to percent_decode, so an encoded separator such as %26 stays part of the
 * value. parse_cookie_header cuts at ';' and trims blanks instead of decoding. Nothing is kept
 * between calls.
 */
#include "web/socketio/url_codec.hpp"

namespace gigrail::socketio {

namespace {

// -1 marks a character that is not a hex digit, which percent_decode turns into a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the '%': in "%4" i is 0 and 2 >= 2, so the text is refused
      // before text[i + 2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For "%2F", 2 * 16 + 15 gives 47, the code of '/'.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view text) {
  std::map<std::string, std::string> result;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    // A pair without '=' gets an empty value: "a" reads as a: "".
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (key && value) result.emplace(std::move(*key), std::move(*value));
  }
  return result;
}

std::map<std::string, std::string> parse_cookie_header(std::string_view header) {
  std::map<std::string, std::string> result;
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view pair = trim_blanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    // Skips pieces without '=' or without a name, such as the empty piece after a closing ';'.
    if (eq == std::string_view::npos || eq == 0) continue;
    result.emplace(std::string(trim_blanks(pair.substr(0, eq))), std::string(trim_blanks(pair.substr(eq + 1))));
  }
  return result;
}

// The views point into target, so its text must outlive them. The first '?' splits: "/a?b?c" gives
// "/a" and "b?c".
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace gigrail::socketio
