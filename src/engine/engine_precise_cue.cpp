// The precise section-cue jump: when a section that carries a cue ends within a few seconds, the position jump
// leaves at an instant computed from the beat Live pushes, early by the slowest position confirmation seen, so
// the target section starts on the beat. The destination is read at the send instant: a cue changed on the
// tablets meanwhile fires to its new target, a removed one fires nothing.
#include <chrono>
#include <cmath>
#include <exception>

#include "core/wall_clock.hpp"
#include "engine/engine_constants.hpp"
#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/precise_timing.hpp"
#include "engine/steady_seconds.hpp"
#include "show/loop_rules.hpp"

namespace gigrail::engine {

namespace {

// Builds the one diagnostic line shared by the abandon outcomes below. The flag chooses the
// ending: true says that the reactive detection takes over, false closes the sentence because a
// newer action already decides what happens next.
std::string cue_abandon_line(const std::string& section, const std::string& reason, bool falls_back) {
  return "[diag] Cue précis abandonné pour '" + section + "' : " + reason +
         (falls_back ? " -- repli sur la détection réactive." : ".");
}

// A loop on this very section, not released, keeps the playhead inside it: its cue must not fire.
bool loop_covers_section(const std::optional<show::ActiveLoop>& loop, const show::SubMarker& section) {
  // The loop is dereferenced only after the first test has succeeded, so the two conditions must
  // keep this order. A loop whose release was requested no longer counts, since the playhead will
  // then run past the section end and the cue may fire.
  return show::is_loop_active_on_section(loop, section.song_name, section.section_name, section.position_beats) &&
         !loop->release_requested;
}

}  // namespace

// Uses the latency samples of position commands, which are kept apart from those of the STOP in
// _midi_stop_latency_samples_ms.
double EngineThread::_position_jump_lead_beats_for(std::optional<double> tempo) const {
  return position_jump_lead_beats(tempo, _midi_position_latency_samples_ms);
}

show::SubMarkerPtr EngineThread::_section_at(const show::MarkerPtr& song, double t) const {
  // The interval is half-open, so a shared boundary belongs to the later section: with sections 16
  // to 32 and 32 to 48, t = 32 gives the second one. The first match wins.
  for (const show::SubMarkerPtr& section : _engine->sub_markers_of(song->name))
    if (section->position_beats <= t && t < section->end_beats) return section;
  // A position in a gap between sections, or outside them all, gives a null pointer that the
  // caller must test.
  return nullptr;
}

std::optional<std::string> EngineThread::_next_section_name_in_song(const show::MarkerPtr& song,
                                                                    double end_beats) const {
  // Boundaries are compared within a tolerance because they are floating-point beats. The first
  // section starting close enough to end_beats gives the name.
  for (const show::SubMarkerPtr& section : _engine->sub_markers_of(song->name))
    if (std::fabs(section->position_beats - end_beats) <= show::SECTION_START_MATCH_BEATS) return section->section_name;
  // Nothing in this song starts at that beat, as after its last section. An empty result never
  // equals a cue's target name, so the jump is then scheduled.
  return std::nullopt;
}

// Decides from position t whether the current section's cue must be scheduled, and hands the
// timing to a background task. Tests that may turn out differently on a later call come before the
// section is claimed, so failing one of them costs nothing and the next call tries again.
void EngineThread::_consider_precise_cue_jump(const show::MarkerPtr& song, double t) {
  if (!_transport_is_playing || !MIDI_POSITION_SET_ENABLED || !_midi_link_open() || !_web_control_server) return;
  const show::SubMarkerPtr section = _section_at(song, t);
  // A section without a name or with no length is refused: it could neither be looked up as a cue
  // nor give a usable end.
  if (!section || section->section_name.empty() || section->end_beats <= section->position_beats) return;
  std::optional<show::ActiveLoop> loop;
  {
    // The loop is copied under its lock, so the lock is already released for the cue lookup and
    // the calculations that follow.
    std::lock_guard lock(_transport_lock);
    loop = _active_loop;
  }
  if (loop_covers_section(loop, *section)) return;
  // The start beat is part of the key, so two sections with the same name in one song are
  // scheduled separately.
  const SectionKey key{song->name, section->section_name, section->position_beats};
  // While the key is unchanged, later calls inside the window stop here. Without this test each of
  // them would start another background jump for the same section.
  if (_precise_cue_scheduled_for == key) return;
  const std::optional<SectionCueTarget> cue =
      _web_control_server->get_section_cue(song->name, section->section_name, section->position_beats);
  const auto surveyed = _marker_tempos.find(song->name);
  // Only a tempo surveyed for this song is accepted, and it must be positive because the next
  // steps divide by it.
  if (!cue || surveyed == _marker_tempos.end() || surveyed->second <= 0.0) return;
  const double tempo = surveyed->second;
  // Beats are turned into seconds: with the section ending at beat 64, t = 58 and 120 BPM, 6 * 60
  // / 120 gives 3 seconds.
  const double seconds_to_end = (section->end_beats - t) * 60.0 / tempo;
  if (seconds_to_end < 0.0 || seconds_to_end > PRECISE_CUE_SCHEDULE_WINDOW_S) return;

  // Claimed before the natural-target test, so that this test and its log line also happen once
  // for the section rather than on each call.
  _precise_cue_scheduled_for = key;
  // Both name and start beat must agree. A cue aimed at a section of the same name elsewhere in
  // the song is a real jump and still has to be sent.
  if (_next_section_name_in_song(song, section->end_beats) == cue->target_name &&
      std::fabs(cue->target_start_beats - section->end_beats) <= show::SECTION_START_MATCH_BEATS) {
    _log("[diag-detail] Cue précis '" + section->section_name + "' : cible déjà atteinte naturellement, rien à programmer.");
    return;
  }
  // The lead is subtracted from the section end: an end at beat 64 with a lead of 0.25 beat aims
  // the send at 63.75. The cue's target plays no part in this instant, so a target changed later
  // leaves the timing valid.
  const double send_at = section->end_beats - _position_jump_lead_beats_for(tempo);
  _log("[diag-detail][CUE PRÉCIS] Programmé pour '" + section->section_name + "' -> '" + cue->target_name +
       "' (envoi visé à " + fixed(send_at, 2) + " beats).");
  // The generation is noted at scheduling time. If _trigger_generation has changed when the task
  // wakes, _superseded reports it and the jump is dropped.
  long generation = 0;
  {
    std::lock_guard lock(_trigger_lock);
    generation = _trigger_generation;
  }
  // Everything is captured by value, because the task outlives this call and its local section,
  // cue and key.
  _start_background("PreciseCueJump", [this, send_at, tempo, key, generation] {
    _schedule_precise_cue_jump(send_at, tempo, key, generation);
  });
}

// Waits for the send instant, takes the decision again, then reads, clears and sends the cue in
// that order. The key is taken by value so that the names bound to it below stay valid for the
// whole wait.
void EngineThread::_schedule_precise_cue_jump(double send_at_beats, double tempo, SectionKey section_key,
                                              long generation, double safety_timeout_s) {
  const auto& [song, section, start] = section_key;
  try {
    const PreciseWait wait = _wait_for_precise_instant(send_at_beats, tempo, generation, safety_timeout_s);
    // Only the due outcome leaves this switch towards the send; the others return. The end of the
    // engine is the one that returns without a log line, and being superseded is the one logged
    // without a fallback.
    switch (wait.outcome) {
      case PreciseWaitOutcome::no_position:
        _log(cue_abandon_line(section, "aucune position connue pour ancrer le calcul", true));
        return;
      case PreciseWaitOutcome::no_beat:
        _log(cue_abandon_line(section, "aucun battement reçu à temps", true));
        return;
      case PreciseWaitOutcome::superseded_before_anchor:
        _log(cue_abandon_line(section, "supplanté par une action plus récente pendant l'attente du battement", false));
        return;
      case PreciseWaitOutcome::no_estimate:
        _log(cue_abandon_line(section, "impossible d'estimer la position à l'instant du battement", true));
        return;
      case PreciseWaitOutcome::already_passed:
        _log(cue_abandon_line(section, "déjà dépassée au moment de l'ancrage (beat ancré=" + fixed(wait.anchored_beat, 0) + ")",
                              true));
        return;
      case PreciseWaitOutcome::over_budget:
        _log(cue_abandon_line(section, "attente calculée (" + fixed(wait.wait_s, 1) + "s) au-delà du budget de sécurité",
                              true));
        return;
      case PreciseWaitOutcome::ending:
        return;
      case PreciseWaitOutcome::due:
        break;
    }
    // The decision is taken again now: the show may have moved on, or a loop may hold this section.
    if (_superseded(generation) || !_precise_cue_decision_holds(section_key)) {
      _log("[diag] Cue précis annulé pour '" + section + "' juste avant l'envoi : supplanté par une action plus récente.");
      return;
    }
    // Looked up with the key noted at scheduling, but the target comes from this reading. The cue
    // seen when the jump was scheduled is not used for the send.
    const std::optional<SectionCueTarget> cue = _web_control_server->get_section_cue(song, section, start);
    if (!cue) {
      _log("[diag] Cue précis annulé pour '" + section + "' : cue retiré ou modifié entre-temps -- rien à envoyer.");
      return;
    }
    // The cue is consumed before the command leaves, and stays consumed even if the send point
    // absorbs the command.
    _web_control_server->clear_section_cue(song, section, start, false);
    // Both clocks are read just before the send, so the time spent sending counts in what is
    // measured from them.
    const double sent_at = steady_seconds();
    const double sent_at_wall = wall_clock_seconds();
    const PositionCommandRoute route = _send_position_command(cue->target_start_beats);
    // An absorbed command started no jump, so nothing is recorded for it.
    if (route != PositionCommandRoute::absorbed) {
      // The loop's records of a jump in flight, after the send so their lock never delays it.
      std::lock_guard lock(_transport_lock);
      _record_section_cue_jump(cue->target_start_beats, route, sent_at, sent_at_wall);
    }
    _log("[MIDI] Cue précis '" + section + "'@" + fixed(start, 2) + " -> '" + cue->target_name + "'@" +
         fixed(cue->target_start_beats, 2) + " envoyé.");
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Erreur inattendue dans le cue précis (ignorée) : ") + error.what());
  }
}

// Judges from the last decision published by _publish_precise_stop_decision, without querying
// Live. No decision yet, or one about another song, refuses the send. The stop_wanted flag is not
// consulted, since it concerns the automatic stop alone.
bool EngineThread::_precise_cue_decision_holds(const SectionKey& section_key) const {
  const auto& [song, section, start] = section_key;
  std::lock_guard lock(_precise_decision_lock);
  if (!_precise_decision || _precise_decision->song != song) return false;
  // Rebuilds just enough of the section for loop_covers_section, which reads the song, the section
  // name and the start. The start is repeated as the last value only to fill a field that this
  // test ignores.
  const show::SubMarker covered{song, section, start, start};
  return !loop_covers_section(_precise_decision->active_loop, covered);
}

}  // namespace gigrail::engine
