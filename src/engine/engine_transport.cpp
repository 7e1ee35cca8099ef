// The STOP send point, how early a stop must leave, and the position-confirmation figures.
#include <algorithm>

#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"
#include "ltc/ltc_fallback_shadow.hpp"

namespace gigrail::engine {

// Every production STOP leaves here. The STOP goes first: the count-in mute and closing an announcement's
// audio stream (about 100 ms) would otherwise delay every automatic stop by that much.
bool EngineThread::_send_stop_command() {
  const double now = steady_seconds();
  // The precise scheduler and the polling path may both stop the same song end.
  if (now - _last_stop_sent_at < STOP_DEDUPLICATION_S) return false;
  _last_stop_sent_at = now;
  _transport_is_playing = false;
  // A MIDI failure never costs the STOP itself.
  const bool sent_by_midi = _midi_stop_test_mode && _midi_link_open() && _midi_test_client->send_stop();
  if (!sent_by_midi) _osc_client.send(live::TRANSPORT_STOP_ADDRESS);
  _force_countin_muted();
  _cut_announcement();
  return true;
}

double EngineThread::_stop_lead_beats_for(const show::MarkerPtr& song) const {
  double effective_latency_ms = 0.0;
  if (_midi_stop_test_mode) {
    effective_latency_ms = _midi_stop_latency_ms.value_or(0.0);
  } else {
    effective_latency_ms =
        std::max(_stop_latency_ms.value_or(AUTO_STOP_LEAD_BEATS), OSC_STOP_LATENCY_FLOOR_MS) + _stop_latency_offset_ms;
  }
  const double total_ms = std::max(0.0, effective_latency_ms);
  std::optional<double> tempo;
  if (song) {
    auto surveyed = _marker_tempos.find(song->name);
    if (surveyed != _marker_tempos.end() && surveyed->second != 0.0) tempo = surveyed->second;
  }
  if (!tempo) return _midi_stop_test_mode ? 0.0 : AUTO_STOP_LEAD_BEATS;
  return std::min(total_ms / 1000.0 * *tempo / 60.0, MAX_STOP_LEAD_BEATS);
}

void EngineThread::_record_midi_position_latency_sample(double delay_ms) {
  _midi_position_latency_samples_ms.push_back(delay_ms);
  if (_midi_position_latency_samples_ms.size() > static_cast<std::size_t>(LATENCY_SAMPLES_KEPT))
    _midi_position_latency_samples_ms.erase(_midi_position_latency_samples_ms.begin());
  const double median = ltc::median_of(_midi_position_latency_samples_ms);
  _log("[diag-detail][MIDI POSITION] confirmé en " + fixed(delay_ms, 0) + "ms (médiane=" + fixed(median, 0) + "ms).");
}

}  // namespace gigrail::engine
