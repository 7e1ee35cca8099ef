/*
 * Plays a tablet's browser over blocking sockets, one connection per request. The constructor logs
 * in with the PIN, keeps the session cookie, opens a Socket.IO polling session and waits for the
 * server to accept it. Only then is _target set, which emit and poll need. Packets that arrive
 * during this handshake wait in _pending, and the first poll hands them out.
 */
#include "polling_tablet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace gigrail::testing {

namespace {

std::string http(const std::string& method, const std::string& target, const std::string& cookie,
                 const std::string& body = {}, const std::string& type = "text/plain;charset=UTF-8") {
  // HTTP/1.0 without keep-alive has the server close the connection after its answer, which is how
  // http_exchange knows the answer is complete.
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:8765\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  if (!body.empty()) request += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return http_exchange(request + "\r\n" + body);
}

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace

// Returns the raw answer with its headers, or an empty string when nothing accepts the connection,
// as after the server has stopped.
std::string http_exchange(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8765);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

PollingTablet::PollingTablet(const std::string& pin) {
  const std::string login = http("POST", "/pin", "", "name=Tab&pin=" + pin, "application/x-www-form-urlencoded");
  const auto cookie_at = login.find("gigrail_session=");
  if (cookie_at == std::string::npos) return;
  // Keeps only name=value. Without a semicolon the length is huge and substr stops at the end of
  // the text.
  _cookie = login.substr(cookie_at, login.find(';', cookie_at) - cookie_at);
  const std::string open_packet = body_of(http("GET", "/socket.io/?EIO=4&transport=polling", _cookie));
  if (open_packet.empty()) return;
  // The first character is the Engine.IO packet type, not JSON. Parsing without exceptions turns a
  // bad answer into a failed connection.
  const auto open = nlohmann::json::parse(open_packet.substr(1), nullptr, false);
  if (!open.is_object() || !open.contains("sid")) return;
  const std::string target = "/socket.io/?EIO=4&transport=polling&sid=" + open["sid"].get<std::string>();
  if (body_of(http("POST", target, _cookie, "40")) != "ok") return;
  // Like socket.io-client, send nothing before the server has acknowledged the CONNECT.
  for (int i = 0; i < 5 && _pending.find("40{") == std::string::npos; ++i) _pending += body_of(http("GET", target, _cookie));
  if (_pending.find("40{") != std::string::npos) _target = target;
}

void PollingTablet::emit(const std::string& event, const nlohmann::json& payload) {
  // 4 marks an Engine.IO message and 2 a Socket.IO event, whose body is an array of name and
  // payload.
  http("POST", _target, _cookie, "42" + nlohmann::json::array({event, payload}).dump());
}

std::string PollingTablet::poll() {
  if (!_pending.empty()) return std::exchange(_pending, std::string());
  return body_of(http("GET", _target, _cookie));
}

}  // namespace gigrail::testing
