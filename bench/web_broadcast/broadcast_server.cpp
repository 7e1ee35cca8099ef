// Our Socket.IO server for the broadcast benchmark: every line "push" (or "burst", marked so that clients leave it
// out of the latency figures) on standard input broadcasts one event carrying its send time, and prints
// "PUSHCOST <wall ns> <cpu ns>": the time the emit call took on the calling thread, as elapsed time and as that
// thread's CPU time (the second leaves out the moments the thread was preempted).

#include <time.h>

#include <chrono>
#include <iostream>
#include <string>

#include "web/socketio/server.hpp"

namespace {

long long thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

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
    // The monotonic clock (CLOCK_MONOTONIC, node's process.hrtime) is one clock for every process and thread on
    // the machine, unlike wall-clock origins, which node estimates per thread to within a millisecond or so.
    const auto sent_at_us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    const auto cpu_started = thread_cpu_ns();
    const auto started = steady_clock::now();
    server.emit_all("tick", {{"sent_at_us", sent_at_us}, {"burst", line == "burst"}});
    const auto cost = duration_cast<nanoseconds>(steady_clock::now() - started).count();
    const auto cpu_cost = thread_cpu_ns() - cpu_started;
    std::cout << "PUSHCOST " << cost << " " << cpu_cost << std::endl;
  }
  server.stop();
  return 0;
}
