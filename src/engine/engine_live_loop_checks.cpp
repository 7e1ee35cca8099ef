// Live's arrangement loop switch: a loop left on is switched off when the engine starts, and one switched on
// later without the program is reported to the musician, never switched off here.
#include <cstdio>
#include <exception>

#include "engine/engine_thread.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

// Up to three queries, for the switch, the start and the length, make one reading of Live's loop.
// The startup check acts on a single reading. The recurring check compares the reading with
// _active_loop, warns once after two foreign readings and lifts the warning when the loop goes off
// or the program has one armed. Both checks log standard exceptions and carry on, so a failed
// check does not stop their caller.
constexpr double LIVE_LOOP_TIMEOUT_S = 0.5;
constexpr int FOREIGN_LOOP_CONFIRMATIONS = 2;  // consecutive readings before a foreign loop is reported

std::optional<double> first_number(const std::optional<live::OscArguments>& reply) {
  if (!reply || reply->empty()) return std::nullopt;
  return live::osc_as_number(reply->front());
}

std::string describe_loop_span(std::optional<double> start, std::optional<double> end) {
  if (!start || !end) return "des bornes illisibles";
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%.1f → %.1f beats", *start, *end);
  return buffer;
}

}  // namespace

// An empty result means that the switch could not be read, which callers must keep apart from a
// loop that is off.
std::optional<EngineThread::LiveLoopReading> EngineThread::_read_live_loop() {
  const auto reply = _osc_client.query(live::LOOP_GET_ADDRESS, {}, LIVE_LOOP_TIMEOUT_S);
  if (!reply || reply->empty()) return std::nullopt;
  const std::optional<double> switch_value = live::osc_as_number(reply->front());
  // The round trip through an integer rejects fractions: 1.0 comes back equal, 0.5 comes back as 0
  // and is refused.
  if (!switch_value || static_cast<double>(static_cast<long long>(*switch_value)) != *switch_value) return std::nullopt;
  // With the switch off the bounds are not needed, which saves two queries of up to 0.5 s each.
  if (*switch_value == 0.0) return LiveLoopReading{};
  LiveLoopReading reading{.on = true};
  const auto start = first_number(_osc_client.query(live::LOOP_START_GET_ADDRESS, {}, LIVE_LOOP_TIMEOUT_S));
  const auto length = first_number(_osc_client.query(live::LOOP_LENGTH_GET_ADDRESS, {}, LIVE_LOOP_TIMEOUT_S));
  // Live gives a start and a length, so a start of 16 and a length of 8 make an end of 24. The
  // bounds are set as a pair or not at all; without them the loop is still reported as on.
  if (start && length) {
    reading.start = start;
    reading.end = *start + *length;
  }
  return reading;
}

void EngineThread::_clear_stale_live_loop_at_startup() {
  try {
    const std::optional<LiveLoopReading> loop = _read_live_loop();
    // An unreadable switch is left alone, just like one that is already off.
    if (!loop || !loop->on) return;
    _osc_client.send(live::LOOP_SET_ADDRESS, {0});  // only the switch: the bounds stay as the musician set them
    _log("Boucle Ableton désactivée au lancement : elle était allumée sur " + describe_loop_span(loop->start, loop->end) +
         " sans que Gigrail l'ait armée (reste d'un ancien essai, ou set enregistré avec le bouton Loop allumé) -- "
         "sans cela le morceau n'aurait jamais pu se terminer.");
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Contrôle de la boucle Ableton au lancement impossible (ignoré) : ") + error.what());
  }
}

void EngineThread::_check_foreign_loop() {
  try {
    const std::optional<LiveLoopReading> loop = _read_live_loop();
    // Without an answer nothing changes: the count so far and a standing warning both stay.
    if (!loop) return;
    bool armed_by_us = false;
    {
      // Taken after the queries and only to look at _active_loop, so waiting for Live's replies
      // does not hold up the engine loop.
      std::lock_guard lock(_transport_lock);
      armed_by_us = _active_loop.has_value();
    }
    if (!loop->on || armed_by_us) {
      // Either case ends the run of foreign readings. The all-clear below is given only if a
      // warning had been raised before.
      _foreign_loop_reads = 0;
      if (!_foreign_loop_flagged) return;
      _foreign_loop_flagged = false;
      _log("La boucle Ableton est éteinte -- l'avertissement est levé.");
      if (_web_control_server) _web_control_server->set_foreign_loop(false);
      return;
    }
    ++_foreign_loop_reads;
    // The first foreign reading is only counted, the second raises the warning, and later ones
    // stop here so that it is not repeated. With checks 3 s apart, a loop switched on for a moment
    // can go unreported.
    if (_foreign_loop_reads < FOREIGN_LOOP_CONFIRMATIONS || _foreign_loop_flagged) return;
    _foreign_loop_flagged = true;
    _log("⚠️ Une boucle Ableton est active (" + describe_loop_span(loop->start, loop->end) +
         ") alors que Gigrail n'en a armé aucune : le morceau ne se terminera pas tant qu'elle reste allumée. "
         "Éteins le bouton Loop dans Ableton.");
    if (_web_control_server) _web_control_server->set_foreign_loop(true);
  } catch (const std::exception& error) {
    _log(std::string("⚠️ Contrôle de la boucle Ableton impossible (ignoré) : ") + error.what());
  }
}

}  // namespace gigrail::engine
