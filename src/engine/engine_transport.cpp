// The STOP send point, how early a stop must leave, and the position-confirmation figures.
#include "core/settings.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/precise_timing.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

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
  std::optional<double> tempo;
  if (song) {
    if (auto surveyed = _marker_tempos.find(song->name); surveyed != _marker_tempos.end()) tempo = surveyed->second;
  }
  std::optional<double> midi_latency_ms;
  {
    std::lock_guard lock(_midi_latency_lock);
    midi_latency_ms = _midi_stop_latency_ms;
  }
  return stop_lead_beats(_midi_stop_test_mode, midi_latency_ms, _stop_latency_ms, _stop_latency_offset_ms, tempo);
}

// Only the main loop records position samples; the window survives restarts through the settings.
void EngineThread::_record_midi_position_latency_sample(double delay_ms) {
  push_latency_sample(_midi_position_latency_samples_ms, delay_ms, LATENCY_SAMPLES_KEPT);
  const double median = latency_median(_midi_position_latency_samples_ms);
  _midi_position_latency_ms = median;
  const std::vector<double> window = _midi_position_latency_samples_ms;
  update_settings([median, &window](nlohmann::json& settings) {
    settings["midi_position_latency_ms"] = median;
    settings["midi_position_latency_samples_ms"] = window;
  });
  _log("[diag-detail][MIDI POSITION] confirmé en " + fixed(delay_ms, 0) + "ms (médiane=" + fixed(median, 0) + "ms).");
}

}  // namespace gigrail::engine
