/*
 * Finds the address the kernel would send from, and keeps the loopback text unless each socket
 * step succeeds.
 */
#include "app/local_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gigrail {

std::string local_ip_hint() {
  constexpr const char* FALLBACK = "127.0.0.1";
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return FALLBACK;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "198.51.100.1", &remote.sin_addr);  // any public address: only the route is looked up
  std::string address = FALLBACK;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // The order matters: connect() makes the kernel choose the local address, which getsockname()
  // then reads. The first failure ends the chain and leaves the fallback in place.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    address = text;
  ::close(fd);
  return address;
}

}  // namespace gigrail
