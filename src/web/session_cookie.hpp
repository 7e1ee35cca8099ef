#pragma once
// The signed browser session shared by the pages and the Socket.IO handshake.
//
// The cookie never carries the PIN: it carries an HMAC of it under the signing secret, so a stolen or inspected
// cookie does not reveal the PIN, and a new PIN (next launch) invalidates every cookie. The secret lives as long as
// the process, like the PIN, so pages left open across an engine restart reconnect without a new PIN entry.

#include <optional>
#include <string>
#include <string_view>

namespace gigrail {

constexpr std::string_view SESSION_COOKIE_NAME = "gigrail_session";

// 32 random bytes as 64 hexadecimal characters, drawn once per process. Any thread.
const std::string& process_cookie_secret();

struct BrowserSession {
  std::string pin_proof;     // proof_for_pin of the PIN this browser entered, empty when not authenticated
  std::string display_name;  // as typed on the PIN page, or the guest label
};

class SessionSigner {
 public:
  explicit SessionSigner(std::string secret) : _secret(std::move(secret)) {}

  std::string proof_for_pin(std::string_view pin) const;
  // True exactly when the session proves `pin` (constant-time comparison; an empty proof never does).
  bool proves_pin(const BrowserSession& session, std::string_view pin) const;

  // The cookie value: hex of the session JSON, ".", hex of its HMAC-SHA256.
  std::string encode(const BrowserSession& session) const;
  // std::nullopt for a missing, malformed or forged value.
  std::optional<BrowserSession> decode(std::string_view cookie_value) const;
  // A complete Set-Cookie header value (HttpOnly, SameSite=Lax, whole site).
  std::string set_cookie_header(const BrowserSession& session) const;

 private:
  std::string hmac_hex(std::string_view message) const;
  std::string _secret;
};

}  // namespace gigrail
