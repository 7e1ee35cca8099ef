#pragma once
// The tests' hand on the simulator: JSON requests in UDP datagrams on 127.0.0.1:<control port>, each answered
// with one JSON datagram to its sender (README.md lists the commands). Acts as the user at Live's own controls.

#include <array>
#include <cstdint>
#include <string>
#include <thread>

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "midi_script.hpp"
#include "osc_server.hpp"
#include "simulator.hpp"

namespace livesim {

class ControlChannel {
 public:
  // `midi` may be null when the MIDI side could not start.
  ControlChannel(Simulator& simulator, OscServer& osc, const MidiScript* midi, std::uint16_t port);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;
  ControlChannel(ControlChannel&&) = delete;
  ControlChannel& operator=(ControlChannel&&) = delete;

  bool start();  // false with last_error() when the port cannot be bound
  const std::string& last_error() const { return _last_error; }

  nlohmann::json handle(const nlohmann::json& request);  // any thread

 private:
  void _receive_next();
  nlohmann::json _state_json();

  Simulator& _simulator;
  OscServer& _osc;
  const MidiScript* _midi;
  const std::uint16_t _port;
  std::string _last_error;

  boost::asio::io_context _io;
  boost::asio::ip::udp::socket _socket{_io};
  std::array<char, 65536> _buffer{};
  boost::asio::ip::udp::endpoint _sender;
  std::thread _thread;
};

}  // namespace livesim
