/*
 * Hands both calibrations to one worker thread, so the caller of trigger() is not held up by them.
 * The mutex guards the started flag and the thread handle; the flag is not reset, so a finished
 * and joined run is not repeated.
 */
#include "app/latency_calibration_run.hpp"

#include <chrono>

#include "core/thread_name.hpp"

namespace gigrail {

namespace {

constexpr auto MIDI_MODE_WAIT = std::chrono::seconds(5);
constexpr auto MIDI_MODE_CHECK_PERIOD = std::chrono::milliseconds(50);

}  // namespace

void LatencyCalibrationRun::trigger(engine::EngineThread* engine, std::shared_ptr<WebControlServer> server) {
  if (!engine) return;  // a tablet before the first engine start does not count
  std::lock_guard lock(_mutex);
  if (_calibration_triggered) return;
  _calibration_triggered = true;
  _thread = std::thread([this, engine, server = std::move(server)] {
    set_current_thread_name("LatencyCalibration");
    _run(*engine, server);
  });
}

void LatencyCalibrationRun::join() {
  std::thread running;
  {
    std::lock_guard lock(_mutex);
    // Moved out under the lock but joined outside it, so a concurrent trigger() does not wait for
    // the whole run.
    running = std::move(_thread);
  }
  if (running.joinable()) running.join();
}

void LatencyCalibrationRun::_run(engine::EngineThread& engine, const std::shared_ptr<WebControlServer>& server) {
  engine._calibrate_stop_latency();
  // The MIDI link opens at the engine's start, which may still be under way.
  const auto deadline = std::chrono::steady_clock::now() + MIDI_MODE_WAIT;
  // Ends at the first of three events: the mode becomes active, a stop is requested, or 5 s pass.
  // The MIDI calibration is called in each case.
  while (!engine.midi_stop_mode_active() && !engine.stop_requested() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(MIDI_MODE_CHECK_PERIOD);
  engine._calibrate_midi_stop_latency();
  _event_queue.put("calibration_done", nullptr);
  if (server) server->set_calibration_status(false);
}

}  // namespace gigrail
