#pragma once
#include <string>

namespace gigrail {

// This machine's address on its main network, as the routing table chooses it for outside traffic
// (a datagram socket is "connected", nothing is sent); "127.0.0.1" when there is no route.
std::string local_ip_hint();

}  // namespace gigrail
