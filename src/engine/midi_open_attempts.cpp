/*
 * Repeats an open callback until it succeeds, reports a missing port or runs out of attempts, then
 * words the failure from the recorded outcome.
 */
#include "engine/midi_open_attempts.hpp"

namespace gigrail::engine {

MidiOpenOutcome open_with_retries(const std::function<std::optional<MidiOpenAttemptFailure>()>& try_open,
                                  const std::function<void()>& pause, int max_attempts) {
  MidiOpenOutcome outcome;
  while (outcome.attempts < max_attempts) {
    // Three failing attempts pause twice, never after the last.
    if (outcome.attempts > 0) pause();
    ++outcome.attempts;
    const std::optional<MidiOpenAttemptFailure> failure = try_open();
    if (!failure) {
      outcome.opened = true;
      return outcome;
    }
    // Stored before the break so a missing port's message also reaches the failure text.
    outcome.last_error = failure->message;
    if (failure->port_missing) break;
  }
  return outcome;
}

std::string midi_open_failure_text(const MidiOpenOutcome& outcome) {
  return "impossible de créer le port MIDI virtuel après " + std::to_string(outcome.attempts) + " tentative" +
         (outcome.attempts > 1 ? "s" : "") + " (" + outcome.last_error + ")";
}

}  // namespace gigrail::engine
