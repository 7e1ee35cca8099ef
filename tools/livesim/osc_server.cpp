/*
 * Carries OSC datagrams through three threads: the receiver decodes them into an inbox, the tick
 * thread empties the inbox once per period and applies each message, and the timer queue sends the
 * replies when they fall due. Beat pushes join at the last stage, from whichever thread calls
 * push_beats. One mutex guards the inbox, the beat listeners, the random generator and the stop
 * flag. It is released while messages are applied, so a slow message does not hold up the
 * receiver. Injected silence, loss and latency are decided before a reply is queued, and each step
 * is traced.
 */
#include "osc_server.hpp"

#include <cmath>

#include "core/thread_name.hpp"
#include "osc_dispatch.hpp"
#include "sim_log.hpp"

namespace livesim {

using boost::asio::ip::udp;
using gigrail::live::OscMessage;
using nlohmann::json;

namespace {
// Subscriptions are kept in this class because they need the sender's address, which the dispatch
// table never sees.
const std::string BEAT_START_LISTEN_ADDRESS = "/live/song/start_listen/beat";
const std::string BEAT_STOP_LISTEN_ADDRESS = "/live/song/stop_listen/beat";
const std::string BEAT_ADDRESS = "/live/song/get/beat";

const char* outcome_name(OscOutcome outcome) {
  switch (outcome) {
    case OscOutcome::applied: return "applied";
    case OscOutcome::unknown_address: return "unknown_address";
    case OscOutcome::bad_arguments: return "bad_arguments";
  }
  return "?";
}
}  // namespace

OscServer::OscServer(Simulator& simulator, OscServerSettings settings)
    : _simulator(simulator), _settings(settings), _random(settings.seed), _outgoing(simulator.clock(), "LivesimOscOut") {}

// The flag is set under the mutex so that the tick thread cannot miss the wake-up between testing
// it and going to sleep. The joinable tests cover a server that was never started or whose start
// failed. Whoever calls push_beats must have stopped before this runs.
OscServer::~OscServer() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  if (_tick_thread.joinable()) _tick_thread.join();
  _io.stop();
  if (_receive_thread.joinable()) _receive_thread.join();
}

// Each step runs only if those before it succeeded, so the error reported is the first one. No
// thread exists yet when it fails.
bool OscServer::start() {
  boost::system::error_code error;
  _receive_socket.open(udp::v4(), error);
  if (!error) _receive_socket.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error)
    _receive_socket.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), _settings.command_port), error);
  if (!error) _send_socket.open(udp::v4(), error);
  if (error) {
    _last_error = "OSC port " + std::to_string(_settings.command_port) + ": " + error.message();
    return false;
  }
  // Must precede run(), which returns at once when the io_context has no pending work.
  _receive_next();
  _receive_thread = std::thread([this] {
    gigrail::set_current_thread_name("LivesimOscIn");
    _io.run();
  });
  _tick_thread = std::thread([this] { _run_tick(); });
  return true;
}

// Keeps exactly one receive pending, which is why _buffer and _sender need no lock: they are read
// only in the handler, before the next receive may overwrite them. A failed receive also arms the
// next one; only cancellation ends the chain.
void OscServer::_receive_next() {
  _receive_socket.async_receive_from(
      boost::asio::buffer(_buffer), _sender, [this](const boost::system::error_code& error, std::size_t size) {
        if (error == boost::asio::error::operation_aborted) return;
        const std::int64_t received_us = _simulator.clock().now_us();
        if (!error) {
          auto message = gigrail::live::decode_osc_message(std::span(_buffer.data(), size));
          if (!message) {
            log_line("ignored a datagram that is not an OSC message");
            _simulator.trace().record(received_us, "osc_malformed", _simulator.position_now(), {{"bytes", size}});
          } else {
            _simulator.trace().record(received_us, "osc_received", _simulator.position_now(),
                                      {{"address", message->address},
                                       {"args", osc_arguments_to_json(message->arguments)},
                                       {"from", _sender.address().to_string()}});
            std::lock_guard lock(_mutex);
            _inbox.push_back({std::move(*message), _sender.address(), received_us});
          }
        }
        _receive_next();
      });
}

// The caller must hold _mutex, because the tick thread and push_beats draw from the same
// generator. A zero maximum uses up no random number.
double OscServer::_uniform_ms(double max_ms) {
  if (max_ms <= 0.0) return 0.0;
  return std::uniform_real_distribution<double>(0.0, max_ms)(_random);
}

void OscServer::_run_tick() {
  gigrail::set_current_thread_name("LivesimOscTick");
  const SimClock& clock = _simulator.clock();
  const auto period_us = static_cast<std::int64_t>(std::llround(_settings.tick_period_ms * 1000.0));
  std::unique_lock lock(_mutex);
  // The first tick falls at a random point within one period, so clients cannot count on a fixed
  // phase relative to start-up.
  std::int64_t tick_us = clock.now_us() + static_cast<std::int64_t>(_uniform_ms(_settings.tick_period_ms) * 1000.0);
  while (true) {
    // The lateness is added to this wait only and never to tick_us, so it does not accumulate:
    // with a 100 ms period, ticks may come at 107, 203 and 318 ms.
    const std::int64_t late_us = static_cast<std::int64_t>(_uniform_ms(_settings.tick_jitter_ms) * 1000.0);
    // An arriving message does not wake the thread. With ticks at 100 and 200 ms, one received at
    // 130 ms is applied at 200 ms.
    if (_wake.wait_until(lock, clock.to_steady(tick_us + late_us), [this] { return _stopping; })) return;
    std::vector<Received> batch;
    batch.swap(_inbox);
    // _apply locks the same non-recursive mutex for the beat addresses and would deadlock if it
    // were still held. Messages arriving from here on wait for the next tick.
    lock.unlock();
    for (const auto& received : batch) _apply(received, tick_us);
    lock.lock();
    tick_us += period_us;
    // A tick that overran (a stalled machine) is not made up for in a burst: the next one keeps the phase.
    const std::int64_t now_us = clock.now_us();
    while (tick_us + period_us < now_us) tick_us += period_us;
  }
}

void OscServer::_apply(const Received& received, std::int64_t tick_us) {
  const std::int64_t now_us = _simulator.clock().now_us();
  const OscMessage& message = received.message;
  json fields = {{"address", message.address},
                 {"args", osc_arguments_to_json(message.arguments)},
                 {"tick_us", tick_us},
                 {"received_us", received.received_us}};
  // A silent server does not act on the message either: it is traced as dropped and the simulator
  // stays as it was.
  if (_simulator.faults().osc_silent(now_us)) {
    _simulator.trace().record(now_us, "osc_dropped", _simulator.position_now(), fields);
    return;
  }
  OscResult result;
  if (message.address == BEAT_START_LISTEN_ADDRESS || message.address == BEAT_STOP_LISTEN_ADDRESS) {
    // The set is keyed by address without port, so a repeated request from one address still
    // yields one push per beat.
    std::lock_guard lock(_mutex);
    if (message.address == BEAT_START_LISTEN_ADDRESS)
      _beat_listeners.insert(received.sender);
    else
      _beat_listeners.erase(received.sender);
  } else {
    result = apply_osc_message(_simulator, message);
  }
  fields["outcome"] = outcome_name(result.outcome);
  if (result.outcome != OscOutcome::applied)
    log_line(std::string("ignored ") + message.address + " (" + outcome_name(result.outcome) + ")");
  _simulator.trace().record(_simulator.clock().now_us(), "osc_applied", _simulator.position_now(), fields);
  // Latency counts from the moment handling began, and all replies to one message share the same
  // due time.
  const std::int64_t due_us = now_us + std::llround(_simulator.faults().reply_latency_ms() * 1000.0);
  for (auto& reply : result.replies) {
    json reply_fields = {{"address", reply.address}, {"args", osc_arguments_to_json(reply.arguments)},
                         {"to", received.sender.to_string()}};
    // Loss is drawn per reply and after the action, so the client may miss the answer to something
    // that did take effect.
    if (_simulator.faults().drop_reply()) {
      _simulator.trace().record(now_us, "osc_reply_lost", _simulator.position_now(), reply_fields);
      continue;
    }
    _send_later(due_us, received.sender, std::move(reply), "osc_reply_sent", std::move(reply_fields));
  }
}

// The task owns copies of everything except event, which is stored as a bare pointer and so must
// be a string literal or live as long.
void OscServer::_send_later(std::int64_t due_us, const boost::asio::ip::address& to, OscMessage message,
                            const char* event, json fields) {
  _outgoing.post_at(due_us, [this, to, message = std::move(message), event, fields = std::move(fields)] {
    const auto bytes = gigrail::live::encode_osc_message(message.address, message.arguments);
    boost::system::error_code error;
    _send_socket.send_to(boost::asio::buffer(bytes), udp::endpoint(to, _settings.reply_port), 0, error);
    json sent = fields;
    if (error) sent["error"] = error.message();
    _simulator.trace().record(_simulator.clock().now_us(), event, _simulator.position_now(), sent);
  });
}

void OscServer::push_beats(const std::vector<BeatCrossing>& beats) {
  if (beats.empty()) return;
  std::vector<boost::asio::ip::address> listeners;
  std::vector<double> delays_ms;
  {
    std::lock_guard lock(_mutex);
    listeners.assign(_beat_listeners.begin(), _beat_listeners.end());
    // Draws one delay per pair of beat and listener while the lock is held: 2 beats and 3
    // listeners need 6. The loops below use them up in the same order, including for pushes that
    // are withheld.
    for (std::size_t i = 0; i < beats.size() * listeners.size(); ++i)
      delays_ms.push_back(_settings.beat_delay_ms + _uniform_ms(_settings.beat_jitter_ms));
  }
  std::size_t next_delay = 0;
  for (const auto& beat : beats) {
    for (const auto& listener : listeners) {
      // Counted from the crossing itself, so the time taken to notice the beat is not added to the
      // delay.
      const std::int64_t due_us = beat.t_us + std::llround(delays_ms[next_delay++] * 1000.0);
      json fields = {{"beat", beat.number}, {"beat_position", beat.position_beats}, {"crossed_us", beat.t_us},
                     {"to", listener.to_string()}};
      if (_simulator.faults().osc_silent(due_us) || _simulator.faults().drop_reply()) {
        _simulator.trace().record(beat.t_us, "beat_withheld", beat.position_beats, fields);
        continue;
      }
      _send_later(due_us, listener, {BEAT_ADDRESS, {static_cast<std::int32_t>(beat.number)}}, "beat_pushed",
                  std::move(fields));
    }
  }
}

std::size_t OscServer::beat_listener_count() {
  std::lock_guard lock(_mutex);
  return _beat_listeners.size();
}

}  // namespace livesim
