// Whether Live answers, and the timecode fallback's accuracy measurement.
#include <exception>

#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"

namespace gigrail::engine {

namespace {

// The change between an answering and a silent Live becomes a flag, a log line, an event and a
// tablet notice. Neither marking method tests the flag itself: the engine loop calls them only
// when the state changes. The silence warning also carries the receiver's own state, which helps
// tell a stopped receiver from a silent Live, and an error while reading that state just leaves it
// out.
std::string receiver_suffix(const live::AbletonOSCClient& osc_client) {
  try {
    const live::ReceiverDiagnostics diagnostics = osc_client.receiver_diagnostics();
    const std::string age = diagnostics.seconds_since_last_message
                                ? "il y a " + fixed(*diagnostics.seconds_since_last_message, 0) + "s"
                                : std::string("jamais");
    return std::string(" [récepteur OSC ") + (diagnostics.receiver_alive ? "actif" : "ARRÊTÉ") +
           ", dernier message reçu " + age + "]";
  } catch (...) {
    return {};
  }
}

}  // namespace

void EngineThread::_mark_ableton_unresponsive() {
  _ableton_unresponsive = true;
  _log("[avertissement] Ableton ne répond plus depuis " + fixed(ABLETON_UNRESPONSIVE_THRESHOLD_SECONDS, 0) +
       "s -- vérifie qu'Ableton Live est toujours ouvert et connecté." + receiver_suffix(_osc_client));
  // last_ok_at is the wall-clock time of the last position reading, whereas the silence itself is
  // measured on the steady clock.
  _event_queue.put("ableton_link", {{"unresponsive", true}, {"last_ok_at", _last_osc_success_wall}});
  if (_web_control_server) _web_control_server->set_ableton_unresponsive(true);
}

void EngineThread::_mark_ableton_responsive() {
  _ableton_unresponsive = false;
  _log("[avertissement] Ableton répond de nouveau.");
  _event_queue.put("ableton_link", {{"unresponsive", false}});
  if (_web_control_server) _web_control_server->set_ableton_unresponsive(false);
}

// Purely a measurement: the outcome is at most a log line, and the position followed by the engine
// is not changed.
void EngineThread::_observe_ltc_fallback_accuracy(double position_beats, std::optional<double> tempo,
                                                  const show::MarkerPtr& marker) {
  if (!_ltc_fallback_shadow) return;
  try {
    const std::optional<std::string> line =
        _ltc_fallback_shadow->observe(position_beats, tempo, marker ? std::optional<std::string>(marker->name)
                                                                     : std::nullopt);
    // Only errors in a row count, so one successful observation starts the count again.
    _ltc_fallback_shadow_failures = 0;
    if (line && !line->empty()) _log(*line);
  } catch (const std::exception& error) {
    // The first four errors in a row pass without a log line. The fifth destroys the shadow, and
    // the null check at the top then ends all later calls.
    if (++_ltc_fallback_shadow_failures < LTC_FALLBACK_SHADOW_MAX_FAILURES) return;
    _ltc_fallback_shadow.reset();
    _log("[ltc] Mesure de la précision du repli abandonnée après " + std::to_string(_ltc_fallback_shadow_failures) +
         " erreurs de suite (" + exception_type_name(error) +
         ") : sans effet sur le show, le repli lui-même n'est pas touché.");
  }
}

// The surveyed tempo belongs to this very song. The last known one may have been read during
// another song, so it is only the fallback.
std::optional<double> EngineThread::_tempo_for(const show::MarkerPtr& marker) const {
  if (marker) {
    auto surveyed = _marker_tempos.find(marker->name);
    if (surveyed != _marker_tempos.end()) return surveyed->second;
  }
  return _last_known_tempo;
}

}  // namespace gigrail::engine
