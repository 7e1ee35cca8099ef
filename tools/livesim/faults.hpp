#pragma once
// The misbehaviours the simulator puts on when asked: from the command line at start, then from the control
// channel. Thread-safe; every reader asks at the moment it acts.

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

namespace livesim {

struct FaultSettings {
  double reply_loss_rate = 0.0;      // 0..1, each outgoing OSC message dropped with this probability
  double reply_latency_ms = 0.0;     // added to every OSC reply after its tick
  std::optional<std::int64_t> silent_until_us;  // OSC neither applied nor answered before this instant
  bool silent_until_told = false;
  int ignore_stops = 0;              // STOPs (MIDI note or OSC stop_playing) still to ignore
  bool midi_unwired = false;         // ports open, notes ignored, no confirmations
  double confirmation_delay_ms = 0.0;  // MIDI confirmations held back this long
  bool frozen = false;               // the audio engine hangs (applied by the simulator to its transport)
};

class Faults {
 public:
  explicit Faults(FaultSettings initial, std::uint32_t seed);
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // Applies the keys present in `request` (README: "fault" command); false with `error` on a bad value.
  bool apply(const nlohmann::json& request, std::int64_t now_us, std::string& error);
  void clear();

  bool osc_silent(std::int64_t now_us) const;
  bool drop_reply();  // draws the loss
  double reply_latency_ms() const;
  bool consume_ignored_stop();  // true when this STOP must be ignored
  bool midi_unwired() const;
  double confirmation_delay_ms() const;
  bool frozen() const;
  nlohmann::json to_json(std::int64_t now_us) const;

 private:
  mutable std::mutex _mutex;
  FaultSettings _settings;
  std::mt19937 _random;
};

}  // namespace livesim
