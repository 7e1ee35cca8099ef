#pragma once
// A tablet of the program's web server at 127.0.0.1:8765 over Engine.IO long-polling, with plain HTTP/1.0
// requests: PIN page, handshake, CONNECT, then events sent and packets read as text.

#include <string>

#include <nlohmann/json.hpp>

namespace gigrail::testing {

class PollingTablet {
 public:
  // Logs in with `pin` and connects; connected() is false when any step failed.
  explicit PollingTablet(const std::string& pin);
  bool connected() const { return !_target.empty(); }
  void emit(const std::string& event, const nlohmann::json& payload);
  // The packets the server has queued since the last call (waits for at least one, up to the ping interval).
  std::string poll();

 private:
  std::string _cookie;
  std::string _target;
  std::string _pending;  // packets read while connecting
};

// One HTTP/1.0 exchange with 127.0.0.1:8765; the whole answer with headers, empty when nobody listens.
std::string http_exchange(const std::string& request);

}  // namespace gigrail::testing
