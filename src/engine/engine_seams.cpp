// Operations the loop calls whose full form comes with their own features (precise stop,
// count-in muting, voice announcements, live view).
// Each does here what the show needs until then, and nothing it cannot do right.
#include <exception>

#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

// No voice announcer yet: nothing to preload.
void EngineThread::_preload_announcements() {}

// The count-in track stays as the start muted it.
void EngineThread::_resync_countin_mute_state(double) {}

// A STOP in the middle of a count-in clip must not leave it sounding at the next start.
void EngineThread::_force_countin_muted() {
  const auto engine = marker_engine();
  if (!engine || _countin_muted) return;
  const std::optional<int> track = engine->countin_track_index();
  if (!track) return;
  _osc_client.send(live::TRACK_MUTE_SET_ADDRESS, {*track, 1});
  _countin_muted = true;
}

// No voice announcer yet: nothing can be sounding.
void EngineThread::_cut_announcement() {}

void EngineThread::_push_ltc_live_view_and_tts(const show::MarkerPtr&, double) {}

// The second half of a pass, outside the transport lock, on a position Live gave this pass. For now it
// schedules the precise section-cue jumps; the tablets' live view, planned loops and announcements come with
// their own features.
void EngineThread::_run_live_view_pass(double pass_start) {
  if (!_web_control_server || _ableton_unresponsive || !_last_known_position_beats ||
      _last_known_position_at < pass_start)
    return;
  const show::MarkerPtr song = _engine->current_marker();
  if (!song) return;
  try {
    _consider_precise_cue_jump(song, *_last_known_position_beats);
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Erreur inattendue dans la boucle de suivi (infos tablette, ignorée) : ") + error.what());
  }
}

}  // namespace gigrail::engine
