/*
 * Answers OSC messages on a loopback UDP port from a table of canned replies. The constructor
 * binds the socket and starts a thread running serve(), which decodes a datagram, counts it by
 * address and sends back the reply registered for that address, if there is one. The test's own
 * thread calls answer() and received() meanwhile, so both maps are touched only under the mutex.
 */
#include "osc_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace gigrail::testing {

OscResponder::OscResponder(std::uint16_t listen_port, std::uint16_t reply_port) : _reply_port(reply_port) {
  _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listen_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("OscResponder: cannot bind its port");
  // Started last, so that serve() finds the socket already bound.
  _thread = std::thread([this] { serve(); });
}

OscResponder::~OscResponder() {
  // The poll in serve() waits at most 20 ms, so the join returns soon after the flag is set.
  // Closing the socket only after the join keeps the descriptor valid for the thread.
  _stop = true;
  _thread.join();
  ::close(_fd);
}

void OscResponder::answer(const std::string& address, live::OscArguments reply) {
  std::lock_guard lock(_mutex);
  _replies[address] = std::move(reply);
}

int OscResponder::received(const std::string& address) const {
  std::lock_guard lock(_mutex);
  auto it = _received.find(address);
  return it == _received.end() ? 0 : it->second;
}

void OscResponder::serve() {
  std::vector<std::uint8_t> buffer(65536);
  while (!_stop) {
    pollfd waiting{_fd, POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t size =
        ::recvfrom(_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (size <= 0) continue;
    auto message = live::decode_osc_message({buffer.data(), static_cast<std::size_t>(size)});
    if (!message) continue;
    std::vector<std::uint8_t> reply;
    {
      std::lock_guard lock(_mutex);
      // Counted before the lookup, so received() also covers addresses that have no reply.
      ++_received[message->address];
      auto it = _replies.find(message->address);
      if (it == _replies.end()) continue;
      reply = live::encode_osc_message(message->address, it->second);
    }
    sender.sin_port = htons(_reply_port);
    ::sendto(_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), sizeof sender);
  }
}

}  // namespace gigrail::testing
