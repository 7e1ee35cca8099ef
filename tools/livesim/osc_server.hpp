#pragma once
// AbletonOSC's side of the wire: datagrams received on the command port at any time, applied together on
// the remote script's tick (a fixed period from a random phase, with optional jitter), replies sent to the
// sender's address on the reply port; beat pushes to the addresses that asked for them.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>

#include "live/osc_codec.hpp"
#include "simulator.hpp"
#include "timer_queue.hpp"

namespace livesim {

struct OscServerSettings {
  std::uint16_t command_port = 11000;
  std::uint16_t reply_port = 11001;
  double tick_period_ms = 100.0;
  double tick_jitter_ms = 0.0;  // each tick late by a uniform 0..jitter
  double beat_delay_ms = 0.0;   // a beat push leaves this long after the playhead crossed the beat...
  double beat_jitter_ms = 0.0;  // ...plus a uniform 0..jitter
  std::uint32_t seed = 1;
};

class OscServer {
 public:
  OscServer(Simulator& simulator, OscServerSettings settings);
  ~OscServer();
  OscServer(const OscServer&) = delete;
  OscServer& operator=(const OscServer&) = delete;
  OscServer(OscServer&&) = delete;
  OscServer& operator=(OscServer&&) = delete;

  // Binds 127.0.0.1:command_port and starts the receiver and the tick; false with last_error() otherwise.
  bool start();
  const std::string& last_error() const { return _last_error; }

  // The playhead thread hands over the beats it saw crossed. Any thread.
  void push_beats(const std::vector<BeatCrossing>& beats);
  std::size_t beat_listener_count();

 private:
  struct Received {
    gigrail::live::OscMessage message;
    boost::asio::ip::address sender;
    std::int64_t received_us;
  };
  void _receive_next();
  void _run_tick();
  void _apply(const Received& received, std::int64_t tick_us);
  void _send_later(std::int64_t due_us, const boost::asio::ip::address& to, gigrail::live::OscMessage message,
                   const char* event, nlohmann::json fields);
  double _uniform_ms(double max_ms);

  Simulator& _simulator;
  const OscServerSettings _settings;
  std::string _last_error;

  boost::asio::io_context _io;
  boost::asio::ip::udp::socket _receive_socket{_io};
  boost::asio::ip::udp::socket _send_socket{_io};  // used from the timer thread only
  std::array<std::uint8_t, 65536> _buffer{};
  boost::asio::ip::udp::endpoint _sender;
  std::thread _receive_thread;

  std::mutex _mutex;
  std::condition_variable _wake;
  std::vector<Received> _inbox;
  std::set<boost::asio::ip::address> _beat_listeners;
  std::mt19937 _random;
  bool _stopping = false;
  std::thread _tick_thread;

  TimerQueue _outgoing;  // declared last: its tasks use the members above, so it goes first
};

}  // namespace livesim
