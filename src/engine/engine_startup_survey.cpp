// The start-up survey: while Live is stopped, the playhead visits every song and END_LIVE to read the tempo
// and signature in force there, so durations and countdowns hold in sets with several tempos; then it goes
// back to the first song.
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

// Time allowed for one stop of the survey. An unanswered try costs 0.06 s of settling plus up to
// 0.15 s of waiting, so tries end near 0.21, 0.42 and 0.63 s, and the third is the last.
constexpr double SURVEY_MOVE_BUDGET_S = 0.6;
constexpr double SURVEY_MOVE_SETTLE_S = 0.06;
constexpr double SURVEY_POSITION_TIMEOUT_S = 0.15;
constexpr double SURVEY_LANDED_BEATS = 0.5;
constexpr int SURVEY_QUERY_ATTEMPTS = 3;
constexpr double SURVEY_QUERY_TIMEOUT_S = 0.5;
constexpr double STARTUP_POSITION_TIMEOUT_S = 0.3;
constexpr double FIRST_SONG_TOLERANCE_BEATS = 0.05;

// Asks again only when no reply came or the reply was empty; the first non-empty reply ends the
// tries. A silent Live costs up to 3 x 0.5 = 1.5 s per value, and the stop flag prevents a further
// attempt.
std::optional<double> query_number(live::AbletonOSCClient& osc, std::string_view address,
                                   const std::atomic<bool>& stopping) {
  for (int attempt = 0; attempt < SURVEY_QUERY_ATTEMPTS && !stopping; ++attempt) {
    const auto reply = osc.query(address, {}, SURVEY_QUERY_TIMEOUT_S);
    if (reply && !reply->empty()) return live::osc_as_number(reply->front());
  }
  return std::nullopt;
}

// Accepts finite whole values only: 4.0 gives 4, 4.5 gives null. Infinity equals its own floor, so
// without the finiteness test it would reach the cast to int, which is undefined for it.
std::optional<int> whole(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || std::floor(*value) != *value) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

// Runs with the transport lock held and Live stopped, as `_start_up` arranges. The measurements
// are published before the playhead is sent back, so they stay usable even if that return fails.
void EngineThread::_run_deferred_startup_survey(const show::MarkerPtr& first_marker) {
  _startup_survey_pending = false;  // one attempt per engine start, even a failed one
  try {
    MarkerSurvey survey = _survey_marker_tempos();
    const auto engine = marker_engine();
    std::vector<std::string> names;
    // The same names the survey visits, so one absent from the tempo map is a stop that gave no
    // tempo.
    for (const auto& song : engine->markers()) names.push_back(song->name);
    if (const show::MarkerPtr end = engine->end_marker()) names.push_back(end->name);
    std::vector<std::string> missing;
    std::string measured;
    for (const std::string& name : names) {
      const auto tempo = survey.tempos.find(name);
      if (tempo == survey.tempos.end()) {
        missing.push_back(name);
        continue;
      }
      // Only a missing tempo counts as a failure; a missing numerator is shown as "?", as in
      // "Intro=120bpm/?".
      const auto numerator = survey.numerators.find(name);
      measured += (measured.empty() ? "" : ", ") + name + "=" + fixed(tempo->second, 0) + "bpm/" +
                  (numerator != survey.numerators.end() ? std::to_string(numerator->second) : "?");
    }
    {
      // This block must close before the durations are computed: `_compute_marker_durations` locks
      // the same non-recursive mutex and would deadlock.
      std::lock_guard lock(_survey_lock);
      _marker_tempos = std::move(survey.tempos);
      _marker_signature_numerators = std::move(survey.numerators);
      _marker_signature_denominators = std::move(survey.denominators);
    }
    if (_web_control_server) {
      nlohmann::json durations = nlohmann::json::object();
      for (const auto& [name, seconds] : _compute_marker_durations()) durations[name] = seconds;
      _web_control_server->set_marker_durations(durations);
    }
    if (!missing.empty()) {
      std::string joined;
      for (const auto& name : missing) joined += (joined.empty() ? "" : ", ") + name;
      _log("Mesure tempo/signature : échec pour " + std::to_string(missing.size()) + " marker(s) (" + joined +
           ") — repli sur le tempo courant pour eux (le décompte du temps restant peut être imprécis pour ces "
           "morceaux).");
    } else {
      _log("Tempo/signature mesurés pour tous les markers : " + measured);
    }

    // Without a reading, or with one within 0.05 beats of the first song, the playhead is left
    // where it is.
    const std::optional<double> reading = engine->get_current_song_time(STARTUP_POSITION_TIMEOUT_S);
    if (!reading || std::fabs(*reading - first_marker->position_beats) <= FIRST_SONG_TOLERANCE_BEATS) return;
    // A new generation lets a later action be recognised: if one arrives during the move, the
    // function returns without marking the first song's start as trusted.
    const long generation = _next_trigger_generation();
    _last_manual_trigger_at = steady_seconds();
    _reposition_while_stopped(first_marker, generation);
    if (_superseded(generation)) return;
    _mark_trusted_position(first_marker->position_beats);
    _log("Curseur repositionné sur '" + first_marker->name + "' au lancement.");
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Erreur inattendue lors du repositionnement au lancement (ignorée) : ") + error.what());
  }
}

// The transport is stopped throughout (the caller made sure of it), so the playhead moves make no sound.
EngineThread::MarkerSurvey EngineThread::_survey_marker_tempos() {
  MarkerSurvey survey;
  const auto engine = marker_engine();
  std::vector<std::pair<std::string, double>> stops;
  for (const auto& song : engine->markers()) stops.emplace_back(song->name, song->position_beats);
  if (const show::MarkerPtr end = engine->end_marker()) stops.emplace_back(end->name, end->position_beats);
  // A stop request ends the visits and returns what was read so far; the caller then reports the
  // unvisited names as missing.
  for (const auto& [name, position] : stops) {
    if (_stopping()) break;
    const double deadline = steady_seconds() + SURVEY_MOVE_BUDGET_S;
    do {
      _send_position_set(position);
      std::this_thread::sleep_for(std::chrono::duration<double>(SURVEY_MOVE_SETTLE_S));
      const auto landed = engine->get_current_song_time(SURVEY_POSITION_TIMEOUT_S);
      if (landed && std::fabs(*landed - position) <= SURVEY_LANDED_BEATS) break;
    } while (steady_seconds() < deadline && !_stopping());
    // Each value is stored only when it was read, so the three maps can hold different names.
    // Songs that share a name share one entry, and the last value read replaces the earlier one.
    if (const auto tempo = query_number(_osc_client, live::TEMPO_GET_ADDRESS, _stop_flag)) survey.tempos[name] = *tempo;
    if (const auto numerator = whole(query_number(_osc_client, live::SIGNATURE_NUMERATOR_GET_ADDRESS, _stop_flag)))
      survey.numerators[name] = *numerator;
    if (const auto denominator = whole(query_number(_osc_client, live::SIGNATURE_DENOMINATOR_GET_ADDRESS, _stop_flag)))
      survey.denominators[name] = *denominator;
  }
  return survey;
}

std::optional<double> EngineThread::surveyed_tempo(const std::string& song_name) const {
  std::lock_guard lock(_survey_lock);
  const auto tempo = _marker_tempos.find(song_name);
  return tempo == _marker_tempos.end() ? std::nullopt : std::optional<double>(tempo->second);
}

// Seconds are beats divided by beats per second: 240 beats at 120 bpm give 240 / 2 = 120 s. A song
// with no known length or no positive tempo is left out of the map.
std::map<std::string, double> EngineThread::_compute_marker_durations() {
  const auto engine = marker_engine();
  const show::MarkerPtr end = engine->end_marker();
  const std::optional<double> fallback_end = end ? std::optional<double>(end->position_beats) : std::nullopt;
  std::map<std::string, double> tempos;
  {
    // Copies the tempos so that the lock is not held during the calls into the show model.
    std::lock_guard lock(_survey_lock);
    tempos = _marker_tempos;
  }
  std::map<std::string, double> durations;
  for (const auto& song : engine->markers()) {
    const auto tempo = tempos.find(song->name);
    const std::optional<double> beats = engine->get_marker_duration_beats(song, fallback_end);
    if (!beats || tempo == tempos.end() || tempo->second <= 0.0) continue;
    durations[song->name] = *beats / (tempo->second / 60.0);
  }
  return durations;
}

}  // namespace gigrail::engine
