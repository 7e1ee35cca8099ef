/*
 * Holds the simulator's current misbehaviour behind one mutex, so a request can change it while
 * other threads ask about it. A request is merged into a copy of the settings, which replaces them
 * once it has passed validation. Queries lock, read and return, but two of them also change state:
 * drawing a lost reply advances the random generator, and ignoring a STOP uses up one of a count.
 */
#include "faults.hpp"

#include <cmath>

namespace livesim {

using nlohmann::json;

Faults::Faults(FaultSettings initial, std::uint32_t seed) : _settings(initial), _random(seed) {}

// Works on a copy, so a wrong type or an out-of-range number in one key means that no key of the
// request takes effect.
bool Faults::apply(const json& request, std::int64_t now_us, std::string& error) {
  FaultSettings next;
  {
    std::lock_guard lock(_mutex);
    next = _settings;
  }
  try {
    if (request.contains("reply_loss_rate")) next.reply_loss_rate = request["reply_loss_rate"].get<double>();
    if (request.contains("reply_latency_ms")) next.reply_latency_ms = request["reply_latency_ms"].get<double>();
    if (request.contains("silence_s")) {
      const json& silence = request["silence_s"];
      next.silent_until_told = silence.is_string() && silence.get<std::string>() == "until_told";
      // Both forms of silence are overwritten before the number is looked at, so 0 ends any
      // silence. With now_us at 1000000, a value of 2.5 sets the end to 3500000.
      next.silent_until_us.reset();
      if (silence.is_number() && silence.get<double>() > 0.0)
        next.silent_until_us = now_us + std::llround(silence.get<double>() * 1e6);
      else if (!silence.is_number() && !next.silent_until_told)
        throw std::invalid_argument("silence_s: seconds, 0 or \"until_told\"");
    }
    if (request.contains("ignore_stops")) next.ignore_stops = request["ignore_stops"].get<int>();
    if (request.contains("midi_unwired")) next.midi_unwired = request["midi_unwired"].get<bool>();
    if (request.contains("confirmation_delay_ms"))
      next.confirmation_delay_ms = request["confirmation_delay_ms"].get<double>();
    if (request.contains("frozen")) next.frozen = request["frozen"].get<bool>();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  if (next.reply_loss_rate < 0.0 || next.reply_loss_rate > 1.0 || next.reply_latency_ms < 0.0 ||
      next.ignore_stops < 0 || next.confirmation_delay_ms < 0.0) {
    error = "fault value out of range";
    return false;
  }
  std::lock_guard lock(_mutex);
  _settings = next;
  return true;
}

// Returns to the struct's defaults, not to the settings given at construction, and does not reseed
// the random generator.
void Faults::clear() {
  std::lock_guard lock(_mutex);
  _settings = FaultSettings{};
}

bool Faults::osc_silent(std::int64_t now_us) const {
  std::lock_guard lock(_mutex);
  return _settings.silent_until_told || (_settings.silent_until_us && now_us < *_settings.silent_until_us);
}

bool Faults::drop_reply() {
  std::lock_guard lock(_mutex);
  // A rate of 0 returns before the draw, so it leaves the seeded sequence where it was.
  if (_settings.reply_loss_rate <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(_random) < _settings.reply_loss_rate;
}

double Faults::reply_latency_ms() const {
  std::lock_guard lock(_mutex);
  return _settings.reply_latency_ms;
}

// Test and decrement share one lock, so two threads cannot use up the same STOP. A count of 2
// gives true, true, then false.
bool Faults::consume_ignored_stop() {
  std::lock_guard lock(_mutex);
  if (_settings.ignore_stops <= 0) return false;
  --_settings.ignore_stops;
  return true;
}

bool Faults::midi_unwired() const {
  std::lock_guard lock(_mutex);
  return _settings.midi_unwired;
}

double Faults::confirmation_delay_ms() const {
  std::lock_guard lock(_mutex);
  return _settings.confirmation_delay_ms;
}

bool Faults::frozen() const {
  std::lock_guard lock(_mutex);
  return _settings.frozen;
}

json Faults::to_json(std::int64_t now_us) const {
  std::lock_guard lock(_mutex);
  json silence = nullptr;
  // The open-ended silence wins over a timed one. A timed one is reported as the seconds left, and
  // as null once it has run out.
  if (_settings.silent_until_told)
    silence = "until_told";
  else if (_settings.silent_until_us && now_us < *_settings.silent_until_us)
    silence = static_cast<double>(*_settings.silent_until_us - now_us) / 1e6;
  return {{"reply_loss_rate", _settings.reply_loss_rate},
          {"reply_latency_ms", _settings.reply_latency_ms},
          {"silence_s", silence},
          {"ignore_stops", _settings.ignore_stops},
          {"midi_unwired", _settings.midi_unwired},
          {"confirmation_delay_ms", _settings.confirmation_delay_ms},
          {"frozen", _settings.frozen}};
}

}  // namespace livesim
