#pragma once
// The GigrailMIDI remote script's side: reads the program's "Gigrail" port and writes its "Gigrail Reply"
// port, opened as soon as they appear (and again after the program reopens them). Notes are acted on in the
// MIDI library's callback, at once, not on the OSC tick.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <rtmidi/RtMidi.h>

#include "simulator.hpp"
#include "timer_queue.hpp"

namespace livesim {

struct MidiScriptSettings {
  std::string program_output_port = "Gigrail";        // the script's input
  std::string program_input_port = "Gigrail Reply";   // the script's output
  std::string client_name = "Live";
  double port_poll_interval_ms = 100.0;
};

class MidiScript {
 public:
  MidiScript(Simulator& simulator, MidiScriptSettings settings);
  ~MidiScript();
  MidiScript(const MidiScript&) = delete;
  MidiScript& operator=(const MidiScript&) = delete;
  MidiScript(MidiScript&&) = delete;
  MidiScript& operator=(MidiScript&&) = delete;

  // Creates the MIDI clients and starts watching for the program's ports; false with last_error().
  bool start();
  const std::string& last_error() const { return _last_error; }

  // The simulator's stop listener: sends the stop confirmation (any thread).
  void on_transport_stopped(std::int64_t t_us);
  nlohmann::json status() const;

 private:
  static void _midi_callback(double delta_s, std::vector<unsigned char>* bytes, void* self);
  void _on_message(const std::vector<unsigned char>& bytes);
  void _watch_ports();
  void _refresh_ports();
  void _confirm(int channel, int note, const char* kind);
  void _send_note(int channel, int note, const char* kind);

  Simulator& _simulator;
  const MidiScriptSettings _settings;
  std::string _last_error;

  std::unique_ptr<RtMidiIn> _input;
  std::unique_ptr<RtMidiOut> _output;
  mutable std::mutex _input_mutex;   // opening and closing the input
  mutable std::mutex _output_mutex;  // opening, closing and sending on the output
  bool _input_open = false;
  bool _output_open = false;

  std::array<int, 4> _digits{};  // the callback thread only

  std::atomic<bool> _stopping{false};
  std::thread _watch_thread;
  TimerQueue _delayed;  // held-back confirmations; declared last so it stops first
};

}  // namespace livesim
