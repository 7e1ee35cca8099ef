#pragma once
// The latency calibrations, once per process: on the first tablet admitted while an engine exists, a
// background thread runs the OSC calibration, waits for the MIDI stop mode, runs the MIDI calibration, then
// tells the page and the tablets it is over.

#include <memory>
#include <mutex>
#include <thread>

#include "core/event_queue.hpp"
#include "engine/engine_thread.hpp"
#include "web/web_control_server.hpp"

namespace gigrail {

class LatencyCalibrationRun {
 public:
  explicit LatencyCalibrationRun(EventQueue& event_queue) : _event_queue(event_queue) {}
  ~LatencyCalibrationRun() { join(); }
  LatencyCalibrationRun(const LatencyCalibrationRun&) = delete;
  LatencyCalibrationRun& operator=(const LatencyCalibrationRun&) = delete;
  LatencyCalibrationRun(LatencyCalibrationRun&&) = delete;
  LatencyCalibrationRun& operator=(LatencyCalibrationRun&&) = delete;

  // Starts the run the first time it is called with an engine; later calls do nothing. The engine must
  // outlive the run: call join() before destroying it (its stop flag ends the run early). Any thread.
  void trigger(engine::EngineThread* engine, std::shared_ptr<WebControlServer> server);
  // Waits for a run in progress to end. Any thread but the run's.
  void join();

 private:
  void _run(engine::EngineThread& engine, const std::shared_ptr<WebControlServer>& server);

  EventQueue& _event_queue;
  std::mutex _mutex;
  bool _calibration_triggered = false;
  std::thread _thread;
};

}  // namespace gigrail
