#pragma once
// The program's side of the wire, for testing and measuring gigrail-livesim: the simulator as a child process,
// an OSC peer on the reply port, the control client, the trace reader and the program's two MIDI ports.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include <rtmidi/RtMidi.h>

#include "live/osc_codec.hpp"

namespace livesim_test {

using nlohmann::json;

std::int64_t wall_us();  // CLOCK_REALTIME, the clock of the simulator's trace

// A private folder removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

// The simulator process; killed (SIGTERM, then SIGKILL) at destruction, and told to end with this process
// should it crash. Its standard error goes to a file.
class SimProcess {
 public:
  SimProcess(const std::vector<std::string>& arguments, const std::filesystem::path& stderr_path);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  bool running();
  int stop();  // exit status

 private:
  pid_t _pid = -1;
  std::optional<int> _status;
};

class ControlClient {
 public:
  explicit ControlClient(std::uint16_t port = 11010);
  // The answer, or std::nullopt after `timeout`. `sent_us`/`answered_us` bracket the simulator's handling.
  std::optional<json> request(const json& request, double timeout_s = 2.0, std::int64_t* sent_us = nullptr,
                              std::int64_t* answered_us = nullptr);
  json state();  // throws when the simulator does not answer
  void command(const json& request);  // throws unless the answer is ok

 private:
  boost::asio::io_context _io;
  boost::asio::ip::udp::socket _socket{_io};
  boost::asio::ip::udp::endpoint _target;
};

struct OscArrival {
  gigrail::live::OscMessage message;
  std::int64_t t_us = 0;
};

// The program's AbletonOSC client, reduced: sends to 11000 from an ephemeral port, receives on 11001.
class OscPeer {
 public:
  explicit OscPeer(std::uint16_t command_port = 11000, std::uint16_t reply_port = 11001);
  ~OscPeer();
  OscPeer(const OscPeer&) = delete;
  OscPeer& operator=(const OscPeer&) = delete;

  std::int64_t send(const std::string& address, const gigrail::live::OscArguments& arguments = {});
  // The first message on `address` received at or after `after_us` (and passing `accept`), else std::nullopt.
  std::optional<OscArrival> wait_for(const std::string& address, std::int64_t after_us, double timeout_s,
                                     const std::function<bool(const OscArrival&)>& accept = {});
  std::optional<OscArrival> query(const std::string& address, const gigrail::live::OscArguments& arguments = {},
                                  double timeout_s = 1.0);
  std::vector<OscArrival> received_on(const std::string& address);

 private:
  void _receive();

  boost::asio::io_context _io;
  boost::asio::ip::udp::socket _sender{_io};
  boost::asio::ip::udp::socket _receiver{_io};
  boost::asio::ip::udp::endpoint _target;
  std::mutex _mutex;
  std::condition_variable _arrived;
  std::vector<OscArrival> _arrivals;
  std::thread _thread;
};

// Reads the trace file as it grows.
class TraceReader {
 public:
  explicit TraceReader(std::filesystem::path path);
  std::vector<json> events(const std::string& event);  // all so far, in file order
  std::string tail(std::size_t count);                 // the last events, for failure messages
  // From now on only later events are seen: a test that lets the program settle first looks at what follows.
  void forget_so_far();
  std::optional<json> wait_for(const std::string& event, double timeout_s,
                               const std::function<bool(const json&)>& accept = {});

 private:
  void _read_more();
  std::filesystem::path _path;
  std::string _partial;
  std::size_t _offset = 0;
  std::vector<json> _events;
};

struct MidiArrival {
  int status = 0;
  int note = 0;
  int velocity = 0;
  std::int64_t t_us = 0;
};

// The program's MIDI ports: "Gigrail" (to Live) and "Gigrail Reply" (from Live), virtual, client "Gigrail".
class ProgramMidi {
 public:
  ProgramMidi();
  ~ProgramMidi();
  ProgramMidi(const ProgramMidi&) = delete;
  ProgramMidi& operator=(const ProgramMidi&) = delete;
  // Note-on velocity `velocity` then its note-off, as the program sends every command; the send instant.
  std::int64_t send_command(int channel, int note, int velocity = 127);
  std::int64_t send_position(double beats);  // four digits then the commit, one block
  std::optional<MidiArrival> wait_note_on(int channel, int note, std::int64_t after_us, double timeout_s);
  std::vector<MidiArrival> note_ons(int channel, int note);

 private:
  static void _on_message(double, std::vector<unsigned char>* bytes, void* self);
  // Declared before the ports: the ports close first, so no callback finds these gone.
  std::mutex _mutex;
  std::condition_variable _arrived;
  std::vector<MidiArrival> _arrivals;
  std::unique_ptr<RtMidiOut> _out;
  std::unique_ptr<RtMidiIn> _in;
};

// The simulator alone, for a program under test that brings its own OSC client and MIDI ports: `set` loaded,
// the trace read as it grows. `options` follow the trace and seed options on its command line.
struct SimulatedLive {
  explicit SimulatedLive(const json& set, const std::vector<std::string>& options = {"--no-midi", "--tick-ms", "20"});
  double position();
  bool playing();
  std::vector<json> stops();  // the traced transport_stop events

  TempDir dir;
  std::filesystem::path trace_path;
  SimProcess process;
  ControlClient control;
  std::unique_ptr<TraceReader> trace;
};

// One running simulator with everything a test needs around it.
struct SimSession {
  // `set` is loaded through the control channel; `with_midi` opens the program's MIDI ports and waits
  // until the simulator has opened them too.
  SimSession(const json& set, std::vector<std::string> extra_arguments = {}, bool with_midi = false);
  ~SimSession();

  TempDir dir;
  std::filesystem::path trace_path;
  std::filesystem::path log_path;
  std::unique_ptr<SimProcess> process;
  ControlClient control;
  std::unique_ptr<OscPeer> osc;
  std::unique_ptr<TraceReader> trace;
  std::unique_ptr<ProgramMidi> midi;

  std::string log_text() const;
};

// A small set: 120 bpm 4/4, cue points A at 0, B at 32, END_LIVE at 64, two tracks with clips.
json basic_set();

// Song position `t_us` after a transport_start traced as `start`, at a constant `bpm`.
double expected_position(const json& start, std::int64_t t_us, double bpm);

}  // namespace livesim_test
