#pragma once
// A stand-in for AbletonOSC on loopback: answers the queries the show model makes from a small set
// description, on ports of the test's choosing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/osc_codec.hpp"

namespace gigrail::show::testing {

struct FakeClip {
  std::string name;
  float start_beats = 0.0f;
  float length_beats = 0.0f;
};

struct FakeTrack {
  std::string name;
  std::vector<FakeClip> clips;  // in Live's order (arrangement order is not guaranteed)
};

struct FakeSet {
  live::OscArguments cue_points;  // the flat reply: name, position, name, position, ...
  std::vector<FakeTrack> tracks;
  float song_time_beats = 0.0f;
};

// Flat cue-point reply from (name, position) pairs, positions as AbletonOSC sends them (32-bit floats).
live::OscArguments cue_point_reply(const std::vector<std::pair<std::string, float>>& cue_points);

// Replies to one request; empty for none. May answer several times (a reply for another track first).
using RequestHandler = std::function<std::vector<live::OscArguments>(const live::OscArguments& request)>;

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

class LiveResponder {
 public:
  // Listens on an ephemeral port of 127.0.0.1; answers nothing until reply_to().
  LiveResponder();
  ~LiveResponder();
  LiveResponder(const LiveResponder&) = delete;
  LiveResponder& operator=(const LiveResponder&) = delete;
  LiveResponder(LiveResponder&&) = delete;
  LiveResponder& operator=(LiveResponder&&) = delete;

  std::uint16_t port() const { return _port; }
  // Replies go to 127.0.0.1:reply_port (the client's listen port).
  void reply_to(std::uint16_t reply_port);

  void set_set(FakeSet set);
  // Replaces the answer to one address.
  void set_handler(const std::string& address, RequestHandler handler);
  // That address gets no reply at all.
  void silence(const std::string& address);
  // Requests received on that address so far.
  int request_count(const std::string& address) const;

 private:
  void serve();
  std::vector<live::OscArguments> answer(const std::string& address, const live::OscArguments& request);

  int _socket = -1;
  std::uint16_t _port = 0;
  std::atomic<std::uint16_t> _reply_port{0};
  mutable std::mutex _mutex;
  FakeSet _set;
  std::map<std::string, RequestHandler> _handlers;
  std::map<std::string, int> _request_counts;
  std::atomic<bool> _stopping{false};
  std::thread _thread;
};

}  // namespace gigrail::show::testing
