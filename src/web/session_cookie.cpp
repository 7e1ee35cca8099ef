/*
 * Turns a browser session into a signed cookie value and back. encode writes the session as JSON,
 * hex-encodes it and appends an HMAC of that hex; decode checks the HMAC first and only then reads
 * the content. proves_pin is a separate step: a cookie that decodes may still hold no proof, or
 * the proof of another PIN.
 */
#include "web/session_cookie.hpp"

#include <random>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "web/access_pin.hpp"
#include "web/socketio/packets.hpp"

namespace gigrail {

namespace {

// Two lowercase digits per byte, high half first: 175 gives 10 and 15, so "af".
std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 15]);
  }
  return out;
}

// The reverse of to_hex: "af" gives 10 * 16 + 15 = 175. An odd length or any character to_hex does
// not write, uppercase included, is refused.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace

const std::string& process_cookie_secret() {
  // A function-local static is initialised once even when several threads arrive together.
  static const std::string secret = [] {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      std::random_device device;
      for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    return to_hex(bytes, sizeof bytes);
  }();
  return secret;
}

std::string SessionSigner::hmac_hex(std::string_view message) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), _secret.data(), static_cast<int>(_secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return to_hex(digest, length);
}

// The prefix keeps proofs apart from cookie signatures: a payload is pure hex, so it can never
// equal a text starting with "pin:".
std::string SessionSigner::proof_for_pin(std::string_view pin) const { return hmac_hex("pin:" + std::string(pin)); }

bool SessionSigner::proves_pin(const BrowserSession& session, std::string_view pin) const {
  return !session.pin_proof.empty() && texts_equal_constant_time(session.pin_proof, proof_for_pin(pin));
}

std::string SessionSigner::encode(const BrowserSession& session) const {
  const std::string json = socketio::dump_json({{"p", session.pin_proof}, {"n", session.display_name}});
  const std::string payload = to_hex(reinterpret_cast<const unsigned char*>(json.data()), json.size());
  // Hex contains no dot, so the first dot found by decode is the separator.
  return payload + "." + hmac_hex(payload);
}

std::optional<BrowserSession> SessionSigner::decode(std::string_view cookie_value) const {
  const std::size_t dot = cookie_value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = cookie_value.substr(0, dot);
  if (!texts_equal_constant_time(cookie_value.substr(dot + 1), hmac_hex(payload))) return std::nullopt;
  const auto json_text = from_hex(payload);
  if (!json_text) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which fails is_object below.
  const auto json = nlohmann::json::parse(*json_text, nullptr, false);
  // A missing key reads as null and so fails is_string too.
  if (!json.is_object() || !json.value("p", nlohmann::json()).is_string() ||
      !json.value("n", nlohmann::json()).is_string()) {
    return std::nullopt;
  }
  return BrowserSession{json["p"].get<std::string>(), json["n"].get<std::string>()};
}

std::string SessionSigner::set_cookie_header(const BrowserSession& session) const {
  // Without Max-Age or Expires, the browser keeps the cookie for its own session only.
  return std::string(SESSION_COOKIE_NAME) + "=" + encode(session) + "; Path=/; HttpOnly; SameSite=Lax";
}

}  // namespace gigrail
