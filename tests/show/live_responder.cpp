/*
 * Runs a small UDP server on its own thread, which decodes each OSC request, builds the replies
 * and sends them to the client's port on loopback. A handler registered for an address takes
 * precedence over the answer built from the stored set. The test thread changes the set and the
 * handlers while the server runs, so these and the request counts are guarded by one mutex; the
 * reply port and the stop flag are atomics.
 */
#include "live_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "live/osc_addresses.hpp"

namespace gigrail::show::testing {

namespace {

// Port and address are stored in network byte order. Port 0 asks the system to choose a free port
// when binding.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binds a UDP socket to 127.0.0.1:0; returns the socket and its port.
std::pair<int, std::uint16_t> bind_ephemeral() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // getsockname() overwrites the address with the one really bound, which is how the port chosen
  // for 0 becomes known. It runs only if bind() succeeded.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  return {fd, ntohs(address.sin_port)};
}

// Gives nullopt for a request with no arguments or whose first one is not an integer; the range is
// checked by the caller.
std::optional<int> track_index_of(const live::OscArguments& request) {
  if (request.empty()) return std::nullopt;
  auto index = live::osc_as_integer(request.front());
  if (!index) return std::nullopt;
  return static_cast<int>(*index);
}

}  // namespace

// Two cue points give four arguments: name, position, name, position.
live::OscArguments cue_point_reply(const std::vector<std::pair<std::string, float>>& cue_points) {
  live::OscArguments reply;
  for (const auto& [name, position] : cue_points) {
    reply.emplace_back(name);
    reply.emplace_back(position);
  }
  return reply;
}

// The socket is closed before returning so that the caller can bind the port itself.
std::uint16_t free_udp_port() {
  auto [fd, port] = bind_ephemeral();
  ::close(fd);
  return port;
}

// The socket must be bound before the thread starts, since serve() polls it at once.
LiveResponder::LiveResponder() {
  std::tie(_socket, _port) = bind_ephemeral();
  _thread = std::thread([this] { serve(); });
}

// The order matters: the flag ends the loop, join() waits for it, and only then is the descriptor
// closed. Closing earlier could leave the thread polling a closed or reused descriptor.
LiveResponder::~LiveResponder() {
  _stopping = true;
  _thread.join();
  ::close(_socket);
}

void LiveResponder::reply_to(std::uint16_t reply_port) { _reply_port = reply_port; }

void LiveResponder::set_set(FakeSet set) {
  std::lock_guard lock(_mutex);
  _set = std::move(set);
}

void LiveResponder::set_handler(const std::string& address, RequestHandler handler) {
  std::lock_guard lock(_mutex);
  _handlers[address] = std::move(handler);
}

// The handler returns no replies, so nothing is sent, but the requests are still counted.
void LiveResponder::silence(const std::string& address) {
  set_handler(address, [](const live::OscArguments&) { return std::vector<live::OscArguments>{}; });
}

int LiveResponder::request_count(const std::string& address) const {
  // Looks the address up with find(), as operator[] would insert an entry and cannot be used in a
  // const method.
  std::lock_guard lock(_mutex);
  auto found = _request_counts.find(address);
  return found == _request_counts.end() ? 0 : found->second;
}

void LiveResponder::serve() {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  std::array<std::uint8_t, 65536> buffer{};
  while (!_stopping) {
    pollfd waiting{_socket, POLLIN, 0};
    // The 20 ms timeout lets the loop look at the stop flag even when no request arrives, which
    // bounds the destructor's wait.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    ssize_t size = ::recv(_socket, buffer.data(), buffer.size(), 0);
    if (size <= 0) continue;
    auto message = live::decode_osc_message({buffer.data(), static_cast<std::size_t>(size)});
    // Requests that arrive before reply_to() are dropped here, ahead of answer(), so they do not
    // appear in request_count().
    if (!message || _reply_port == 0) continue;
    const sockaddr_in reply_address = loopback(_reply_port);
    // answer() returns its replies by value and releases the mutex, so sending happens without
    // holding it.
    for (const live::OscArguments& reply : answer(message->address, message->arguments)) {
      auto datagram = live::encode_osc_message(message->address, reply);
      ::sendto(_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&reply_address),
               sizeof reply_address);
    }
  }
}

std::vector<live::OscArguments> LiveResponder::answer(const std::string& address, const live::OscArguments& request) {
  std::lock_guard lock(_mutex);
  ++_request_counts[address];
  // The handler runs with the mutex held. It must not call set_set(), set_handler(), silence() or
  // request_count() on this responder, because the mutex is not recursive and the thread would
  // block on itself.
  if (auto handler = _handlers.find(address); handler != _handlers.end()) return handler->second(request);

  // Starts with one empty reply: a set without tracks still answers the names query with a message
  // that has no arguments, whereas returning {} sends nothing.
  std::vector<live::OscArguments> replies(1);
  live::OscArguments& reply = replies.front();
  if (address == live::CUE_POINTS_GET_ADDRESS) {
    reply = _set.cue_points;
    return replies;
  }
  if (address == live::CURRENT_SONG_TIME_GET_ADDRESS) {
    reply.emplace_back(_set.song_time_beats);
    return replies;
  }
  if (address == live::TRACK_NAMES_GET_ADDRESS) {
    for (const FakeTrack& track : _set.tracks) reply.emplace_back(track.name);
    return replies;
  }
  const bool clip_names = address == live::TRACK_ARRANGEMENT_CLIPS_NAME_GET_ADDRESS;
  const bool clip_lengths = address == live::TRACK_ARRANGEMENT_CLIPS_LENGTH_GET_ADDRESS;
  const bool clip_starts = address == live::TRACK_ARRANGEMENT_CLIPS_START_TIME_GET_ADDRESS;
  if (!clip_names && !clip_lengths && !clip_starts) return {};
  auto index = track_index_of(request);
  // A missing, negative or too large track index gets no reply, so the client sees silence and not
  // an error message.
  if (!index || *index < 0 || *index >= static_cast<int>(_set.tracks.size())) return {};
  // The track index comes first, then one value per clip: for track 1 with clips of 4 and 8 beats,
  // the length reply is 1, 4, 8.
  reply.emplace_back(static_cast<std::int32_t>(*index));
  for (const FakeClip& clip : _set.tracks[*index].clips) {
    if (clip_names) reply.emplace_back(clip.name);
    if (clip_lengths) reply.emplace_back(clip.length_beats);
    if (clip_starts) reply.emplace_back(clip.start_beats);
  }
  return replies;
}

}  // namespace gigrail::show::testing
