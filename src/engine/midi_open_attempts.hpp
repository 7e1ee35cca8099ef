#pragma once
// Opening the MIDI transport link at engine start: a few tries, because a MIDI service that is still coming
// up often refuses the first one; a port that does not exist ends them at once (it will not appear by itself).
#include <functional>
#include <optional>
#include <string>

namespace gigrail::engine {

inline constexpr int MIDI_OPEN_ATTEMPTS = 3;
inline constexpr double MIDI_OPEN_RETRY_PAUSE_S = 0.5;

struct MidiOpenAttemptFailure {
  std::string message;
  bool port_missing = false;
};

struct MidiOpenOutcome {
  bool opened = false;
  int attempts = 0;
  std::string last_error;  // of the last failed attempt
};

// Calls `try_open` (absent: opened) up to `max_attempts` times, `pause` between two tries.
MidiOpenOutcome open_with_retries(const std::function<std::optional<MidiOpenAttemptFailure>()>& try_open,
                                  const std::function<void()>& pause, int max_attempts = MIDI_OPEN_ATTEMPTS);

// "impossible de créer le port MIDI virtuel après {n} tentative{s} ({error})".
std::string midi_open_failure_text(const MidiOpenOutcome& outcome);

}  // namespace gigrail::engine
