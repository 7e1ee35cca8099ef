// Our Socket.IO server for the broadcast benchmark: every line "push" (or "burst", marked so that clients leave it
// out of the latency figures) on standard input broadcasts one event carrying its send time, and prints
// "PUSHCOST <ns>", the time the emit call took on the calling thread.

#include <chrono>
#include <iostream>
#include <string>

#include "web/socketio/server.hpp"

int main() {
  gigrail::socketio::ServerOptions options;
  options.bind_address = "127.0.0.1";
  options.on_connect = [](const gigrail::socketio::ConnectRequest&) { return true; };
  gigrail::socketio::Server server(options);
  if (!server.start()) {
    std::cerr << server.last_error() << std::endl;
    return 1;
  }
  std::cout << "LISTENING " << server.bound_port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "push" && line != "burst") continue;
    using namespace std::chrono;
    const auto sent_at_us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const auto started = steady_clock::now();
    server.emit_all("tick", {{"sent_at_us", sent_at_us}, {"burst", line == "burst"}});
    const auto cost = duration_cast<nanoseconds>(steady_clock::now() - started).count();
    std::cout << "PUSHCOST " << cost << std::endl;
  }
  server.stop();
  return 0;
}
