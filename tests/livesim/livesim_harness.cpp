/*
 * Runs the simulator as a child process and gives tests the client ends of its interfaces: a JSON
 * control channel over UDP, OSC, virtual MIDI ports and the trace file. A session starts the
 * process, polls the control channel until it answers, loads the set and then opens the trace,
 * with MIDI last when wanted. OSC and MIDI arrivals come in on other threads, are stamped with
 * wall-clock microseconds and stored under a mutex, and waiting calls search that store. Nothing
 * is taken out of it, so callers pass the time of sending to leave out older arrivals.
 */
#include "livesim_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "live/midi_backend.hpp"
#include "midi_api.hpp"

// Handed to posix_spawn so that the simulator inherits the environment of the test.
extern char** environ;

namespace livesim_test {

using boost::asio::ip::udp;
using gigrail::live::OscArguments;

// Microseconds since the epoch: 5 s and 250000 ns give 5000250. Tests subtract these from the t_us
// values in the trace, so this must stay on the wall clock; a steady clock has a different origin.
std::int64_t wall_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "livesim-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // the pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(_path, ignored);
}

SimProcess::SimProcess(const std::vector<std::string>& arguments, const std::filesystem::path& stderr_path) {
  std::vector<char*> argv;
  // The pointers borrow from the caller's strings, which outlive the spawn call. The const_cast is
  // there because posix_spawn takes char* pointers.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's stderr to the log file, emptied first, so a failed start can quote it.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // There is no PATH search, so the first argument must be a path to the executable. Errors come
  // back as the return value, not through errno.
  const int result = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) throw std::runtime_error("cannot start " + arguments[0]);
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::running() {
  // A child can be reaped just once, so the status is remembered. After that the pid may belong to
  // another process and must not be waited for or signalled.
  if (_status) return false;
  int status = 0;
  if (waitpid(_pid, &status, WNOHANG) == _pid) {
    _status = status;
    return false;
  }
  return true;
}

int SimProcess::stop() {
  // Makes a second call harmless, for example the one from the destructor after an explicit stop:
  // it returns the stored status and sends no signal.
  if (!running()) return _status.value_or(-1);
  kill(_pid, SIGTERM);
  int status = 0;
  // Allows 50 × 100 ms, about five seconds, for an orderly exit before SIGKILL. The result is the
  // raw wait status, not the exit code.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(_pid, &status, WNOHANG) == _pid) return *(_status = status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(_pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends and leaves no zombie behind.
  waitpid(_pid, &status, 0);
  return *(_status = status);
}

ControlClient::ControlClient(std::uint16_t port) : _target(boost::asio::ip::make_address_v4("127.0.0.1"), port) {
  _socket.open(udp::v4());
  // Port 0 lets the system choose a free port, so several clients can exist at once; answers
  // return to this same socket.
  _socket.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
}

// Sends one JSON datagram and returns the first JSON object that comes back, or nothing after the
// timeout. Requests carry no number to match answers by, so they must be made one at a time.
std::optional<json> ControlClient::request(const json& request, double timeout_s, std::int64_t* sent_us,
                                           std::int64_t* answered_us) {
  const std::string text = request.dump();
  // Drop a late answer to an earlier request that timed out.
  while (_socket.available() > 0) {
    std::array<char, 65536> stale{};
    udp::endpoint from;
    _socket.receive_from(boost::asio::buffer(stale), from);
  }
  if (sent_us) *sent_us = wall_us();
  _socket.send_to(boost::asio::buffer(text), _target);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  std::array<char, 65536> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    // A blocking receive would ignore the deadline, so the socket is polled. The 100 µs pause also
    // limits how exact answered_us is.
    if (_socket.available() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    udp::endpoint from;
    const std::size_t size = _socket.receive_from(boost::asio::buffer(buffer), from);
    if (answered_us) *answered_us = wall_us();
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
    // loop goes on waiting. Each datagram overwrites answered_us, leaving the time of the answer
    // returned.
    json answer = json::parse(buffer.data(), buffer.data() + size, nullptr, false);
    if (answer.is_object()) return answer;
  }
  return std::nullopt;
}

json ControlClient::state() {
  auto answer = request({{"cmd", "state"}});
  if (!answer) throw std::runtime_error("the simulator does not answer its control channel");
  return *answer;
}

void ControlClient::command(const json& request) {
  // The explicit this is needed because the parameter hides the method of the same name. An answer
  // without an "ok" field counts as a refusal.
  auto answer = this->request(request);
  if (!answer || !answer->value("ok", false))
    throw std::runtime_error("control command refused: " + request.dump() + " -> " + (answer ? answer->dump() : "nothing"));
}

OscPeer::OscPeer(std::uint16_t command_port, std::uint16_t reply_port)
    : _target(boost::asio::ip::make_address_v4("127.0.0.1"), command_port) {
  _sender.open(udp::v4());
  _receiver.open(udp::v4());
  // Has to be set between open and bind to have an effect on the bind.
  _receiver.set_option(boost::asio::socket_base::reuse_address(true));
  _receiver.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), reply_port));
  // The first receive is queued before the thread starts, since run() returns at once when there
  // is no work.
  _receive();
  _thread = std::thread([this] { _io.run(); });
}

OscPeer::~OscPeer() {
  // The thread uses the socket, the mutex and the arrivals, so it must have ended before these
  // members are destroyed.
  _io.stop();
  _thread.join();
}

void OscPeer::_receive() {
  // The handler's copies of these shared pointers keep the buffer and the sender's endpoint alive
  // until the receive completes, after this function has returned.
  auto buffer = std::make_shared<std::array<std::uint8_t, 65536>>();
  auto from = std::make_shared<udp::endpoint>();
  _receiver.async_receive_from(boost::asio::buffer(*buffer), *from,
                               [this, buffer, from](const boost::system::error_code& error, std::size_t size) {
                                 // Returning without starting another receive leaves run() without
                                 // work, so the thread ends.
                                 if (error) return;
                                 // Stamped before decoding and locking, so that neither adds to
                                 // the measured reply time.
                                 const std::int64_t t_us = wall_us();
                                 if (auto message = gigrail::live::decode_osc_message(std::span(buffer->data(), size))) {
                                   std::lock_guard lock(_mutex);
                                   _arrivals.push_back({std::move(*message), t_us});
                                 }
                                 _arrived.notify_all();
                                 // Each completion starts the next receive, also after a datagram
                                 // that could not be decoded; otherwise one bad packet would end
                                 // reception.
                                 _receive();
                               });
}

std::int64_t OscPeer::send(const std::string& address, const OscArguments& arguments) {
  const auto bytes = gigrail::live::encode_osc_message(address, arguments);
  // Taken before sending, so a reply to this message cannot carry an earlier time and be left out
  // by wait_for.
  const std::int64_t t_us = wall_us();
  _sender.send_to(boost::asio::buffer(bytes), _target);
  return t_us;
}

// Returns a copy of the oldest matching arrival at or after after_us, including one that came
// before the call. The accept function runs with the mutex held, so it must not call back into
// methods of this object that lock it.
std::optional<OscArrival> OscPeer::wait_for(const std::string& address, std::int64_t after_us, double timeout_s,
                                            const std::function<bool(const OscArrival&)>& accept) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  std::unique_lock lock(_mutex);
  while (true) {
    for (const auto& arrival : _arrivals)
      if (arrival.message.address == address && arrival.t_us >= after_us && (!accept || accept(arrival))) return arrival;
    if (_arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A message may be stored just as the wait times out, so the list is searched once more
      // before giving up.
      for (const auto& arrival : _arrivals)
        if (arrival.message.address == address && arrival.t_us >= after_us && (!accept || accept(arrival)))
          return arrival;
      return std::nullopt;
    }
  }
}

// A reply is matched by address and time alone. Two overlapping queries to one address with
// different arguments could therefore pick up each other's reply.
std::optional<OscArrival> OscPeer::query(const std::string& address, const OscArguments& arguments, double timeout_s) {
  const std::int64_t sent_us = send(address, arguments);
  return wait_for(address, sent_us, timeout_s);
}

std::vector<OscArrival> OscPeer::received_on(const std::string& address) {
  std::lock_guard lock(_mutex);
  std::vector<OscArrival> found;
  for (const auto& arrival : _arrivals)
    if (arrival.message.address == address) found.push_back(arrival);
  return found;
}

TraceReader::TraceReader(std::filesystem::path path) : _path(std::move(path)) {}

void TraceReader::_read_more() {
  std::ifstream file(_path, std::ios::binary);
  // The simulator may not have created the trace yet; the next call tries again.
  if (!file) return;
  file.seekg(static_cast<std::streamoff>(_offset));
  std::string chunk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  _offset += chunk.size();
  _partial += chunk;
  std::size_t start = 0;
  // Handles complete lines and leaves the rest for later, because the simulator may be in the
  // middle of writing. A chunk of one full line plus {"ev yields one event, and {"ev waits in
  // _partial for its remainder.
  for (std::size_t end; (end = _partial.find('\n', start)) != std::string::npos; start = end + 1) {
    json event = json::parse(_partial.substr(start, end - start), nullptr, false);
    // A line that is not valid JSON is skipped without an error.
    if (!event.is_discarded()) _events.push_back(std::move(event));
  }
  _partial.erase(0, start);
}

std::vector<json> TraceReader::events(const std::string& event) {
  _read_more();
  std::vector<json> found;
  for (const auto& e : _events)
    if (e.value("event", "") == event) found.push_back(e);
  return found;
}

// Reads up to the current end before clearing, so events already written do not turn up in a later
// search. The file offset is kept.
void TraceReader::forget_so_far() {
  _read_more();
  _events.clear();
}

std::string TraceReader::tail(std::size_t count) {
  _read_more();
  std::string text;
  // The comparison avoids unsigned wrap-around when there are fewer events than asked for. With 10
  // events and a count of 3 it starts at index 7.
  for (std::size_t k = _events.size() > count ? _events.size() - count : 0; k < _events.size(); ++k)
    text += _events[k].dump() + "\n";
  return text;
}

// Searches from the oldest remembered event, so one that happened before the call also matches;
// use a filter or forget_so_far() when a new one is meant. The trace is read before the deadline
// is checked, so even a zero timeout looks once.
std::optional<json> TraceReader::wait_for(const std::string& event, double timeout_s,
                                          const std::function<bool(const json&)>& accept) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    for (const auto& e : events(event))
      if (!accept || accept(e)) return e;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// A JACK client open can fail on a loaded machine; RtMidi retries it on every port listing, and reports
// each failure through the error callback.
void connect_with_retries(RtMidi& port) {
  bool failed = false;
  // The callback is a plain function pointer and cannot capture, so the flag travels as user data.
  port.setErrorCallback([](RtMidiError::Type, const std::string&, void* flag) { *static_cast<bool*>(flag) = true; },
                        &failed);
  bool connected = false;
  // Up to 50 attempts with 100 ms between them, about five seconds, before it throws. The flag is
  // reset each time so that an old failure does not spoil a later success.
  for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
    failed = false;
    port.getPortCount();
    connected = !failed;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  port.setErrorCallback(nullptr, nullptr);  // `failed` dies with this call
  if (!connected) throw std::runtime_error("no MIDI client could be opened");
}

}  // namespace

ProgramMidi::ProgramMidi()
    : _out(std::make_unique<RtMidiOut>(livesim::midi_api(), "Gigrail")),
      _in(std::make_unique<RtMidiIn>(livesim::midi_api(), "Gigrail")) {
  connect_with_retries(*_out);
  connect_with_retries(*_in);
  // Registered before the virtual input opens, so a message arriving right after that already has
  // its receiver.
  _in->setCallback(&ProgramMidi::_on_message, this);
  _out->openVirtualPort("Gigrail");
  _in->openVirtualPort("Gigrail Reply");
}

ProgramMidi::~ProgramMidi() {
  // Done in the destructor's body, while the mutex and the arrivals that the input callback uses
  // still exist.
  gigrail::live::close_midi_ports({_in.get(), _out.get()});
}

void ProgramMidi::_on_message(double, std::vector<unsigned char>* bytes, void* self) {
  const std::int64_t t_us = wall_us();
  // Note messages have three bytes; shorter ones are dropped, which keeps the indexing below in
  // range.
  if (!bytes || bytes->size() < 3) return;
  auto* midi = static_cast<ProgramMidi*>(self);
  {
    std::lock_guard lock(midi->_mutex);
    midi->_arrivals.push_back({(*bytes)[0], (*bytes)[1], (*bytes)[2], t_us});
  }
  midi->_arrived.notify_all();
}

std::int64_t ProgramMidi::send_command(int channel, int note, int velocity) {
  // The channel counts from 0 to 15 and fills the low half of the status byte: channel 7 gives
  // 0x97 for note on and 0x87 for note off.
  const std::vector<unsigned char> on{static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(note),
                                      static_cast<unsigned char>(velocity)};
  const std::vector<unsigned char> off{static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(note), 0};
  const std::int64_t t_us = wall_us();
  _out->sendMessage(&on);
  _out->sendMessage(&off);
  return t_us;
}

// Sends the position in hundredths of a beat as four base-127 digits, lowest first, on notes 0 to
// 3 of channel 7. For 8.0 beats, 800 = 6 × 127 + 38, so the velocities are 39, 7, 1 and 1.
// Negative positions do not fit this form, nor do values from 127^4 hundredths up.
std::int64_t ProgramMidi::send_position(double beats) {
  auto units = static_cast<long long>(std::nearbyint(beats * 100.0));
  const std::int64_t t_us = wall_us();
  for (int digit = 0; digit < 4; ++digit) {
    // One is added because a note on with velocity 0 means note off in MIDI, so a digit of 0 would
    // be lost.
    send_command(7, digit, static_cast<int>(units % 127) + 1);
    units /= 127;
  }
  // Note 4 comes last and closes the message once the four digits are out.
  send_command(7, 4, 127);
  return t_us;
}

std::optional<MidiArrival> ProgramMidi::wait_note_on(int channel, int note, std::int64_t after_us, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  std::unique_lock lock(_mutex);
  // Must be called with the mutex held. Velocity 0 is left out because it stands for a note off.
  const auto find = [&]() -> std::optional<MidiArrival> {
    for (const auto& arrival : _arrivals)
      if (arrival.status == (0x90 | channel) && arrival.note == note && arrival.velocity > 0 && arrival.t_us >= after_us)
        return arrival;
    return std::nullopt;
  };
  while (true) {
    if (auto found = find()) return found;
    // The wait releases the lock and takes it again before returning, so this last search may read
    // the arrivals and catches one that came in at the deadline.
    if (_arrived.wait_until(lock, deadline) == std::cv_status::timeout) return find();
  }
}

std::vector<MidiArrival> ProgramMidi::note_ons(int channel, int note) {
  std::lock_guard lock(_mutex);
  std::vector<MidiArrival> found;
  for (const auto& arrival : _arrivals)
    if (arrival.status == (0x90 | channel) && arrival.note == note && arrival.velocity > 0) found.push_back(arrival);
  return found;
}

namespace {

std::vector<std::string> simulator_command_line(const std::filesystem::path& trace_path,
                                                const std::vector<std::string>& options) {
  // The fixed seed makes the simulator's random choices repeatable between runs.
  std::vector<std::string> arguments = {LIVESIM_EXECUTABLE, "--trace", trace_path.string(), "--seed", "7",
                                        "--exit-with-parent"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return arguments;
}

}  // namespace

// The trace and log paths come from the temporary directory, so that member has to be constructed
// before the path and the process.
SimulatedLive::SimulatedLive(const json& set, const std::vector<std::string>& options)
    : trace_path(dir.path() / "trace.jsonl"),
      process(simulator_command_line(trace_path, options), dir.path() / "livesim.log") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!control.request({{"cmd", "state"}}, 0.2)) {
    // A process that has already exited ends the wait at once instead of using up the ten seconds.
    if (!process.running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the simulator did not start");
  }
  control.command({{"cmd", "load_set"}, {"set", set}});
  trace = std::make_unique<TraceReader>(trace_path);
}

double SimulatedLive::position() { return control.state()["position"].get<double>(); }

bool SimulatedLive::playing() { return control.state()["playing"].get<bool>(); }

std::vector<json> SimulatedLive::stops() { return trace->events("transport_stop"); }

SimSession::SimSession(const json& set, std::vector<std::string> extra_arguments, bool with_midi)
    : trace_path(dir.path() / "trace.jsonl"), log_path(dir.path() / "livesim.log") {
  std::vector<std::string> arguments = {LIVESIM_EXECUTABLE, "--trace", trace_path.string(), "--seed", "7",
                                        "--exit-with-parent"};
  if (!with_midi) arguments.emplace_back("--no-midi");
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  // Created before the process, so the reply port is already bound when the simulator starts.
  osc = std::make_unique<OscPeer>();
  process = std::make_unique<SimProcess>(arguments, log_path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!control.request({{"cmd", "state"}}, 0.2)) {
    if (!process->running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the simulator did not start: " + log_text());
  }
  control.command({{"cmd", "load_set"}, {"set", set}});
  trace = std::make_unique<TraceReader>(trace_path);
  if (with_midi) {
    midi = std::make_unique<ProgramMidi>();
    // The ports must exist before the simulator can find them, so this polls until it reports both
    // as open; notes sent earlier could be lost. The deadline is the one from the start, so launch
    // and MIDI share the same ten seconds.
    while (true) {
      const json midi_state = control.state()["midi"];
      if (midi_state["input_open"] == true && midi_state["output_open"] == true) break;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the simulator did not open the program's MIDI ports: " + log_text());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

SimSession::~SimSession() {
  // The simulator is stopped while the virtual ports still exist, so it does not see them vanish
  // during shutdown. Without MIDI the reset has nothing to do.
  process->stop();
  midi.reset();
}

// Returns an empty string if the log cannot be opened, so building an error message from it does
// not fail in turn.
std::string SimSession::log_text() const {
  std::ifstream file(log_path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Tests rely on details here: the tempo of 120 for beat arithmetic, and "Drums" at index 1
// starting unmuted. The cue points are not in order of position and two clips share the name
// "Verse", so neither list order nor names can stand in for positions.
json basic_set() {
  return json::parse(R"({
    "tempo": 120,
    "time_signatures": [{"position": 0, "numerator": 4, "denominator": 4}],
    "metronome": true,
    "clip_trigger_quantization": 0,
    "loop": {"on": false, "start": 8, "length": 4},
    "cue_points": [{"name": "B", "position": 32}, {"name": "A", "position": 0}, {"name": "END_LIVE", "position": 64}],
    "master": {"volume": 0.8, "cue_volume": 0.6,
               "output_routing": {"type": "Ext. Out", "channel": "1/2", "available_types": ["Ext. Out"],
                                  "available_channels": ["1/2", "3/4"]}},
    "tracks": [
      {"name": "SECTION", "mute": true, "volume": 0.5, "color": 8421504,
       "clips": [{"name": "Verse", "start": 0, "length": 16}, {"name": "Chorus", "start": 16, "length": 16},
                 {"name": "Verse", "start": 32, "length": 32}]},
      {"name": "Drums", "solo": true, "volume": 0.75, "color": 16711680,
       "input_routing": {"type": "No Input", "channel": "", "available_types": ["No Input", "Ext. In"],
                         "available_channels": ["", "1", "2"]},
       "output_routing": {"type": "Master", "channel": "", "available_types": ["Master", "Ext. Out"],
                          "available_channels": ["", "1/2", "3/4"]},
       "clips": [{"name": "Beat", "start": 0, "length": 64}]}
    ]
  })");
}

// Extrapolates from a trace event that has a position and a time, assuming one constant tempo
// since then. From position 8, half a second later at 120 BPM, it gives 8 + 0.5 × 120 / 60 = 9.
double expected_position(const json& start, std::int64_t t_us, double bpm) {
  return start["position"].get<double>() + static_cast<double>(t_us - start["t_us"].get<std::int64_t>()) / 1e6 * bpm / 60.0;
}

}  // namespace livesim_test
