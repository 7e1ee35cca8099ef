// Output meters of the tracks some tablet watches: one thread polls them while anyone watches, and the replies
// go straight to the tablets from the OSC receiver's thread.
#include <chrono>
#include <exception>
#include <thread>

#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/mixer_values.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

// Just under AbletonOSC's processing tick of about 100 ms: the refresh rate is bounded by the tick.
constexpr double _METER_POLL_ROUND_SLEEP = 0.09;  // s
// Shortest span a report covers. It is tested once per polling round, so the real window runs
// somewhat past 2.0 s, and the report divides by the measured time, not by this constant.
constexpr double METER_REPORT_INTERVAL_S = 2.0;

}  // namespace

// Watchers are counted per track: two subscriptions to track 3 need two unsubscribes before its
// polling ends. The reply callback is registered on the first subscription and stays registered
// afterwards, while the polling thread comes and goes with the watchers.
void EngineThread::handle_track_meter_subscribe(int track_index) {
  if (!marker_engine()) return;
  bool start_thread = false;
  {
    std::lock_guard lock(_meter_lock);
    if (!_meter_listener_registered) {
      _meter_listener_registered = true;
      // The callback stays with the OSC client, so it holds a weak reference instead of the
      // engine. It gives up if the link is gone or its engine pointer is null, and keeps
      // link->mutex locked for the whole call.
      std::weak_ptr<MeterLink> weak_link = _meter_link;
      _osc_client.add_callback(std::string(live::TRACK_OUTPUT_METER_GET_ADDRESS),
                               [weak_link](const live::OscArguments& arguments) {
                                 const auto link = weak_link.lock();
                                 if (!link) return;
                                 std::lock_guard alive(link->mutex);
                                 if (link->engine) link->engine->_on_meter_response(arguments);
                               });
    }
    ++_meter_subscribers[track_index];
    if (!_meter_thread_running) {
      // Claimed under the lock, before the thread exists, so two subscriptions arriving together
      // cannot start two loops.
      _meter_thread_running = true;
      start_thread = true;
    }
  }
  if (start_thread) _start_background("VuMetreSondage", [this] { _meter_poll_loop(); });
}

void EngineThread::handle_track_meter_unsubscribe(int track_index) {
  if (!marker_engine()) return;
  std::lock_guard lock(_meter_lock);
  const auto found = _meter_subscribers.find(track_index);
  if (found == _meter_subscribers.end()) return;
  // The entry goes with its last watcher: an empty map is what lets the polling loop end.
  if (--found->second <= 0) _meter_subscribers.erase(found);
}

void EngineThread::_meter_poll_loop() {
  _log("[diag][VU-mètre] Thread de sondage démarré.");
  long session_sent = 0;
  long window_sent = 0;
  double window_started = steady_seconds();
  while (true) {
    try {
      std::vector<int> watched;
      {
        std::lock_guard lock(_meter_lock);
        // An engine on its way out drops every watcher, so no poll outlives it.
        if (_stopping()) _meter_subscribers.clear();
        for (const auto& [index, count] : _meter_subscribers)
          if (count > 0) watched.push_back(index);
        // Finding nobody and giving up the running flag happen under one lock. A subscriber
        // therefore either gets in before and is polled, or comes after, finds the flag false and
        // starts a new thread.
        if (watched.empty()) _meter_thread_running = false;
      }
      if (watched.empty()) {
        _log("[diag][VU-mètre] Thread de sondage arrêté (plus personne n'écoute) -- " + std::to_string(session_sent) +
             " requêtes envoyées sur cette session.");
        return;
      }
      // Sent without the lock and without waiting for answers, because the replies are handled on
      // another thread that needs _meter_lock itself.
      for (const int index : watched) _osc_client.send(live::TRACK_OUTPUT_METER_GET_ADDRESS, {std::int32_t(index)});
      session_sent += static_cast<long>(watched.size());
      window_sent += static_cast<long>(watched.size());
      const double now = steady_seconds();
      if (now - window_started >= METER_REPORT_INTERVAL_S) {
        int received = 0;
        {
          // Reading and zeroing under one lock puts each reply in a single window.
          std::lock_guard lock(_meter_lock);
          received = _meter_response_count;
          _meter_response_count = 0;
        }
        const double seconds = now - window_started;
        // Replies per second and per track: 40 replies for 2 tracks over 2.0 s give 40 / 2 / 2.0 =
        // 10. The empty case has already returned, so the divisor is at least 1.
        const double rate = received / static_cast<double>(watched.size()) / seconds;
        _log("[diag][VU-mètre] " + std::to_string(window_sent) + " requêtes envoyées / " + std::to_string(received) +
             " réponses reçues sur les " + fixed(seconds, 1) + " dernières secondes (" +
             std::to_string(watched.size()) + " piste(s) sondée(s) -- ~" + fixed(rate, 1) +
             " réponses/s/piste en moyenne, plafond théorique ~10/s/piste, tick AbletonOSC ~100ms).");
        window_sent = 0;
        window_started = now;
      }
    } catch (const std::exception& error) {
      _log(std::string("⚠️ Erreur inattendue dans le sondage des VU-mètres (ignorée) : ") + error.what());
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(_METER_POLL_ROUND_SLEEP));
  }
}

// On the OSC receiver's thread, in whatever order the replies come.
void EngineThread::_on_meter_response(const live::OscArguments& arguments) {
  if (arguments.size() < 2 || !_web_control_server) return;
  const auto index = whole_number(arguments[0]);
  const auto level = clamped_level(arguments[1]);
  if (!index || !level) return;
  {
    std::lock_guard lock(_meter_lock);
    // A reply can still arrive after the last watcher has left; it is neither counted nor pushed.
    const auto found = _meter_subscribers.find(static_cast<int>(*index));
    if (found == _meter_subscribers.end() || found->second <= 0) return;
    ++_meter_response_count;
  }
  try {
    // Pushed after the lock is released, so a slow tablet does not hold up subscriptions or the
    // polling loop.
    _web_control_server->push_track_meter(static_cast<int>(*index), *level);
  } catch (...) {
    // A failed tablet push must not reach the OSC receiver.
  }
}

}  // namespace gigrail::engine
