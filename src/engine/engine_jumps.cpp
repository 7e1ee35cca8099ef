// Moving the playhead while Live plays: to a song (MIDI jump slot, else the cue-point jump by name), to a
// beat position for a section cue (MIDI position digits, else the song-time set), and by a relative nudge.
#include <chrono>
#include <cmath>
#include <exception>

#include "core/wall_clock.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/steady_seconds.hpp"
#include "engine/transport_rules.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

// Jumps to a song or to a beat position try MIDI first and fall back to OSC when the link is
// closed or the send fails. For a song, the chronological index among the cue points serves as the
// MIDI slot; without an engine or a marker there is no index. A section cue that was sent leaves a
// trusted position, a pending jump and, over MIDI, a pending confirmation, which the engine loop
// uses in its next passes. A nudge is relative, leaves none of these records and takes
// _transport_lock itself.
std::optional<int> EngineThread::_chronological_index_of(const show::MarkerPtr& marker) {
  const auto engine = marker_engine();
  if (!engine || !marker) return std::nullopt;
  return chronological_index_of(engine->cue_points(), marker->name);
}

// The slots run from 0 to 719: a song at index 719 can go by MIDI, one at 720 goes by name over
// OSC.
bool EngineThread::_jump_goes_by_midi(const show::MarkerPtr& marker) {
  if (!MIDI_JUMP_WHILE_PLAYING_ENABLED || !_midi_link_open()) return false;
  const std::optional<int> index = _chronological_index_of(marker);
  return index && *index < MIDI_JUMP_MAX_SLOTS;
}

void EngineThread::_send_jump_command(const show::MarkerPtr& marker) {
  if (!marker) return;
  if (_jump_goes_by_midi(marker)) {
    const int index = *_chronological_index_of(marker);
    if (_midi_test_client->send_jump_to_index(index)) {
      _log("[diag-detail][MIDI JUMP] '" + marker->name + "' (index chrono=" + std::to_string(index) +
           ") envoyé par MIDI (lecture en cours).");
      return;
    }
    // A failed send does not return, so control reaches the OSC jump below and the song is still
    // requested.
    _log("⚠️ [MIDI JUMP] échec pour '" + marker->name + "' (" + _midi_test_client->last_error() +
         ") -- repli sur OSC.");
  }
  _osc_client.send(live::CUE_JUMP_ADDRESS, {marker->name});
}

// A cue absorbed by the de-duplication is the same cue already sent: nothing of it is recorded again.
bool EngineThread::_send_section_cue_jump(double target_beats) {
  // Both clocks are read before the send, so that even a very quick confirmation is not stamped
  // earlier than its command. The steady time ages the pending jump; the wall time is compared
  // with the arrival stamp of the MIDI confirmation.
  const double sent_at = steady_seconds();
  const double sent_at_wall = wall_clock_seconds();
  const PositionCommandRoute route = _send_position_command(target_beats);
  if (route == PositionCommandRoute::absorbed) return false;
  _record_section_cue_jump(target_beats, route, sent_at, sent_at_wall);
  return route == PositionCommandRoute::midi;
}

// The target is marked trusted before Live confirms it, and the pending jump lets the engine loop
// mask readings still taken at the old position. Only the MIDI route awaits a confirmation.
void EngineThread::_record_section_cue_jump(double target_beats, PositionCommandRoute route, double sent_at,
                                            double sent_at_wall) {
  _mark_trusted_position(target_beats);
  _cue_jump_pending = PendingCueJump{target_beats, sent_at};
  if (route == PositionCommandRoute::midi) _midi_position_confirm_pending = sent_at_wall;
}

EngineThread::PositionCommandRoute EngineThread::_send_position_command(double target_beats) {
  const double now = steady_seconds();
  // The reactive and the precise cue paths may both fire for the same cue.
  if (now - _last_cue_jump_sent_at < STOP_DEDUPLICATION_S) return PositionCommandRoute::absorbed;
  // Stamped before either route is tried, so it covers both. A second command 0.1 s later is
  // absorbed, one 0.3 s later goes out.
  _last_cue_jump_sent_at = now;
  if (MIDI_POSITION_SET_ENABLED && _midi_link_open()) {
    if (_midi_test_client->send_position_jump(target_beats)) {
      _log("[diag-detail][MIDI POSITION] " + fixed(target_beats, 2) + " beats envoyé par MIDI.");
      return PositionCommandRoute::midi;
    }
    _log("⚠️ [MIDI POSITION] échec pour " + fixed(target_beats, 2) + " beats (" + _midi_test_client->last_error() +
         ") -- repli sur OSC.");
  }
  _send_position_set(target_beats);
  return PositionCommandRoute::osc;
}

void EngineThread::_send_position_set(double target_beats) {
  _osc_client.send(live::CURRENT_SONG_TIME_SET_ADDRESS, {static_cast<float>(target_beats)});
}

// Converts seconds to beats with the tempo: 2 s at 120 BPM are 4 beats forward, -2 s are 4 back.
// The result is the number of beats sent, or nullopt when nothing was sent, which includes a lock
// not obtained within 0.2 s.
std::optional<double> EngineThread::nudge_playback_seconds(double seconds) {
  try {
    if (seconds == 0.0) return std::nullopt;
    const auto engine = marker_engine();
    if (!engine) return std::nullopt;
    std::unique_lock lock(_transport_lock, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::duration<double>(NUDGE_LOCK_TIMEOUT_S))) return std::nullopt;
    std::optional<double> tempo = _last_known_tempo;
    // The tempo last read from Live comes first. Before there is one, the surveyed tempo of the
    // current song stands in.
    if (!tempo) {
      const show::MarkerPtr current = engine->current_marker();
      auto surveyed = current ? _marker_tempos.find(current->name) : _marker_tempos.end();
      if (surveyed != _marker_tempos.end()) tempo = surveyed->second;
    }
    if (!tempo || *tempo <= 0.0) return std::nullopt;
    // While suppression is on, the engine is still waiting for Live to start, so there is no
    // running playback to nudge.
    if (!_transport_is_playing || _suppress_until_playing) return std::nullopt;
    const double beats = seconds * *tempo / 60.0;
    _osc_client.send(live::SONG_JUMP_BY_ADDRESS, {static_cast<float>(beats)});
    return beats;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace gigrail::engine
