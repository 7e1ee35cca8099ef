// The wait both precise schedulers share: a coarse estimate, the next beat Live pushes, the whole beat that
// just started, then one sleep to the send instant. No OSC query is made between the anchor and the send, so
// query jitter never enters the timing.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/engine_thread.hpp"
#include "engine/precise_timing.hpp"
#include "engine/steady_seconds.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

namespace {

constexpr double BEAT_WAIT_MAX_S = 1.5;
constexpr double MAX_BEAT_PUSH_DELAY_S = 0.02;

// The arrival of the first beat pushed after registration; later beats are ignored.
struct FirstBeat {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<double> at;  // steady seconds
};

}  // namespace

EngineThread::PreciseWait EngineThread::_wait_for_precise_instant(double target_beats, double tempo, long generation,
                                                                  double safety_timeout_s) {
  PreciseWait wait;
  if (!_estimate_position_beats_at(steady_seconds())) {
    wait.outcome = PreciseWaitOutcome::no_position;
    return wait;
  }

  // The client offers registration only: the listener stays, and ignores every beat after its first.
  auto first_beat = std::make_shared<FirstBeat>();
  _osc_client.add_callback(std::string(live::BEAT_ADDRESS), [first_beat](const live::OscArguments&) {
    const double now = steady_seconds();
    std::lock_guard lock(first_beat->mutex);
    if (first_beat->at) return;
    first_beat->at = now;
    first_beat->arrived.notify_all();
  });
  std::optional<double> beat_at;
  {
    std::unique_lock lock(first_beat->mutex);
    first_beat->arrived.wait_for(lock, std::chrono::duration<double>(std::min(safety_timeout_s, BEAT_WAIT_MAX_S)),
                                 [&] { return first_beat->at.has_value(); });
    beat_at = first_beat->at;
  }
  if (!beat_at) {
    wait.outcome = PreciseWaitOutcome::no_beat;
    return wait;
  }
  if (_superseded(generation)) {
    wait.outcome = PreciseWaitOutcome::superseded_before_anchor;
    return wait;
  }
  // The beat message arrives within milliseconds and the estimate is far better than half a beat: the nearest
  // whole beat is the one that just started.
  const std::optional<double> estimate = _estimate_position_beats_at(*beat_at);
  if (!estimate) {
    wait.outcome = PreciseWaitOutcome::no_estimate;
    return wait;
  }
  wait.anchored_beat = anchor_beat(*estimate);
  const double remaining_beats = target_beats - wait.anchored_beat;
  if (remaining_beats < 0.0) {
    wait.outcome = PreciseWaitOutcome::already_passed;
    return wait;
  }
  // Live pushes the beat message a few milliseconds after the beat itself; the estimate at its arrival says how
  // late it came. A larger difference is an estimate error, not a push delay, and is left out.
  const double push_delay_s = (*estimate - wait.anchored_beat) * 60.0 / tempo;
  const double beat_started_at =
      *beat_at - (push_delay_s >= 0.0 && push_delay_s <= MAX_BEAT_PUSH_DELAY_S ? push_delay_s : 0.0);
  const double send_at = beat_started_at + remaining_beats * 60.0 / tempo;
  wait.wait_s = send_at - steady_seconds();
  if (wait.wait_s > safety_timeout_s) {
    wait.outcome = PreciseWaitOutcome::over_budget;
    return wait;
  }
  // One sleep to the instant; only the engine's end cuts it short.
  const auto deadline = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(send_at)));
  std::unique_lock lock(_beat_signal->mutex);
  const bool ending = _beat_signal->wake.wait_until(lock, deadline, [this] { return _beat_signal->stop; });
  wait.outcome = ending ? PreciseWaitOutcome::ending : PreciseWaitOutcome::due;
  return wait;
}

}  // namespace gigrail::engine
