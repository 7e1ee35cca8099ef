#pragma once
// A stand-in for AbletonOSC in tests: answers chosen addresses over real UDP on loopback.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "live/osc_codec.hpp"

namespace gigrail::testing {

class OscResponder {
 public:
  // Listens on 127.0.0.1:listen_port and answers to the sender's address on reply_port.
  explicit OscResponder(std::uint16_t listen_port = 11000, std::uint16_t reply_port = 11001);
  ~OscResponder();
  OscResponder(const OscResponder&) = delete;
  OscResponder& operator=(const OscResponder&) = delete;

  // Every later message on `address` is answered on the same address with `reply`.
  void answer(const std::string& address, live::OscArguments reply);
  int received(const std::string& address) const;

 private:
  void serve();

  int _fd = -1;
  std::uint16_t _reply_port;
  std::atomic<bool> _stop{false};
  mutable std::mutex _mutex;
  std::map<std::string, live::OscArguments> _replies;
  std::map<std::string, int> _received;
  std::thread _thread;
};

}  // namespace gigrail::testing
