/*
 * Lets a test steer and inspect the simulator through JSON datagrams on a local UDP port. One
 * thread receives a request, hands it to handle, sends the answer back to the sender and only then
 * waits for the next, so requests are carried out strictly in turn. handle translates each command
 * into a call on the simulator and turns bad input into an answer with "ok" false, while
 * _state_json gathers the whole state for the "state" command.
 */
#include "control_channel.hpp"

#include "core/thread_name.hpp"
#include "sim_log.hpp"

namespace livesim {

using boost::asio::ip::udp;
using nlohmann::json;

// Keeps references to the simulator and the OSC server, so both must outlive the channel. The MIDI
// script may be null.
ControlChannel::ControlChannel(Simulator& simulator, OscServer& osc, const MidiScript* midi, std::uint16_t port)
    : _simulator(simulator), _osc(osc), _midi(midi), _port(port) {}

// Stopping the io context makes run() return, and only then can the join finish. The thread must
// end before the members it uses are destroyed. If start was never called or failed, there is no
// thread to join.
ControlChannel::~ControlChannel() {
  _io.stop();
  if (_thread.joinable()) _thread.join();
}

// Binds to the loopback address only, so other machines cannot reach the port. On failure the
// reason is kept in _last_error and no thread is started.
bool ControlChannel::start() {
  boost::system::error_code error;
  _socket.open(udp::v4(), error);
  if (!error) _socket.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), _port), error);
  if (error) {
    _last_error = "control port " + std::to_string(_port) + ": " + error.message();
    return false;
  }
  // Must come before the thread starts: run() returns at once when there is no pending work.
  _receive_next();
  _thread = std::thread([this] {
    gigrail::set_current_thread_name("LivesimControl");
    _io.run();
  });
  return true;
}

// Each completed receive starts the next one, which keeps run() busy. _buffer and _sender are used
// again for every datagram, so the answer has to be sent before the next receive may overwrite
// them.
void ControlChannel::_receive_next() {
  _socket.async_receive_from(boost::asio::buffer(_buffer), _sender,
                             [this](const boost::system::error_code& error, std::size_t size) {
                               // A cancelled receive ends the chain; after any other error the
                               // channel just listens again.
                               if (error == boost::asio::error::operation_aborted) return;
                               if (!error) {
                                 // Only the bytes received are parsed, since the rest of the
                                 // buffer may hold an older request. Malformed text gives a value
                                 // that is not an object, not an exception.
                                 const json request = json::parse(_buffer.data(), _buffer.data() + size, nullptr, false);
                                 json answer = request.is_object() ? handle(request)
                                                                   : json{{"ok", false}, {"error", "not a JSON object"}};
                                 // Copies the caller's id into the answer, so that a client can
                                 // match answers to requests over UDP, where datagrams can get
                                 // lost.
                                 if (request.is_object() && request.contains("id")) answer["id"] = request["id"];
                                 // Invalid UTF-8 is replaced, because a strict dump would throw
                                 // inside this handler and end the thread.
                                 const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
                                 // Collected but not acted on: a client that has gone away must
                                 // not stop the channel.
                                 boost::system::error_code send_error;
                                 _socket.send_to(boost::asio::buffer(text), _sender, 0, send_error);
                               }
                               _receive_next();
                             });
}

namespace {

// An absent key means "leave unchanged" and gives an empty optional. A key with the wrong type
// throws, and handle reports that as a bad request.
std::optional<double> optional_number(const json& request, const char* key) {
  if (!request.contains(key)) return std::nullopt;
  return request.at(key).get<double>();
}

}  // namespace

// Reads the required fields with at(), so a missing or mistyped one throws and becomes a "bad
// request" answer instead of ending the thread. Refusals by the simulator come back as an error
// text in the same form.
json ControlChannel::handle(const json& request) {
  const json ok = {{"ok", true}};
  const auto failed = [](const std::string& error) { return json{{"ok", false}, {"error", error}}; };
  std::string command;
  try {
    command = request.value("cmd", "");
    if (command == "state") return _state_json();
    if (command == "load_set") {
      std::string error;
      // A "path" takes precedence over an inline "set". The simulator is touched only after the
      // set was read without error, so a bad one leaves the current song in place.
      auto set = request.contains("path") ? load_live_set_file(request.at("path").get<std::string>(), error)
                                          : parse_live_set(request.value("set", json::object()), error);
      if (!set) return failed(error);
      _simulator.load_set(*set);
      return ok;
    }
    if (command == "set_tempo") {
      const double bpm = request.at("bpm").get<double>();
      // Written as a negation so that NaN is refused along with zero and negative values.
      if (!(bpm > 0.0)) return failed("bpm must be positive");
      _simulator.set_tempo(bpm);
      return ok;
    }
    if (command == "move_playhead") {
      _simulator.move_by_hand(request.at("position").get<double>());
      return ok;
    }
    if (command == "add_cue") {
      if (!_simulator.add_cue(request.at("name").get<std::string>(), request.at("position").get<double>()))
        return failed("bad position");
      return ok;
    }
    if (command == "rename_cue") {
      if (!_simulator.rename_cue(request.at("name").get<std::string>(), request.at("new_name").get<std::string>()))
        return failed("not_found");
      return ok;
    }
    if (command == "move_cue") {
      if (!_simulator.move_cue(request.at("name").get<std::string>(), request.at("position").get<double>()))
        return failed("not_found");
      return ok;
    }
    if (command == "remove_cue") {
      if (!_simulator.remove_cue(request.at("name").get<std::string>())) return failed("not_found");
      return ok;
    }
    if (command == "set_loop") {
      // Stays empty when the request does not mention it, so {"cmd":"set_loop","length":8} passes
      // on a length and nothing else.
      std::optional<bool> on;
      if (request.contains("on")) on = request.at("on").get<bool>();
      _simulator.set_loop(on, optional_number(request, "start"), optional_number(request, "length"), "control");
      return ok;
    }
    if (command == "play") {
      // The flag is inverted: a plain "play" passes true, and "continue": true passes false.
      _simulator.start(!request.value("continue", false), "control");
      return ok;
    }
    if (command == "stop") {
      _simulator.stop("control");
      return ok;
    }
    if (command == "fault") {
      std::string error;
      if (!_simulator.apply_faults(request, error)) return failed(error);
      return ok;
    }
    if (command == "clear_faults") {
      _simulator.clear_faults();
      return ok;
    }
  } catch (const json::exception& e) {
    return failed(std::string("bad request: ") + e.what());
  }
  // Reached only when no command matched, as every branch above returns.
  log_line("control: unknown command \"" + command + "\"");
  return failed("unknown command");
}

// Works on one copy of the song state, so the fields taken from it belong to the same moment. The
// faults, the MIDI status and the listener count are asked for separately, afterwards.
json ControlChannel::_state_json() {
  const SongState state = _simulator.state();
  json tracks = json::array();
  for (const auto& track : state.set.tracks) tracks.push_back(track_to_json(track));
  json tempo_map = json::array();
  for (const auto& segment : state.set.tempo.segments())
    tempo_map.push_back({{"position", segment.position_beats}, {"bpm", segment.bpm}});
  // Stays null in the answer when no jump is waiting, so the key is present either way.
  json pending = nullptr;
  if (state.pending_cue_jump)
    pending = {{"cue", state.pending_cue_jump->name},
               {"target", state.pending_cue_jump->target_beats},
               {"boundary", state.pending_cue_jump->boundary_beats}};
  // Without a MIDI script both ports are reported as closed, so the client finds the same keys in
  // either case. The jump mapping comes from the simulator and is added to both forms.
  json midi = _midi ? _midi->status() : json{{"input_open", false}, {"output_open", false}};
  midi["jump_mapping"] = state.jump_mapping;
  return {{"ok", true},
          {"t_us", state.t_us},
          {"playing", state.playing},
          {"frozen", state.frozen},
          {"position", state.position_beats},
          {"resume_point", state.resume_point_beats},
          {"start_marker", state.start_marker_beats},
          {"tempo", state.tempo_bpm},
          {"tempo_map", tempo_map},
          {"signature", {{"numerator", state.signature.numerator}, {"denominator", state.signature.denominator}}},
          {"loop", {{"on", state.set.loop.on}, {"start", state.set.loop.start_beats}, {"length", state.set.loop.length_beats}}},
          {"metronome", state.set.metronome},
          {"clip_trigger_quantization", state.set.clip_trigger_quantization},
          {"pending_cue_jump", pending},
          {"cue_points", cue_points_to_json(state.set.cue_points)},
          {"tracks", tracks},
          {"master",
           {{"volume", state.set.master.volume},
            {"cue_volume", state.set.master.cue_volume},
            {"output_routing", routing_to_json(state.set.master.output)}}},
          {"faults", _simulator.faults().to_json(state.t_us)},
          {"midi", midi},
          {"beat_listeners", _osc.beat_listener_count()}};
}

}  // namespace livesim
