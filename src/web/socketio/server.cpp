// The only translation unit of the Socket.IO module that includes Beast (it is slow to compile).

#include "web/socketio/server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/rand.h>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#include "core/thread_name.hpp"
#include "web/socketio/packets.hpp"
#include "web/socketio/url_codec.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace gigrail::socketio {

// Half the reported hardware threads, kept within 1 to 4: 6 gives 3 and 32 gives 4. An unknown
// count is reported as 0 and still gives 1.
std::size_t default_network_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

// Expects the name already in lower case, because on_read() stores the keys that way and the
// lookup is exact. A missing header and an empty one both come back as an empty string.
std::string HttpRequest::header(const std::string& lower_case_name) const {
  const auto found = headers.find(lower_case_name);
  return found == headers.end() ? std::string{} : found->second;
}

namespace {

constexpr auto HTTP_IDLE_TIMEOUT = std::chrono::seconds(30);
constexpr auto HTTP_WRITE_TIMEOUT = std::chrono::seconds(10);
constexpr auto WS_CLOSE_GRACE = std::chrono::seconds(1);
constexpr std::string_view ENGINE_PATH = "/socket.io/";
// Must stay a multiple of 3: random_id() reads three bytes per round, and another size would make
// its last round read past the array.
constexpr std::size_t SESSION_ID_BYTES = 15;

// Makes the ids of both sessions and sockets. Three bytes form a 24-bit value that is cut into
// four 6-bit indexes, so 15 bytes give 20 characters with no padding. Bytes 0, 0, 1 make the value
// 1, whose indexes 0, 0, 0, 1 spell "AAAB".
std::string random_id() {
  unsigned char bytes[SESSION_ID_BYTES];
  // RAND_bytes reports success with 1; any other result falls back to std::random_device, so the
  // array is filled either way.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) id.push_back(ALPHABET[(value >> shift) & 63]);
  }
  return id;
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "http://host:port/..." -> "host:port", lower case.
std::string origin_authority(std::string_view origin) {
  // Text without a scheme is kept as it is, so an Origin of "null" yields "null" and is then
  // compared with the Host header like any other value.
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end != std::string_view::npos) origin.remove_prefix(scheme_end + 3);
  return lower_case(origin.substr(0, origin.find('/')));
}

// Windows lets a second program bind a port held with SO_REUSEADDR, so the port is held exclusively there.
// Elsewhere SO_REUSEADDR only lets a restarted server bind over connections still in TIME_WAIT; a second
// listener on the same port is refused either way.
void set_listening_options(tcp::acceptor& acceptor, boost::system::error_code& ec) {
#ifdef _WIN32
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true), ec);
#else
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
}

// Linux often wakes a network thread on the emitting caller's core and lets it preempt the caller there, so the
// caller (the engine, the emit worker) would wait through the whole fan-out. A batch thread does not preempt on
// waking: it takes an idle core, or the caller's once the caller blocks or its time slice ends.
void let_callers_finish_first() {
#ifdef __linux__
  // SCHED_BATCH requires priority 0, which the empty initializer gives. The result is ignored: if
  // the call fails, the thread keeps its normal policy and just loses this scheduling advantage.
  const sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}

// An encoded packet, immutable once built: a broadcast is encoded once and every connection's queue holds the
// same one, so fanning out copies a pointer and allocates nothing per client.
struct Packet {
  std::string text;
  std::string key;  // non-empty: only the latest packet with this key needs to reach the client
};
using PacketPtr = std::shared_ptr<const Packet>;

PacketPtr make_packet(std::string text, std::string key = {}) {
  return std::make_shared<const Packet>(Packet{std::move(text), std::move(key)});
}

// Something the server closes at shutdown.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void force_close() = 0;
};

class HttpSession;
class WsSession;
class EngineSession;

using Request = http::request<http::string_body>;

}  // namespace

// One network thread and the connections it owns. Shard 0 also owns the listening socket, every HTTP connection
// and the long-polling sessions (whose requests may come on any HTTP connection); WebSocket-only sessions are
// dealt out over all shards, so a broadcast's socket writes run on several threads at once.
struct Shard {
  // Declared first so it is destroyed last: every socket and timer of this shard belongs to it.
  asio::io_context io;
  // Keeps io.run() from returning while the shard has nothing to do. stop() resets it, and the
  // thread then ends once its remaining operations are done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // This shard's thread only.
  std::vector<std::weak_ptr<Closable>> connections;
  // Holds every open session of this shard from create_session() until EngineSession::close(), and
  // is what keeps an idle session reachable by its sid.
  std::unordered_map<std::string, std::shared_ptr<EngineSession>> sessions_by_sid;
  // Holds just the sessions with an admitted socket, from finish_connect() to end_socket(). A
  // session can be in sessions_by_sid without being here, and then gets no broadcasts.
  std::unordered_map<std::string, std::shared_ptr<EngineSession>> sessions_by_socket;
  std::vector<std::shared_ptr<EngineSession>> fanout;  // reused by every broadcast, so it allocates only to grow
  // Connected sockets, read by the home thread so that a broadcast never wakes a shard with nobody to write to.
  std::atomic<std::size_t> socket_count{0};

  void track(const std::shared_ptr<Closable>& connection);
  void shutdown_connections();
  void broadcast(const PacketPtr& packet);
};

struct Server::Impl {
  explicit Impl(ServerOptions opts) : options(std::move(opts)), shards(make_shards(options.network_threads)) {}

  // Makes at least one shard even for a count of 0, since home() takes the first one
  // unconditionally.
  static std::vector<std::unique_ptr<Shard>> make_shards(std::size_t count) {
    std::vector<std::unique_ptr<Shard>> made;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) made.push_back(std::make_unique<Shard>());
    return made;
  }

  bool start();
  void stop();
  void do_accept();

  void on_engine_request(const std::shared_ptr<HttpSession>& http, const Request& request,
                         const std::map<std::string, std::string>& query);
  void on_ws_upgrade(const std::shared_ptr<HttpSession>& http, Request request,
                     const std::map<std::string, std::string>& query);
  std::optional<std::pair<int, std::string>> refusal(const Request& request,
                                                     const std::map<std::string, std::string>& query,
                                                     std::string_view transport) const;
  std::shared_ptr<EngineSession> create_session(Shard& shard, const std::string& remote_ip, const Request& request);

  // Drops fn when the server is not serving, so callers must not count on it having run. What fn
  // captured is then simply destroyed, which closes a socket it owned.
  template <typename Fn>
  void post_to(Shard& shard, Fn&& fn) {
    if (serving) asio::post(shard.io, std::forward<Fn>(fn));
  }
  void broadcast(std::string event, nlohmann::json data, std::string key);
  // Runs fn(session) on the thread that owns the socket, after everything posted before (home thread first).
  template <typename Fn>
  void to_socket(const std::string& socket_id, Fn&& fn);
  Shard& home() { return *shards.front(); }
  Shard* shard_of(const std::string& socket_id) {
    std::lock_guard lock(socket_shards_mutex);
    const auto found = socket_shards.find(socket_id);
    return found == socket_shards.end() ? nullptr : found->second;
  }
  // Deals shards out in turn: with three shards the indexes run 0, 1, 2, 0. The counter has no
  // lock because on_ws_upgrade() calls this on the home thread.
  Shard& next_websocket_shard() { return *shards[next_shard++ % shards.size()]; }

  ServerOptions options;
  // Declared first so they are destroyed last.
  std::vector<std::unique_ptr<Shard>> shards;
  asio::io_context handlers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> handler_work;
  std::vector<std::thread> handler_threads;
  // Set by start() and cleared on the home thread by stop(). It is atomic because emitting
  // callers, handler threads and network threads read it without state_mutex.
  std::atomic<bool> serving{false};

  // Which shard owns each connected socket, for emit() and disconnect() from any thread.
  std::mutex socket_shards_mutex;
  // Written by the shard threads when sockets come and go, and read by the home thread in
  // to_socket(), hence the mutex. An entry says where to look, not that the socket will still
  // exist when the shard gets there.
  std::unordered_map<std::string, Shard*> socket_shards;

  mutable std::mutex state_mutex;  // guards the four fields below
  bool started = false;
  bool stopped = false;
  std::string last_error;
  unsigned short port = 0;

  // Home shard's thread only.
  tcp::acceptor acceptor{home().io};
  std::size_t next_shard = 0;
};

namespace {

// Runs an owner callback on a handler thread; an exception never crosses into the server.
template <typename Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (...) {
  }
}

class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  // Reads the peer address while the socket is fresh and keeps it as text, as it is still needed
  // after the stream has moved on. If the peer is already gone, the address stays empty.
  HttpSession(Server::Impl& server, tcp::socket&& socket) : _server(server), _stream(std::move(socket)) {
    boost::system::error_code ec;
    const auto remote = _stream.socket().remote_endpoint(ec);
    if (!ec) _remote_ip = remote.address().to_string();
  }

  void run() { do_read(); }
  const std::string& remote_ip() const { return _remote_ip; }
  // Hands the connection over to a WebSocket session; this object then owns nothing.
  beast::tcp_stream release_stream() {
    _released = true;
    return std::move(_stream);
  }
  void force_close() override {
    if (!_released) _stream.close();
  }

  // Sends one reply and, through on_write(), either starts the next read or closes. No read is
  // pending between a request and its reply, so a connection handles one request at a time, and a
  // held poll keeps it waiting until it is answered.
  void send(HttpResponse reply) {
    // Beast works from the message by reference during the asynchronous write, so the completion
    // handler shares ownership of it until the write ends.
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(static_cast<unsigned>(reply.status));
    response->version(11);
    for (auto& [name, value] : reply.headers) response->insert(name, value);
    response->body() = std::move(reply.body);
    response->keep_alive(_keep_alive);
    // Sets the length fields from the body, so it has to follow the body assignment.
    response->prepare_payload();
    _stream.expires_after(HTTP_WRITE_TIMEOUT);
    http::async_write(_stream, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
      self->on_write(ec, response->need_eof());
    });
  }

  void send_engine_error(int status, int code, std::string_view message) {
    send({status,
          {{"Content-Type", "application/json"}},
          nlohmann::json{{"code", code}, {"message", std::string(message)}}.dump()});
  }

  void send_text(std::string body) {
    send({200, {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-store"}}, std::move(body)});
  }

 private:
  void do_read() {
    // A Beast parser handles a single message, so each request gets a new one, and the limits must
    // be set again before reading. The buffer is kept because it may already hold the start of the
    // next request.
    _parser.emplace();
    _parser->header_limit(static_cast<std::uint32_t>(_server.options.max_header_bytes));
    _parser->body_limit(_server.options.max_body_bytes);
    _stream.expires_after(HTTP_IDLE_TIMEOUT);
    http::async_read(_stream, _buffer, *_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
      // The rest of an oversized request is still unread, so the connection cannot carry another
      // one. Turning keep-alive off makes need_eof() true, and on_write() closes after the 431 or
      // 413 has gone out.
      _keep_alive = false;
      send({ec == http::error::header_limit ? 431 : 413, {{"Content-Type", "text/plain"}}, "Too large"});
      return;
    }
    if (ec) return force_close();
    _keep_alive = _parser->get().keep_alive();
    const auto [path, query_text] = split_target(_parser->get().target());
    // Accepts the path with or without its final slash, so both "/socket.io/" and "/socket.io"
    // reach the engine.
    const bool engine = path == ENGINE_PATH || path == ENGINE_PATH.substr(0, ENGINE_PATH.size() - 1);
    if (engine) {
      const auto query = parse_query(query_text);
      // The upgrade takes the request out of the parser because the WebSocket accept needs it
      // after this call. A polling request is read in place and stays with this session.
      if (websocket::is_upgrade(_parser->get())) return _server.on_ws_upgrade(shared_from_this(), _parser->release(), query);
      return _server.on_engine_request(shared_from_this(), _parser->get(), query);
    }
    auto request = std::make_shared<HttpRequest>();
    request->method = std::string(_parser->get().method_string());
    request->path = std::string(path);
    request->query = parse_query(query_text);
    for (const auto& field : _parser->get()) {
      // Lower-case keys are what HttpRequest::header() relies on. When a header is repeated, the
      // last value replaces the earlier ones.
      request->headers[lower_case(field.name_string())] = std::string(field.value());
    }
    request->body = std::move(_parser->get().body());
    request->remote_ip = _remote_ip;
    if (!_server.options.on_http) return send({404, {{"Content-Type", "text/plain"}}, "Not found"});
    // The owner's callback may be slow, so it runs on a handler thread. The reply is posted back
    // to the home thread, where the stream must be used; if the server stops in between, post_to()
    // drops it.
    asio::post(_server.handlers, [self = shared_from_this(), request]() mutable {
      // This reply goes out unchanged when the callback throws, so the client gets a 500 instead
      // of waiting for an answer.
      HttpResponse reply{500, {{"Content-Type", "text/plain"}}, "Internal error"};
      guarded([&] { reply = self->_server.options.on_http(*request); });
      // Taken as a separate reference because the next statement moves self into the lambda, after
      // which self can no longer be used to reach the server.
      auto& server = self->_server;
      server.post_to(server.home(), [self = std::move(self), reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
    });
  }

  void on_write(beast::error_code ec, bool close) {
    if (ec || close) return force_close();
    do_read();
  }

  Server::Impl& _server;
  beast::tcp_stream _stream;
  beast::flat_buffer _buffer;
  std::optional<http::request_parser<http::string_body>> _parser;
  std::string _remote_ip;
  bool _keep_alive = true;
  bool _released = false;
};

class WsSession : public Closable, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl& server, Shard& shard, beast::tcp_stream&& stream, Request request, std::string remote_ip)
      : _server(server), _shard(shard), _ws(std::move(stream)), _request(std::move(request)),
        _remote_ip(std::move(remote_ip)), _grace_timer(shard.io) {}

  // `engine` set: a probe of an existing polling session; null: a WebSocket-only session opens on accept.
  void run(std::shared_ptr<EngineSession> engine);
  // Closing the socket makes pending operations finish with an error. Their handlers hold the
  // references that keep this object alive, so it goes away once they have run.
  void force_close() override {
    _grace_timer.cancel();
    beast::get_lowest_layer(_ws).close();
  }
  bool writing() const { return _writing; }
  void write(PacketPtr packet);
  // Sends a WebSocket close frame once the write in flight is done; forced after a short grace.
  void close_gracefully();
  // Called by the closing session. It breaks the cycle in which the session and its WebSocket hold
  // each other, and makes later messages on this connection be dropped.
  void detach() { _engine.reset(); }

 private:
  void do_read();
  void on_read(beast::error_code ec);
  void on_write(beast::error_code ec);
  void start_close();

  Server::Impl& _server;
  Shard& _shard;
  websocket::stream<beast::tcp_stream> _ws;
  // Kept as a member because async_accept() reads it while the handshake runs, and
  // create_session() then copies its headers.
  Request _request;
  std::string _remote_ip;
  beast::flat_buffer _buffer;
  std::shared_ptr<EngineSession> _engine;
  // While true, incoming messages belong to the upgrade exchange and are not passed to the
  // session.
  bool _probe = false;
  bool _writing = false;
  bool _close_requested = false;
  // Owns the bytes being written. The session has already removed the packet from its queue, so
  // without this reference the buffer could vanish during the write.
  PacketPtr _in_flight;
  asio::steady_timer _grace_timer;
};

// One Engine.IO session and the Socket.IO socket on it. Its shard's thread only.
class EngineSession : public std::enable_shared_from_this<EngineSession> {
 public:
  EngineSession(Server::Impl& server, Shard& shard, std::string sid, std::string remote_ip,
                std::map<std::string, std::string> headers)
      : _server(server), _shard(shard), _sid(std::move(sid)), _remote_ip(std::move(remote_ip)),
        _headers(std::move(headers)), _ping_timer(shard.io), _handler_strand(asio::make_strand(server.handlers)) {}

  const std::string& sid() const { return _sid; }
  bool closed() const { return _closed; }
  bool upgraded() const { return _ws != nullptr; }
  bool probing() const { return _probe != nullptr; }

  void start_pings() { arm_ping_timer(_server.options.ping_interval); }

  // Queues a packet and tries to send it. A keyed packet replaces a waiting one with the same key
  // and takes its place in line. It can close the session when the queue is full, so callers must
  // expect a closed session afterwards.
  void enqueue(PacketPtr packet) {
    if (_closed) return;
    if (!packet->key.empty()) {
      for (auto& queued : _queue) {
        if (queued->key == packet->key) {
          // Subtracts before adding, so the unsigned total cannot wrap: with 1000 bytes queued,
          // replacing 100 bytes by 300 gives 900, then 1200.
          _queued_bytes = _queued_bytes - queued->text.size() + packet->text.size();
          queued = std::move(packet);
          return flush();
        }
      }
    }
    // A client this far behind would only fall further behind; dropping it keeps the server's memory bounded.
    if (_queue.size() >= _server.options.max_queued_packets ||
        _queued_bytes + packet->text.size() > _server.options.max_queued_bytes) {
      return close("transport error");
    }
    _queued_bytes += packet->text.size();
    _queue.push_back(std::move(packet));
    flush();
  }

  void enqueue_text(std::string text) { enqueue(make_packet(std::move(text))); }

  // Moves queued packets to whichever transport is active. A WebSocket gets one packet per call,
  // and its on_write() calls back here for the next; a held poll gets everything at once. With
  // neither ready, the packets wait.
  void flush() {
    if (_closed) return;
    if (_ws) {
      if (!_ws->writing() && !_queue.empty()) {
        auto packet = std::move(_queue.front());
        _queue.pop_front();
        _queued_bytes -= packet->text.size();
        _ws->write(std::move(packet));
      } else if (!_ws->writing() && _close_after_flush) {
        _ws->close_gracefully();
        close("server namespace disconnect");
      }
      return;
    }
    if (_held_get && !_queue.empty()) {
      std::string body;
      for (const auto& packet : _queue) {
        // The separator goes between packets and not before the first, so packets "2" and "6"
        // become "2", separator, "6".
        if (!body.empty()) body.push_back(RECORD_SEPARATOR);
        body += packet->text;
      }
      _queue.clear();
      _queued_bytes = 0;
      // Clears _held_get before replying, since an HTTP request can be answered once and a later
      // flush() must wait for the next poll.
      auto held = std::move(_held_get);
      held->send_text(std::move(body));
      if (_close_after_flush) close("server namespace disconnect");
    }
  }

  // A long-polling GET: answered at once when packets wait, else held until some arrive (a ping at the latest).
  void hold_get(const std::shared_ptr<HttpSession>& http) {
    // A client may have one poll open. A second gets an error and ends the session, and close()
    // also answers the first one.
    if (_held_get) {
      http->send_engine_error(400, 3, "Bad request");
      return close("transport error");
    }
    _held_get = http;
    flush();
  }

  void attach_websocket(const std::shared_ptr<WsSession>& ws) {
    _ws = ws;
    flush();
  }

  void attach_probe(const std::shared_ptr<WsSession>& ws) { _probe = ws; }
  // The pointer comparison keeps a failing connection from clearing a probe that is not its own.
  void probe_lost(const WsSession* ws) {
    if (_probe.get() == ws) _probe.reset();
  }

  // The probe answered "3probe"; a noop releases the client's pending GET so it can pause polling.
  void probe_confirmed() { enqueue_text(std::string(1, EIO_NOOP)); }

  void complete_upgrade(const std::shared_ptr<WsSession>& ws) {
    if (_probe != ws) return;
    _probe.reset();
    // After the switch flush() writes to the WebSocket alone, so a poll left waiting here would
    // get no packets. It is released first, and attaching then sends whatever queued up during the
    // upgrade.
    if (_held_get) std::exchange(_held_get, nullptr)->send_text(std::string(1, EIO_NOOP));
    attach_websocket(ws);
  }

  // Closes the session if ws is its current transport. A probe that fails therefore leaves the
  // polling session running.
  void transport_lost(const WsSession* ws, const std::string& reason) {
    if (_ws.get() == ws) close(reason);
  }

  // Handles one Engine.IO packet from either transport: the first character is the type and the
  // rest its content. Unlisted types are ignored, and so are packets that follow a close in the
  // same payload.
  void receive(std::string_view packet) {
    if (_closed || packet.empty()) return;
    switch (packet.front()) {
      case EIO_PONG:
        // Clearing the flag and rearming with the interval starts a new ping cycle; the pending
        // timeout is replaced.
        _awaiting_pong = false;
        arm_ping_timer(_server.options.ping_interval);
        break;
      case EIO_MESSAGE:
        receive_sio(packet.substr(1));
        break;
      case EIO_CLOSE:
        close("transport close");
        break;
      default:
        break;
    }
  }

  // Tells the client with "41" (an Engine.IO message holding a Socket.IO disconnect), reports the
  // end to the owner, then marks the session to close. If queueing "41" closed the session, the
  // remaining steps have no effect.
  void disconnect_socket() {
    if (_socket_id.empty() || _closed) return;
    enqueue_text("41");
    end_socket("server namespace disconnect");
    _close_after_flush = true;
    flush();
  }

  // Ends the session once; later calls return at the first check. _closed is set before anything
  // else so that calls made during the teardown cannot queue, flush or close again.
  void close(const std::string& reason) {
    if (_closed) return;
    _closed = true;
    // Cancelling cannot recall a timer handler that is already queued, so the generation changes
    // too and such a handler finds itself outdated.
    ++_ping_generation;
    _ping_timer.cancel();
    _shard.sessions_by_sid.erase(_sid);
    end_socket(reason);
    _queue.clear();
    _queued_bytes = 0;
    // Answers the waiting poll with a close packet, so the client learns of the end at once
    // instead of waiting on an open request.
    if (_held_get) std::exchange(_held_get, nullptr)->send_text(std::string(1, EIO_CLOSE));
    if (_probe) std::exchange(_probe, nullptr)->force_close();
    if (auto ws = std::exchange(_ws, nullptr)) {
      ws->detach();
      // With this reason flush() has already started a WebSocket close handshake, which closing
      // the socket now would cut short. In every other case the connection is dropped directly.
      if (reason != "server namespace disconnect") ws->force_close();
    }
  }

 private:
  // One timer serves two phases. It first waits the interval and sends a ping, then waits the
  // timeout for the pong. With 25 s and 20 s, a client that stays silent is closed 45 s after the
  // cycle began. Each call makes earlier waits outdated through the generation.
  void arm_ping_timer(std::chrono::milliseconds delay) {
    const auto generation = ++_ping_generation;
    _ping_timer.expires_after(delay);
    _ping_timer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->_ping_generation || self->_closed) return;
      if (self->_awaiting_pong) return self->close("ping timeout");
      self->_awaiting_pong = true;
      // Armed before the ping is queued, because enqueue_text() may close the session. close()
      // then cancels this timer; arming afterwards would start one on a closed session.
      self->arm_ping_timer(self->_server.options.ping_timeout);
      self->enqueue_text(std::string(1, EIO_PING));
    });
  }

  void receive_sio(std::string_view text) {
    const auto packet = parse_sio_packet(text);
    if (!packet) return;
    // The default namespace is the one served. A connect to "/chat" is answered with "44/chat,"
    // and an error object, while other packets for it are dropped silently.
    if (packet->nsp != "/") {
      if (packet->type == SioType::CONNECT) {
        enqueue_text("44" + packet->nsp + "," + nlohmann::json{{"message", "Invalid namespace"}}.dump());
      }
      return;
    }
    switch (packet->type) {
      case SioType::CONNECT:
        // A CONNECT without usable data gives the owner a null value, not nlohmann's discarded
        // marker.
        begin_connect(packet->data.is_discarded() ? nlohmann::json() : packet->data);
        break;
      case SioType::DISCONNECT:
        end_socket("client namespace disconnect");
        break;
      case SioType::EVENT:
        receive_event(packet->data);
        break;
      default:
        break;
    }
  }

  // Asks the owner on a handler thread whether to admit the socket, then continues in
  // finish_connect() on the shard thread. A second CONNECT is ignored while one is pending or a
  // socket exists, so a session has one socket at a time.
  void begin_connect(nlohmann::json auth) {
    if (!_socket_id.empty() || _connecting) return;
    _connecting = true;
    auto request = std::make_shared<ConnectRequest>(ConnectRequest{random_id(), _remote_ip, _headers, std::move(auth)});
    asio::post(_handler_strand, [self = shared_from_this(), request] {
      // Without a callback everyone is admitted. With one, the value starts as false and stays so
      // if the callback throws, so a failing check refuses the client.
      bool admitted = !self->_server.options.on_connect;
      guarded([&] { admitted = !self->_server.options.on_connect || self->_server.options.on_connect(*request); });
      self->_server.post_to(self->_shard, [self, request, admitted] { self->finish_connect(request->socket_id, admitted); });
    });
  }

  void finish_connect(const std::string& socket_id, bool admitted) {
    _connecting = false;
    if (_closed) {
      // The owner recorded the socket; it must also hear that it is gone.
      if (admitted) post_disconnect(socket_id, "transport close");
      return;
    }
    if (!admitted) {
      enqueue_text("44" + nlohmann::json{{"message", "Not authorized"}}.dump());
      return;
    }
    _socket_id = socket_id;
    // The socket is registered here and in socket_shards before the client hears its id, so an
    // emit made in answer to the client's first message can already find it.
    _shard.sessions_by_socket[socket_id] = shared_from_this();
    _shard.socket_count = _shard.sessions_by_socket.size();
    {
      std::lock_guard lock(_server.socket_shards_mutex);
      _server.socket_shards[socket_id] = &_shard;
    }
    enqueue_text("40" + nlohmann::json{{"sid", socket_id}}.dump());
    if (_server.options.on_connected) {
      asio::post(_handler_strand, [self = shared_from_this(), socket_id] {
        guarded([&] { self->_server.options.on_connected(socket_id); });
      });
    }
  }

  // Splits the array into name and arguments: ["move", 3, 4] calls on_event with "move" and [3,
  // 4]. Events that arrive before the socket is admitted, or whose first element is not a string,
  // are dropped.
  void receive_event(const nlohmann::json& data) {
    if (_socket_id.empty() || !data.is_array() || data.empty() || !data[0].is_string()) return;
    if (!_server.options.on_event) return;
    auto args = std::make_shared<nlohmann::json>(nlohmann::json::array());
    for (std::size_t i = 1; i < data.size(); ++i) args->push_back(data[i]);
    auto name = data[0].get<std::string>();
    auto handle = [self = shared_from_this(), socket_id = _socket_id, name = std::move(name), args] {
      guarded([&] { self->_server.options.on_event(socket_id, name, *args); });
    };
    // The strand runs this session's callbacks one at a time in posting order, along with connect
    // and disconnect. Without it, events spread over the handler threads, and two from one client
    // may run together or finish in reverse.
    if (_server.options.ordered_events) {
      asio::post(_handler_strand, std::move(handle));
    } else {
      asio::post(_server.handlers, std::move(handle));
    }
  }

  // Ends the socket but not the Engine.IO session, so after a client disconnect the same session
  // can send CONNECT again and gets a new socket id.
  void end_socket(const std::string& reason) {
    if (_socket_id.empty()) return;
    // Emptying _socket_id first makes a repeated call return early, so a socket is reported as
    // gone once even when disconnect_socket() is followed by close().
    const std::string socket_id = std::exchange(_socket_id, {});
    _shard.sessions_by_socket.erase(socket_id);
    _shard.socket_count = _shard.sessions_by_socket.size();
    {
      std::lock_guard lock(_server.socket_shards_mutex);
      _server.socket_shards.erase(socket_id);
    }
    post_disconnect(socket_id, reason);
  }

  // Goes through the strand, so the owner hears of the end after the session callbacks already
  // posted there.
  void post_disconnect(const std::string& socket_id, const std::string& reason) {
    if (!_server.options.on_disconnect) return;
    asio::post(_handler_strand, [self = shared_from_this(), socket_id, reason] {
      guarded([&] { self->_server.options.on_disconnect(socket_id, reason); });
    });
  }

  Server::Impl& _server;
  Shard& _shard;
  const std::string _sid;
  const std::string _remote_ip;
  const std::map<std::string, std::string> _headers;
  std::deque<PacketPtr> _queue;
  std::size_t _queued_bytes = 0;
  std::shared_ptr<HttpSession> _held_get;
  std::shared_ptr<WsSession> _ws;
  std::shared_ptr<WsSession> _probe;
  asio::steady_timer _ping_timer;
  std::uint64_t _ping_generation = 0;
  bool _awaiting_pong = false;
  bool _closed = false;
  bool _close_after_flush = false;
  bool _connecting = false;
  std::string _socket_id;
  // Runs on the handler threads but takes this session's callbacks one after another, whichever
  // thread picks them up.
  asio::strand<asio::io_context::executor_type> _handler_strand;
};

void WsSession::run(std::shared_ptr<EngineSession> engine) {
  // Must come before the move on the next line, which leaves engine null.
  _probe = engine != nullptr;
  _engine = std::move(engine);
  // Liveness is the Engine.IO ping's job; Beast's own timer only bounds the opening and closing handshakes.
  beast::get_lowest_layer(_ws).expires_never();
  _ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  _ws.read_message_max(_server.options.max_body_bytes);
  _ws.async_accept(_request, [self = shared_from_this()](beast::error_code ec) {
    if (ec) {
      // Frees the probe slot, so the client can try the upgrade again while it continues polling.
      if (self->_engine) self->_engine->probe_lost(self.get());
      return;
    }
    if (self->_probe) {
      if (self->_engine->closed()) return self->force_close();
    } else {
      // The session is created after the handshake succeeds, so a failed one leaves no session
      // behind and reports nothing to the owner.
      self->_engine = self->_server.create_session(self->_shard, self->_remote_ip, self->_request);
      // Queued before the WebSocket is attached, so the open packet is the first thing written;
      // attaching triggers the flush.
      self->_engine->enqueue_text(encode_open(self->_engine->sid(), false, self->_server.options.ping_interval.count(),
                                              self->_server.options.ping_timeout.count(),
                                              self->_server.options.max_body_bytes));
      self->_engine->attach_websocket(self);
    }
    self->do_read();
  });
}

void WsSession::do_read() {
  _ws.async_read(_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void WsSession::on_read(beast::error_code ec) {
  if (ec) {
    if (_engine) {
      // This connection may be a probe or the active transport. Both calls are made, and each
      // ignores a connection that does not have that role.
      _engine->probe_lost(this);
      _engine->transport_lost(this, ec == websocket::error::message_too_big ? "transport error" : "transport close");
    }
    return force_close();
  }
  std::string text = beast::buffers_to_string(_buffer.data());
  // Beast appends to the buffer, so without this the next message would follow the old bytes.
  _buffer.consume(_buffer.size());
  // The session has let go of this connection, so the message is dropped and no further read is
  // started.
  if (!_engine) return;
  if (_probe) {
    if (text == "2probe") {
      write(make_packet("3probe"));
      _engine->probe_confirmed();
    } else if (text == std::string(1, EIO_UPGRADE)) {
      // Cleared before the switch, so the messages after this one go to the session as ordinary
      // packets.
      _probe = false;
      auto engine = _engine;
      engine->complete_upgrade(shared_from_this());
    }
  } else if (_ws.got_text()) {
    // Handling the message can close the session, which resets _engine through detach(). The local
    // copy keeps the session alive until the call returns.
    auto engine = _engine;
    engine->receive(text);
  }
  do_read();
}

// A Beast stream allows one write at a time, and _writing is how flush() knows to wait. The packet
// is held in _in_flight until on_write().
void WsSession::write(PacketPtr packet) {
  _writing = true;
  _in_flight = std::move(packet);
  _ws.text(true);
  _ws.async_write(asio::buffer(_in_flight->text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_write(ec);
  });
}

void WsSession::on_write(beast::error_code ec) {
  // Cleared first, as the flush() below sends nothing while writing() is true.
  _writing = false;
  _in_flight.reset();
  if (ec) {
    if (_engine) _engine->transport_lost(this, "transport error");
    return force_close();
  }
  // The close was requested while this write was running, so it starts now and the client still
  // receives the complete packet.
  if (_close_requested) return start_close();
  if (_engine) {
    auto engine = _engine;
    engine->flush();
  }
}

void WsSession::close_gracefully() {
  _close_requested = true;
  if (!_writing) start_close();
}

// Runs the close handshake against a one-second timer, and whichever finishes first closes the
// socket. A peer that does not answer therefore holds the connection for about that long.
void WsSession::start_close() {
  _close_requested = false;
  _grace_timer.expires_after(WS_CLOSE_GRACE);
  _grace_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->force_close();
  });
  _ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->force_close(); });
}

}  // namespace

// Binds the port and then starts the threads, all under state_mutex. Starting a running server
// returns true without effect; a stopped one cannot be started again. Failures leave their text in
// last_error.
bool Server::Impl::start() {
  std::lock_guard lock(state_mutex);
  if (started && !stopped) return true;
  if (stopped) {
    last_error = "server already stopped";
    return false;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.bind_address, ec);
  if (ec) {
    last_error = ec.message();
    return false;
  }
  const tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol(), ec);
  // The address option has to be set before bind(), where the system takes it into account.
  if (!ec) set_listening_options(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    last_error = ec.message();
    boost::system::error_code ignored;
    // An acceptor left open would make the next start() fail at open(), so a failed attempt, for
    // example on a busy port, can be repeated.
    acceptor.close(ignored);
    return false;
  }
  // Asks the socket instead of copying the option, because with port 0 the system picks a free
  // one.
  port = acceptor.local_endpoint(ec).port();
  started = true;
  serving = true;
  handler_work.emplace(asio::make_work_guard(handlers));
  for (std::size_t i = 0; i < shards.size(); ++i) {
    Shard& shard = *shards[i];
    shard.work.emplace(asio::make_work_guard(shard.io));
    shard.thread = std::thread([this, &shard, i] {
      set_current_thread_name(i == 0 ? options.thread_name : options.thread_name + " net " + std::to_string(i + 1));
      let_callers_finish_first();
      // An exception from a handler leaves run(), and the loop enters it again so the shard's
      // other connections go on. A normal return means the work guard is gone and nothing is left
      // to do.
      for (;;) {
        try {
          shard.io.run();
          return;
        } catch (...) {
        }
      }
    });
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options.handler_threads); ++i) {
    handler_threads.emplace_back([this, i] {
      set_current_thread_name(options.thread_name + " handler " + std::to_string(i + 1));
      handlers.run();
    });
  }
  // The acceptor belongs to the home thread, so even the first accept is started there.
  asio::post(home().io, [this] { do_accept(); });
  return true;
}

// Must be called from outside the server's own threads, since it waits for them and joins them.
// Calling it before start() still marks the server as stopped, and a repeated call returns at
// once.
void Server::Impl::stop() {
  {
    // Held just for the flags. Callbacks still run during the shutdown, and one that calls
    // last_error() or bound_port() would deadlock the join if the lock were kept.
    std::lock_guard lock(state_mutex);
    const bool running = started && !stopped;
    stopped = true;
    if (!running) return;
  }
  // Close everything on each network thread (the home one first: it stops accepting and hands no more sockets
  // to the others), then let the handlers deliver the disconnect callbacks queued meanwhile.
  for (auto& shard : shards) {
    std::promise<void> closed;
    asio::post(shard->io, [this, &shard = *shard, &closed] {
      if (&shard == &home()) {
        serving = false;
        boost::system::error_code ignored;
        acceptor.close(ignored);
      }
      shard.shutdown_connections();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Lets handlers.run() return once the queued callbacks are done, so the joins below wait for the
  // disconnect callbacks to be delivered.
  handler_work.reset();
  for (auto& thread : handler_threads) thread.join();
  handler_threads.clear();
  // Answers the handlers posted meanwhile find closed sockets; each network thread ends with its last operation.
  for (auto& shard : shards) {
    asio::post(shard->io, [&shard = *shard] { shard.shutdown_connections(); });
    shard->work.reset();
  }
  for (auto& shard : shards) shard->thread.join();
}

void Shard::shutdown_connections() {
  // Works on a copy because close() erases the session from the map being walked. Sessions are
  // closed before the raw connections, so owners hear "server shutting down" and not a transport
  // error.
  auto sessions = sessions_by_sid;
  for (auto& [sid, session] : sessions) session->close("server shutting down");
  for (auto& weak : connections) {
    if (auto connection = weak.lock()) connection->force_close();
  }
  connections.clear();
}

// Drops dead entries at every addition, so the list does not grow with the number of connections
// ever made. The references are weak, so tracking does not keep a finished connection alive.
void Shard::track(const std::shared_ptr<Closable>& connection) {
  std::erase_if(connections, [](const std::weak_ptr<Closable>& weak) { return weak.expired(); });
  connections.push_back(connection);
}

void Shard::broadcast(const PacketPtr& packet) {
  // Enqueueing may drop a slow client, which edits the map.
  fanout.clear();
  // The copied pointers also keep a session alive if enqueue() closes it midway. Clearing
  // afterwards releases them but leaves the capacity for the next broadcast.
  for (const auto& [socket_id, session] : sessions_by_socket) fanout.push_back(session);
  for (const auto& session : fanout) session->enqueue(packet);
  fanout.clear();
}

// Each completion starts the next accept, so one is pending at a time. A failed accept does not
// end the chain; closing the acceptor does.
void Server::Impl::do_accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      // Turns off Nagle's algorithm, which could hold back small packets while earlier data is
      // unacknowledged.
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<HttpSession>(*this, std::move(socket));
      home().track(session);
      session->run();
    }
    do_accept();
  });
}

// Returns the Engine.IO error code and message, or nothing when the request may proceed. Callers
// turn code 4 into HTTP 403 and the others into 400.
std::optional<std::pair<int, std::string>> Server::Impl::refusal(const Request& request,
                                                                 const std::map<std::string, std::string>& query,
                                                                 std::string_view transport) const {
  if (options.same_origin_only) {
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() &&
        origin_authority(origin->value()) != lower_case(request[http::field::host])) {
      return std::pair{4, std::string("Forbidden")};
    }
  }
  const auto eio = query.find("EIO");
  if (eio == query.end() || eio->second != "4") return std::pair{5, std::string("Unsupported protocol version")};
  const auto requested = query.find("transport");
  if (requested == query.end() || requested->second != transport) return std::pair{0, std::string("Transport unknown")};
  return std::nullopt;
}

// Must run on the shard's own thread, as it edits the shard's map. Pings start after make_shared
// because the timer handler needs shared_from_this().
std::shared_ptr<EngineSession> Server::Impl::create_session(Shard& shard, const std::string& remote_ip,
                                                           const Request& request) {
  std::map<std::string, std::string> headers;
  for (const auto& field : request) headers[lower_case(field.name_string())] = std::string(field.value());
  auto session = std::make_shared<EngineSession>(*this, shard, random_id(), remote_ip, std::move(headers));
  shard.sessions_by_sid[session->sid()] = session;
  session->start_pings();
  return session;
}

void Server::Impl::on_engine_request(const std::shared_ptr<HttpSession>& http, const Request& request,
                                     const std::map<std::string, std::string>& query) {
  if (const auto refused = refusal(request, query, "polling")) {
    return http->send_engine_error(refused->first == 4 ? 403 : 400, refused->first, refused->second);
  }
  const auto sid = query.find("sid");
  // A request without a sid opens a session. The open packet is the direct reply to this GET, so
  // it does not pass through the session's queue.
  if (sid == query.end()) {
    if (request.method() != http::verb::get) return http->send_engine_error(400, 2, "Bad handshake method");
    auto session = create_session(home(), http->remote_ip(), request);
    return http->send_text(encode_open(session->sid(), true, options.ping_interval.count(),
                                       options.ping_timeout.count(), options.max_body_bytes));
  }
  const auto found = home().sessions_by_sid.find(sid->second);
  if (found == home().sessions_by_sid.end()) return http->send_engine_error(400, 1, "Session ID unknown");
  const auto session = found->second;
  if (session->upgraded()) return http->send_engine_error(400, 3, "Bad request");
  if (request.method() == http::verb::get) return session->hold_get(http);
  if (request.method() == http::verb::post) {
    // A payload may hold several packets, and one of them may close the session. The local pointer
    // keeps it alive through the loop, and receive() ignores what follows.
    for (const auto packet : split_payload(request.body())) session->receive(packet);
    return http->send({200, {{"Content-Type", "text/html"}}, "ok"});
  }
  http->send_engine_error(400, 2, "Bad handshake method");
}

void Server::Impl::on_ws_upgrade(const std::shared_ptr<HttpSession>& http, Request request,
                                 const std::map<std::string, std::string>& query) {
  if (const auto refused = refusal(request, query, "websocket")) {
    return http->send_engine_error(refused->first == 4 ? 403 : 400, refused->first, refused->second);
  }
  std::shared_ptr<EngineSession> probed;
  if (const auto sid = query.find("sid"); sid != query.end()) {
    const auto found = home().sessions_by_sid.find(sid->second);
    if (found == home().sessions_by_sid.end()) return http->send_engine_error(400, 1, "Session ID unknown");
    // One upgrade at a time: the session has a single probe slot, and a second probe would
    // displace the first.
    if (found->second->upgraded() || found->second->probing()) return http->send_engine_error(400, 3, "Bad request");
    probed = found->second;
  }
  if (probed) {
    // The upgrade of a polling session stays on the home shard, beside the session it upgrades.
    auto ws = std::make_shared<WsSession>(*this, home(), http->release_stream(), std::move(request), http->remote_ip());
    home().track(ws);
    // Attached before run(), so a failed handshake finds the probe in place and can clear it.
    probed->attach_probe(ws);
    return ws->run(std::move(probed));
  }
  // A WebSocket-only session: its socket moves to the next shard, which owns it from then on.
  Shard& shard = next_websocket_shard();
  beast::tcp_stream stream = http->release_stream();
  if (&shard == &home()) {
    auto ws = std::make_shared<WsSession>(*this, shard, std::move(stream), std::move(request), http->remote_ip());
    shard.track(ws);
    return ws->run(nullptr);
  }
  // Registering a descriptor with another thread's io_context is safe; the socket closes it if never used.
  boost::system::error_code ec;
  // Read before the release, because the target socket needs to know whether the descriptor is
  // IPv4 or IPv6 and the source can no longer say afterwards.
  const auto protocol = stream.socket().local_endpoint(ec).protocol();
  const auto handle = ec ? tcp::socket::native_handle_type{} : stream.socket().release(ec);
  if (ec) return;  // the stream closes here: the client sees the connection fail and retries
  auto socket = std::make_shared<tcp::socket>(shard.io);
  socket->assign(protocol, handle, ec);
  if (ec) return;
  auto moved = std::make_shared<Request>(std::move(request));
  // From here the connection is used on the target shard's thread. If the server stops first, the
  // lambda is dropped and the shared socket closes the descriptor.
  post_to(shard, [this, &shard, socket, moved, remote_ip = http->remote_ip()] {
    auto ws = std::make_shared<WsSession>(*this, shard, beast::tcp_stream(std::move(*socket)), std::move(*moved), remote_ip);
    shard.track(ws);
    ws->run(nullptr);
  });
}

void Server::Impl::broadcast(std::string event, nlohmann::json data, std::string key) {
  // The caller only wakes the home network thread: it encodes once, wakes the others, then writes to its own
  // clients. Everything goes through the home thread, so one caller's emits keep their order on every shard.
  post_to(home(), [this, event = std::move(event), data = std::move(data), key = std::move(key)]() mutable {
    const PacketPtr packet = make_packet(encode_event(event, data), std::move(key));
    for (std::size_t i = 1; i < shards.size(); ++i) {
      // Shards without sockets are not woken. The others are posted to before the home shard
      // writes, so they work while the home thread serves its own clients.
      if (shards[i]->socket_count > 0) post_to(*shards[i], [&shard = *shards[i], packet] { shard.broadcast(packet); });
    }
    home().broadcast(packet);
  });
}

template <typename Fn>
void Server::Impl::to_socket(const std::string& socket_id, Fn&& fn) {
  post_to(home(), [this, socket_id, fn = std::forward<Fn>(fn)]() mutable {
    Shard* shard = shard_of(socket_id);
    if (!shard) return;
    auto run = [shard, socket_id, fn = std::move(fn)]() mutable {
      const auto found = shard->sessions_by_socket.find(socket_id);
      if (found != shard->sessions_by_socket.end()) fn(*found->second);
    };
    // Already on the right thread, so running directly keeps this call in order with the home
    // shard's broadcasts.
    if (shard == &home()) return run();
    post_to(*shard, std::move(run));
  });
}

Server::Server(ServerOptions options) : _impl(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

bool Server::start() { return _impl->start(); }
void Server::stop() { _impl->stop(); }

std::string Server::last_error() const {
  std::lock_guard lock(_impl->state_mutex);
  return _impl->last_error;
}

unsigned short Server::bound_port() const {
  std::lock_guard lock(_impl->state_mutex);
  return _impl->port;
}

void Server::emit(const std::string& socket_id, std::string_view event, nlohmann::json data) {
  // Skips copying the arguments when nothing would be sent. post_to() checks again, since the
  // state can change in between.
  if (!_impl->serving) return;
  // The name is copied because the view may point to text that is gone by the time the lambda
  // runs.
  _impl->to_socket(socket_id, [event = std::string(event), data = std::move(data)](EngineSession& session) {
    session.enqueue(make_packet(encode_event(event, data)));
  });
}

void Server::emit_all(std::string_view event, nlohmann::json data) {
  if (!_impl->serving) return;
  // The empty key exempts the packet from replacement, so a client that keeps up with its queue
  // limits gets every one.
  _impl->broadcast(std::string(event), std::move(data), {});
}

// Suits state where old values are useless. If ten updates with one key arrive while a client's
// write is running, one packet waits for it, holding the tenth.
void Server::emit_all_latest(std::string_view event, nlohmann::json data, const std::string& key) {
  if (!_impl->serving) return;
  _impl->broadcast(std::string(event), std::move(data), key);
}

void Server::disconnect(const std::string& socket_id) {
  // Takes the same route as emit(), so packets emitted earlier by the same caller are queued ahead
  // of the disconnect.
  _impl->to_socket(socket_id, [](EngineSession& session) { session.disconnect_socket(); });
}

}  // namespace gigrail::socketio
