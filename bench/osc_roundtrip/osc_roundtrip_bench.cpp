// What the OSC client adds to a round trip: AbletonOSCClient::query against a loopback responder that
// answers at once, interleaved with a bare UDP request/response loop that sends the same bytes to the same
// responder. Prints median and p99 of both in microseconds, their ratio and the client's added median.
//
// Usage: osc_roundtrip_bench [iterations]   (default 20000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "live/osc_addresses.hpp"
#include "live/osc_client.hpp"

namespace {

using gigrail::live::AbletonOSCClient;
using Clock = std::chrono::steady_clock;

// A responder thread echoes datagrams while the main thread times the client's query and the bare
// loop in turn, one request at a time. Both paths share the responder's socket and thread, so the
// difference between their medians is what the client itself costs. The setup order matters: the
// bare socket and the client's reply port must be known before the responder starts, and the
// responder's port before either path can send. Failed round trips are counted as lost and their
// times are left out of the figures.
constexpr double TARGET_ADDED_MEDIAN_US = 50.0;
constexpr int WARMUP_ROUND_TRIPS = 200;
constexpr double QUERY_TIMEOUT_S = 1.0;

// Takes the port in host byte order and converts it here. Port 0 asks bind to choose a free one.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback UDP socket on a port the system picks.
struct BoundSocket {
  int fd = -1;
  std::uint16_t port = 0;
  BoundSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = loopback(0);
    socklen_t length = sizeof local;
    // The bind to port 0 picks the port, and only getsockname reveals which one it was, so the
    // calls must run in this order.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      throw std::runtime_error("cannot bind a loopback UDP socket");
    port = ntohs(local.sin_port);
  }
  ~BoundSocket() { ::close(fd); }
  // Copying is disabled because two owners would close the same descriptor twice.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
};

// The port number is read before the temporary socket is destroyed, and closing that socket
// releases the port for the client to bind.
std::uint16_t free_port() { return BoundSocket().port; }

// Stands in for AbletonOSC: echoes every request at once. Like AbletonOSC it answers to a fixed reply port
// (the client's), except requests from the bare loop's socket, which it answers where they came from.
class EchoResponder {
 public:
  EchoResponder(std::uint16_t client_reply_port, std::uint16_t bare_port)
      : _client_reply(loopback(client_reply_port)), _bare_port(bare_port), _thread([this] { serve(); }) {}
  ~EchoResponder() {
    // The flag must be set before the join, or serve would never leave its loop. The thread sees
    // it after its current poll, which waits at most 50 ms when no traffic arrives.
    _stop = true;
    _thread.join();
  }
  std::uint16_t port() const { return _socket.port; }

 private:
  void serve() {
    // Larger than the biggest possible UDP payload, so no request is cut short.
    std::vector<std::uint8_t> buffer(65536);
    while (!_stop) {
      pollfd waiting{_socket.fd, POLLIN, 0};
      // A timeout and an error both lead back to the check of the stop flag, which is why poll has
      // a limit instead of blocking for good.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      sockaddr_in sender{};
      socklen_t length = sizeof sender;
      const ssize_t size =
          ::recvfrom(_socket.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
      if (size <= 0) continue;
      // Only the sender's port is compared, which is enough on loopback. If the bare loop is bound
      // to 40001, a request from 40001 goes back there, and one from another port goes to the
      // client's reply port.
      const sockaddr_in& destination = ntohs(sender.sin_port) == _bare_port ? sender : _client_reply;
      ::sendto(_socket.fd, buffer.data(), static_cast<std::size_t>(size), 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    }
  }

  BoundSocket _socket;
  sockaddr_in _client_reply;
  std::uint16_t _bare_port;
  std::atomic<bool> _stop{false};
  // Must stay the last member: members are initialised in declaration order, and the thread starts
  // using the socket, the addresses and the stop flag as soon as it is constructed.
  std::thread _thread;
};

// The reference: send the request bytes, block for the reply, nothing else.
class BareLoop {
 public:
  std::uint16_t port() const { return _socket.port; }
  // Must be called before the first round trip; until then the destination is all zeros.
  void aim_at(std::uint16_t responder_port) { _responder = loopback(responder_port); }
  bool round_trip(const std::vector<std::uint8_t>& request) {
    ::sendto(_socket.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&_responder),
             sizeof _responder);
    pollfd waiting{_socket.fd, POLLIN, 0};
    // Uses the same limit as the OSC query, converted to 1000 ms, so both paths give up on a reply
    // equally late.
    if (::poll(&waiting, 1, static_cast<int>(QUERY_TIMEOUT_S * 1000)) <= 0) return false;
    return ::recv(_socket.fd, _buffer.data(), _buffer.size(), 0) > 0;
  }

 private:
  BoundSocket _socket;
  sockaddr_in _responder{};
  std::vector<std::uint8_t> _buffer = std::vector<std::uint8_t>(65536);
};

struct Summary {
  double median_us = 0.0;
  double p99_us = 0.0;
};

Summary summarise(std::vector<double> samples_us) {
  if (samples_us.empty()) return {};
  std::sort(samples_us.begin(), samples_us.end());
  // Rounds the rank down without interpolating: for 20000 samples the median is index 9999 (from
  // 9999.5) and p99 is index 19799 (from 19799.01).
  const auto at = [&](double q) { return samples_us[static_cast<std::size_t>(q * (samples_us.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

template <typename F>
double time_us(F&& f, bool& ok) {
  const auto start = Clock::now();
  ok = f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number, zero and negative values all become one iteration.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  try {
    BareLoop bare;
    const std::uint16_t client_port = free_port();
    // Declared after the bare loop because it needs that socket's port to tell the two kinds of
    // request apart. It is also destroyed first, so its thread has ended before the bare socket
    // closes.
    EchoResponder responder(client_port, bare.port());
    bare.aim_at(responder.port());
    AbletonOSCClient client("127.0.0.1", responder.port(), "127.0.0.1", client_port);
    if (!client.start_listening()) {
      std::fprintf(stderr, "cannot listen: %s\n", client.last_error().c_str());
      return 1;
    }
    const auto address = gigrail::live::TEMPO_GET_ADDRESS;
    // Encoded once, outside the timed section, so the reference pays only for sending and
    // receiving.
    const auto request = gigrail::live::encode_osc_message(address, {});
    const auto osc_round_trip = [&] { return client.query(address, {}, QUERY_TIMEOUT_S).has_value(); };
    const auto bare_round_trip = [&] { return bare.round_trip(request); };

    // These round trips are neither timed nor checked; they keep first-use costs out of the
    // samples.
    for (int i = 0; i < WARMUP_ROUND_TRIPS; ++i) {
      osc_round_trip();
      bare_round_trip();
    }
    std::vector<double> osc_us, bare_us;
    osc_us.reserve(iterations);
    bare_us.reserve(iterations);
    int lost = 0;
    for (int i = 0; i < iterations; ++i) {
      // Alternate which goes first, so neither always runs on a freshly woken path.
      bool ok = false;
      for (int turn = 0; turn < 2; ++turn) {
        // On even iterations turn 0 is the OSC query; on odd ones the bare loop goes first. Each
        // path still runs exactly once per iteration.
        if ((turn == 0) == (i % 2 == 0)) {
          const double us = time_us(osc_round_trip, ok);
          if (ok) {
            osc_us.push_back(us);
          } else {
            ++lost;
          }
        } else {
          const double us = time_us(bare_round_trip, ok);
          if (ok) {
            bare_us.push_back(us);
          } else {
            ++lost;
          }
        }
      }
    }
    const Summary osc = summarise(osc_us);
    const Summary reference = summarise(bare_us);
    // This is a difference of two medians, not a median of paired differences.
    const double added_us = osc.median_us - reference.median_us;
    std::printf("iterations %d, lost %d\n", iterations, lost);
    std::printf("bare UDP   median %8.1f us   p99 %8.1f us\n", reference.median_us, reference.p99_us);
    std::printf("OSC query  median %8.1f us   p99 %8.1f us\n", osc.median_us, osc.p99_us);
    std::printf("ratio (OSC / bare) median %.2f   p99 %.2f\n", osc.median_us / reference.median_us,
                osc.p99_us / reference.p99_us);
    std::printf("added by the client at the median %.1f us (target < %.0f us): %s\n", added_us,
                TARGET_ADDED_MEDIAN_US, added_us < TARGET_ADDED_MEDIAN_US ? "met" : "missed");
    // Only lost round trips make the run fail; a missed target is printed but leaves the exit
    // status at 0.
    return lost == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
