#pragma once
// The AbletonOSC side of a test, over real UDP on loopback with plain sockets (nothing shared with the
// client under test): the test reads each request and decides what to answer and when.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "live/osc_codec.hpp"

namespace gigrail::live::test {

class LivePeer {
 public:
  explicit LivePeer(std::uint16_t listen_port = 11000, std::uint16_t reply_port = 11001) {
    _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = loopback(listen_port);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error("LivePeer: cannot bind its port");
    _reply_to = loopback(reply_port);
  }
  ~LivePeer() { ::close(_fd); }
  LivePeer(const LivePeer&) = delete;
  LivePeer& operator=(const LivePeer&) = delete;

  // The next request the client sent, or null after timeout_s.
  std::optional<OscMessage> next_request(double timeout_s = 2.0) {
    pollfd waiting{_fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout_s * 1000)) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(65536);
    const ssize_t size = ::recv(_fd, buffer.data(), buffer.size(), 0);
    if (size <= 0) return std::nullopt;
    return decode_osc_message(std::span(buffer.data(), static_cast<std::size_t>(size)));
  }

  void reply(std::string_view address, const OscArguments& arguments) {
    send_raw(encode_osc_message(address, arguments));
  }

  void send_raw(std::span<const std::uint8_t> bytes) {
    ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&_reply_to), sizeof _reply_to);
  }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

 private:
  int _fd = -1;
  sockaddr_in _reply_to{};
};

// True when a plain socket can bind the port at this moment (it is released at once).
inline bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = LivePeer::loopback(port);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

}  // namespace gigrail::live::test
