#pragma once
// The reply side of the MIDI transport link: the input port "Gigrail Reply", on which the GigrailMIDI remote
// script confirms that Live's transport stopped and that a position jump was applied.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/midi_backend.hpp"
#include "live/midi_port_opening.hpp"
#include "live/midi_protocol.hpp"

class RtMidiIn;

namespace gigrail::live {

// Receives the wall-clock arrival time (epoch seconds), taken before any other work: latency figures use it.
// Runs on the MIDI layer's thread (JACK's real-time process thread under JACK): record the time and return;
// never block, never throw.
using ConfirmationCallback = std::function<void(double arrived_at_s)>;

class MidiConfirmationListener {
 public:
  explicit MidiConfirmationListener(std::string port_name = DEFAULT_REPLY_PORT_NAME,
                                    MidiPortMode mode = platform_port_mode());
  ~MidiConfirmationListener();  // closes
  MidiConfirmationListener(const MidiConfirmationListener&) = delete;
  MidiConfirmationListener& operator=(const MidiConfirmationListener&) = delete;
  MidiConfirmationListener(MidiConfirmationListener&&) = delete;
  MidiConfirmationListener& operator=(MidiConfirmationListener&&) = delete;

  // Opens the port with its callbacks; an empty `on_confirmed` is refused. True when open (an open listener
  // keeps its callbacks). False with last_error() and, for a port that does not exist, port_missing(); waits up
  // to 3 s for an existing port to appear. Any thread but the MIDI layer's.
  bool open(ConfirmationCallback on_confirmed, ConfirmationCallback on_position_confirmed = nullptr);
  // Closes the port, then drops both callbacks: none runs after close returns. Any thread but the MIDI layer's.
  void close();
  bool is_open() const;

  const std::string& port_name() const { return _port_name; }
  // The last open failure, or the text of an exception a callback threw.
  std::string last_error() const;
  std::optional<MidiPortMissingError> port_missing() const;

 private:
  static void on_midi_message(double delta_s, std::vector<unsigned char>* message, void* listener);
  void handle_message(const std::vector<unsigned char>& message, double arrived_at_s) noexcept;
  void record_callback_failure(const char* what) noexcept;

  const std::string _port_name;
  const MidiPortMode _mode;
  std::mutex _lifecycle_mutex;  // serialises open and close
  mutable std::mutex _port_mutex;
  std::unique_ptr<RtMidiIn> _port;
  // Written only while no port exists, read only by the MIDI layer's thread while one does.
  ConfirmationCallback _on_confirmed;
  ConfirmationCallback _on_position_confirmed;
  mutable std::mutex _error_mutex;
  std::string _last_error;
  std::optional<MidiPortMissingError> _port_missing;
};

}  // namespace gigrail::live
