/*
 * Exchanges OSC messages with Live over UDP, sending from one socket and receiving on a second,
 * bound one served by its own thread. That thread decodes each datagram, stores it as the latest
 * message of its address, wakes the threads waiting on that address and then calls its listeners.
 * A query is a send followed by a wait for a message on the same address that is no older than the
 * send, so it needs start_listening to have succeeded first. The lifecycle and table mutexes are
 * never held together by one thread here.
 */
#include "live/osc_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/thread_name.hpp"

namespace gigrail::live {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Stray replies of an earlier run may still be in flight when the receiver starts.
constexpr auto STRAY_REPLY_GRACE = std::chrono::milliseconds(300);
// One day. The cap keeps a huge or infinite timeout from overflowing the clock's integer ticks
// when it is added to the present time.
constexpr double MAX_WAIT_S = 86400.0;
// Larger than the biggest UDP payload, so a datagram is not cut short.
constexpr std::size_t MAX_DATAGRAM_BYTES = 65536;

// Negative values and NaN fail the test and become zero, which means no waiting; infinity becomes
// MAX_WAIT_S.
OscClock::duration to_duration(double seconds) {
  const double bounded = std::clamp(seconds > 0.0 ? seconds : 0.0, 0.0, MAX_WAIT_S);
  return std::chrono::duration_cast<OscClock::duration>(std::chrono::duration<double>(bounded));
}

struct Received {
  OscArguments arguments;
  OscClock::time_point time;
};

// One per address ever seen or waited on; never erased, so waiters may keep a reference to it.
struct AddressEntry {
  // Empty until the first message, and again after start_listening discards early replies.
  std::optional<Received> latest;
  std::condition_variable reply;
  std::shared_ptr<const std::vector<OscListener>> listeners;  // replaced whole by add_callback
};

// A message stamped exactly at `after` counts. With an expected first argument, a reply about
// track 3 cannot answer a query about track 5, and a reply without arguments never matches.
bool matches(const std::optional<Received>& latest, OscClock::time_point after,
             const std::optional<OscValue>& expect_first_arg) {
  if (!latest || latest->time < after) return false;
  if (!expect_first_arg) return true;
  return !latest->arguments.empty() && osc_values_equal(latest->arguments.front(), *expect_first_arg);
}

// The bound reply socket and the thread that serves it; exists only while listening.
struct Receiver {
  // Declared before the socket, which is constructed from it and must be destroyed first.
  asio::io_context io;
  udp::socket socket{io};
  // Written by each pending receive, so it has to live as long as the buffer does, even though the
  // sender's address is not read.
  udp::endpoint peer;
  std::array<std::uint8_t, MAX_DATAGRAM_BYTES> buffer{};
  std::thread thread;
};

}  // namespace

struct AbletonOSCClient::State {
  asio::io_context sender_io;  // never run: the sender only makes synchronous sends
  udp::socket sender{sender_io};
  // Stays empty when the send address cannot be parsed or the socket cannot be opened; send() then
  // does nothing.
  std::optional<udp::endpoint> destination;

  std::mutex lifecycle_mutex;  // orders start_listening and stop_listening
  std::unique_ptr<Receiver> receiver;
  // Atomic so that diagnostics can read it without waiting for a start or stop in progress.
  std::atomic<bool> receiver_alive{false};

  mutable std::mutex table_mutex;  // latest-message table, reply conditions, listeners
  // std::less<> allows lookup by string_view without building a string. Map nodes do not move on
  // insertion, which keeps references to entries valid.
  std::map<std::string, AddressEntry, std::less<>> table;
  std::optional<OscClock::time_point> last_message_time;

  mutable std::mutex error_mutex;
  std::string last_error;

  void set_error(std::string text) {
    std::lock_guard lock(error_mutex);
    last_error = std::move(text);
  }

  // The caller holds table_mutex. The entry is built in place because its condition variable can
  // be neither copied nor moved.
  AddressEntry& entry_locked(std::string_view address) {
    auto it = table.find(address);
    if (it == table.end()) it = table.try_emplace(std::string(address)).first;
    return it->second;
  }

  void handle_datagram(std::span<const std::uint8_t> datagram, OscClock::time_point received_at);
  void receive_next(Receiver& receiver);
};

void AbletonOSCClient::State::handle_datagram(std::span<const std::uint8_t> datagram,
                                              OscClock::time_point received_at) {
  auto message = decode_osc_message(datagram);
  if (!message) return;  // malformed or a bundle: AbletonOSC sends neither
  AddressEntry* entry = nullptr;
  std::shared_ptr<const std::vector<OscListener>> listeners;
  OscArguments for_listeners;  // the slot may be replaced or emptied while the listeners run
  std::optional<Received> replaced;  // freed after the lock is released
  {
    std::lock_guard lock(table_mutex);
    entry = &entry_locked(message->address);
    // Takes a share of the current list under the lock. A listener added while this message is
    // being delivered first hears the next one.
    listeners = entry->listeners;
    if (listeners) for_listeners = message->arguments;
    replaced = std::exchange(entry->latest, Received{std::move(message->arguments), received_at});
    last_message_time = received_at;
  }
  // Done after unlocking, so a woken thread can take the mutex at once.
  entry->reply.notify_all();
  if (!listeners) return;
  // Listeners run on the receiver thread without the table lock, so they may call send, get_last
  // or add_callback. A query made here would time out, because the reply can only be received by
  // the thread that is waiting. An exception is recorded and the next listener still runs.
  for (const auto& listener : *listeners) {
    try {
      listener(for_listeners);
    } catch (const std::exception& e) {
      set_error("OSC listener on " + message->address + ": " + e.what());
    } catch (...) {
      set_error("OSC listener on " + message->address + ": unknown error");
    }
  }
}

// Keeps one receive pending at a time. The next starts only after the current datagram has been
// handled, so the shared buffer is not overwritten during decoding and messages are handled one
// after another.
void AbletonOSCClient::State::receive_next(Receiver& receiver) {
  receiver.socket.async_receive_from(
      asio::buffer(receiver.buffer), receiver.peer, [this, &receiver](boost::system::error_code error, std::size_t size) {
        if (error == asio::error::operation_aborted || !receiver.socket.is_open()) return;
        if (!error) {
          try {
            handle_datagram(std::span(receiver.buffer.data(), size), OscClock::now());
          } catch (const std::exception& e) {
            set_error(std::string("OSC receiver: ") + e.what());
          } catch (...) {
            set_error("OSC receiver: unknown error");
          }
        }
        // Also reached after a receive error: without a new receive, io.run() would have no work
        // left and the thread would end.
        receive_next(receiver);
      });
}

AbletonOSCClient::AbletonOSCClient(std::string send_ip, std::uint16_t send_port, std::string listen_ip,
                                   std::uint16_t listen_port)
    : _send_ip(std::move(send_ip)),
      _send_port(send_port),
      _listen_ip(std::move(listen_ip)),
      _listen_port(listen_port),
      _state(std::make_unique<State>()) {
  boost::system::error_code error;
  // Accepts numeric addresses only and resolves no host names. A failure does not throw; it is
  // left in last_error().
  const auto address = asio::ip::make_address(_send_ip, error);
  if (!error) {
    const udp::endpoint destination(address, _send_port);
    _state->sender.open(destination.protocol(), error);
    if (!error) _state->destination = destination;
  }
  if (error) _state->set_error("OSC sender " + _send_ip + ":" + std::to_string(_send_port) + ": " + error.message());
}

AbletonOSCClient::~AbletonOSCClient() { stop_listening(); }

bool AbletonOSCClient::start_listening() {
  {
    std::lock_guard lock(_state->lifecycle_mutex);
    if (_state->receiver) return true;
    auto receiver = std::make_unique<Receiver>();
    // Carried through the steps below, each of which runs only if the previous ones succeeded, so
    // the first failure is the one reported.
    boost::system::error_code error;
    const auto address = asio::ip::make_address(_listen_ip, error);
    const udp::endpoint endpoint(address, _listen_port);
    if (!error) receiver->socket.open(endpoint.protocol(), error);
#ifdef _WIN32
    // Without exclusive use a second copy of the program could bind the same port and split Live's replies.
    if (!error) {
      using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
      receiver->socket.set_option(exclusive_address_use(true), error);
    }
#endif
    // Elsewhere no SO_REUSEADDR either: a UDP port rebinds at once without it, and with it a second copy
    // could bind beside the first.
    if (!error) receiver->socket.bind(endpoint, error);
    if (error) {
      _state->set_error("OSC receiver " + _listen_ip + ":" + std::to_string(_listen_port) + ": " + error.message());
      return false;
    }
    // Queued before the thread starts, because run() returns immediately on a context without
    // work.
    _state->receive_next(*receiver);
    // The unique_ptr is moved into the state below, but the object stays where it is, so the
    // thread can keep this pointer.
    Receiver* raw = receiver.get();
    State* state = _state.get();
    // Set before the thread exists, so it cannot overwrite the false that the thread stores on
    // leaving.
    _state->receiver_alive = true;
    try {
      receiver->thread = std::thread([state, raw] {
        set_current_thread_name("OscReceiver");
        // After an exception run() can simply be called again; a normal return, as after
        // io.stop(), ends the loop.
        for (;;) {
          try {
            raw->io.run();
            break;
          } catch (const std::exception& e) {
            state->set_error(std::string("OSC receiver: ") + e.what());
          } catch (...) {
            state->set_error("OSC receiver: unknown error");
          }
        }
        state->receiver_alive = false;
      });
    } catch (const std::system_error& e) {
      _state->receiver_alive = false;
      _state->set_error(std::string("OSC receiver thread: ") + e.what());
      return false;
    }
    _state->receiver = std::move(receiver);
  }
  // The caller is blocked for the whole grace period, with the lifecycle mutex already released.
  // Listeners still hear messages that arrive during it.
  std::this_thread::sleep_for(STRAY_REPLY_GRACE);
  std::lock_guard lock(_state->table_mutex);
  // Clears only the stored messages; entries, listeners and the time of the last message remain.
  for (auto& [address, entry] : _state->table) entry.latest.reset();
  return true;
}

void AbletonOSCClient::stop_listening() {
  std::lock_guard lock(_state->lifecycle_mutex);
  if (!_state->receiver) return;
  if (_state->receiver->thread.get_id() == std::this_thread::get_id()) {
    // The receiver thread cannot join itself; refusing keeps it serving instead of aborting the process.
    _state->set_error("OSC receiver: stop_listening called from a listener, ignored");
    return;
  }
  std::unique_ptr<Receiver> receiver = std::move(_state->receiver);
  // Stop, join, then close: a handler already running finishes first, and the socket is closed
  // only when no other thread uses it. No listener runs after this returns.
  receiver->io.stop();
  if (receiver->thread.joinable()) receiver->thread.join();
  boost::system::error_code ignored;
  receiver->socket.close(ignored);
}

bool AbletonOSCClient::is_listening() const {
  std::lock_guard lock(_state->lifecycle_mutex);
  return _state->receiver != nullptr;
}

// A missing destination, an empty encoding and a failed send are all silent; a querying caller
// notices only through its timeout.
void AbletonOSCClient::send(std::string_view address, const OscArguments& arguments) {
  if (!_state->destination) return;
  const auto bytes = encode_osc_message(address, arguments);
  if (bytes.empty()) return;
  // One sendto() per call: the system serialises concurrent sends on a datagram socket.
  boost::system::error_code ignored;
  _state->sender.send_to(asio::buffer(bytes), *_state->destination, 0, ignored);
}

std::optional<OscArguments> AbletonOSCClient::query(std::string_view address, const OscArguments& arguments,
                                                    double timeout_s,
                                                    const std::optional<OscValue>& expect_first_arg) {
  // Taken before sending, so that even an immediate reply is not judged too old, while one stored
  // earlier is rejected.
  const auto sent_at = OscClock::now();
  send(address, arguments);
  return wait_for_response(address, timeout_s, sent_at, expect_first_arg);
}

std::optional<OscArguments> AbletonOSCClient::wait_for_response(std::string_view address, double timeout_s,
                                                                std::optional<OscClock::time_point> after,
                                                                const std::optional<OscValue>& expect_first_arg) {
  const auto now = OscClock::now();
  // Without `after`, only messages from this moment on count. An earlier time lets a reply that
  // arrived before this call match at once.
  const auto not_before = after.value_or(now);
  const auto deadline = now + to_duration(timeout_s);
  std::unique_lock lock(_state->table_mutex);
  AddressEntry& entry = _state->entry_locked(address);
  // Every waiter on the address wakes on each new message and re-checks it against its own filter.
  for (;;) {
    // Checked before the deadline, so a zero timeout still returns a message that is already
    // there.
    if (matches(entry.latest, not_before, expect_first_arg)) return entry.latest->arguments;
    if (OscClock::now() >= deadline) return std::nullopt;
    // The result is ignored: after a notification, a timeout or a spurious wake-up the loop tests
    // both conditions again.
    entry.reply.wait_until(lock, deadline);
  }
}

void AbletonOSCClient::add_callback(const std::string& address, OscListener listener) {
  std::lock_guard lock(_state->table_mutex);
  AddressEntry& entry = _state->entry_locked(address);
  // Extends a copy, since the receiver thread may be walking the old list without the lock.
  // Listeners run in the order added, and one added twice runs twice.
  auto listeners = entry.listeners ? std::make_shared<std::vector<OscListener>>(*entry.listeners)
                                   : std::make_shared<std::vector<OscListener>>();
  listeners->push_back(std::move(listener));
  entry.listeners = std::move(listeners);
}

// Returns a copy of the arguments, whatever their age, without waiting; std::nullopt when no
// message is stored.
std::optional<OscArguments> AbletonOSCClient::get_last(std::string_view address) const {
  std::lock_guard lock(_state->table_mutex);
  const auto it = _state->table.find(address);
  if (it == _state->table.end() || !it->second.latest) return std::nullopt;
  return it->second.latest->arguments;
}

ReceiverDiagnostics AbletonOSCClient::receiver_diagnostics() const {
  ReceiverDiagnostics diagnostics;
  try {
    diagnostics.receiver_alive = _state->receiver_alive.load();
    std::lock_guard lock(_state->table_mutex);
    // With no message so far, the elapsed time keeps its default value.
    if (_state->last_message_time)
      diagnostics.seconds_since_last_message =
          std::chrono::duration<double>(OscClock::now() - *_state->last_message_time).count();
  } catch (...) {
  }
  return diagnostics;
}

std::string AbletonOSCClient::last_error() const {
  std::lock_guard lock(_state->error_mutex);
  return _state->last_error;
}

}  // namespace gigrail::live
