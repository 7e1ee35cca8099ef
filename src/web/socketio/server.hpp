#pragma once
// A Socket.IO v5 server over Engine.IO v4 (long-polling and WebSocket, with the polling-to-WebSocket upgrade) on
// namespace "/", carried by an HTTP server that hands every other request to the owner.
//
// Threads: a few network threads, each owning its connections: the first owns the listening socket, every HTTP
// request and the long-polling sessions; WebSocket-only sessions are dealt out over all of them, so the socket
// writes of one broadcast run in parallel. Owner callbacks run on a small pool of handler threads, serialised per
// connection, so a callback that blocks (a play request waiting through its pre-roll) never holds up the network
// or the other connections. Emit methods may be called from any thread and never wait for the network: each
// connection has a bounded queue with one write in flight.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gigrail::socketio {

// Short enough that a powered-off tablet or peer is noticed within about 8 s (interval + time-out), long enough
// for a phone on busy stage Wi-Fi to answer a ping.
constexpr long DEFAULT_PING_INTERVAL_MS = 3000;
constexpr long DEFAULT_PING_TIMEOUT_MS = 5000;

struct HttpRequest {
  std::string method;      // "GET", "POST", ...
  std::string path;        // still percent-encoded
  std::map<std::string, std::string> query;  // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remote_ip;  // empty when the peer address could not be read

  std::string header(const std::string& lower_case_name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the owner sees of a Socket.IO connection attempt.
struct ConnectRequest {
  std::string socket_id;
  std::string remote_ip;
  std::map<std::string, std::string> headers;  // of the request that opened the Engine.IO session
  nlohmann::json auth;                         // the CONNECT handshake data, null when none
};

// Half the cores, 1 to 4: a broadcast to 200 tablets spends most of its time in the kernel's socket writes.
std::size_t default_network_threads();

struct ServerOptions {
  std::string bind_address = "0.0.0.0";
  unsigned short port = 0;  // 0: any free port (tests)
  std::string thread_name = "SocketIO";
  std::size_t network_threads = default_network_threads();
  std::size_t handler_threads = 8;

  std::chrono::milliseconds ping_interval{DEFAULT_PING_INTERVAL_MS};
  std::chrono::milliseconds ping_timeout{DEFAULT_PING_TIMEOUT_MS};
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 256 * 1024;   // HTTP bodies, long-polling POSTs and WebSocket messages alike
  std::size_t max_queued_packets = 512;      // per connection; a client further behind is dropped
  std::size_t max_queued_bytes = 4 * 1024 * 1024;

  // Refuse Engine.IO requests whose Origin header names another host than the Host header (browsers only send
  // Origin; other clients are unaffected). The peer link accepts any origin.
  bool same_origin_only = true;

  // True: the events of one connection run one after the other, in arrival order. False: each event runs as soon
  // as a handler thread is free, so a handler may wait for a later event of the same connection (the peer link's
  // pairing handler waits for the acknowledgement sent after it); connect and disconnect stay in order.
  bool ordered_events = true;

  // All callbacks run on handler threads; connect and disconnect of one connection in order.
  std::function<bool(const ConnectRequest&)> on_connect;  // false: the client gets CONNECT_ERROR
  std::function<void(const std::string& socket_id)> on_connected;  // after the CONNECT answer is queued
  std::function<void(const std::string& socket_id, const std::string& event, const nlohmann::json& args)> on_event;
  std::function<void(const std::string& socket_id, const std::string& reason)> on_disconnect;
  std::function<HttpResponse(const HttpRequest&)> on_http;  // every request outside /socket.io/
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;
  Server& operator=(Server&&) = delete;

  // Binds and starts serving. False with last_error() (the OS text) when the address cannot be bound.
  // A second call while serving does nothing and answers true. Any thread.
  bool start();
  // Closes the port and every connection (each connected socket gets on_disconnect "server shutting down"),
  // then joins the network and handler threads. Idempotent. Never from a handler thread.
  void stop();
  std::string last_error() const;
  unsigned short bound_port() const;

  // Any thread; no effect when not serving or when the socket is gone. The payload is taken by value (move it
  // in) and encoded on a network thread, so the caller pays for neither a copy nor the encoding. The emits of
  // one calling thread reach each client in call order, broadcasts and single-socket emits alike.
  void emit(const std::string& socket_id, std::string_view event, nlohmann::json data);
  void emit_all(std::string_view event, nlohmann::json data);
  // For high-rate values: a packet with the same key still waiting in a connection's queue is replaced, so a
  // slow client only ever gets the latest value.
  void emit_all_latest(std::string_view event, nlohmann::json data, const std::string& key);
  // Sends the Socket.IO DISCONNECT ("io server disconnect" on the client) after what is already queued, then
  // closes the connection.
  void disconnect(const std::string& socket_id);

  struct Impl;

 private:
  std::shared_ptr<Impl> _impl;
};

}  // namespace gigrail::socketio
