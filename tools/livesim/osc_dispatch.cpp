/*
 * Looks up a message's address in one fixed table and runs the handler found there against the
 * simulator. A handler sees a Request, whose readers check the arguments and throw BadArguments
 * when one is missing or will not convert, so handlers need no error returns. The get handlers
 * copy the song state, turn part of it into OSC values and queue a reply; the set and transport
 * handlers call the simulator and, where its verdict matters, pass it to require.
 * apply_osc_message turns the throw into an outcome, so a bad message costs its sender the answer
 * and does not disturb the calling thread.
 */
#include "osc_dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <unordered_map>

namespace livesim {

using gigrail::live::OscArguments;
using gigrail::live::OscMessage;
using gigrail::live::OscValue;
using nlohmann::json;

namespace {

// Carries no data because the outcome reports only that the arguments were refused, not which one.
// It is thrown by Request's members and caught in apply_osc_message.
struct BadArguments {};

// Lives for one handler call. Its members are references to the caller's simulator and message and
// to the result's reply list, so a handler must not keep it.
struct Request {
  Simulator& simulator;
  const OscMessage& message;
  std::vector<OscMessage>& replies;

  // The one bounds check the typed readers share: too few arguments end here, while surplus
  // arguments are not looked at. The reference points into the message.
  const OscValue& argument(std::size_t index) const {
    if (index >= message.arguments.size()) throw BadArguments{};
    return message.arguments[index];
  }
  // An OSC float can carry NaN or infinity, which would spread into any position or volume
  // computed from it, so both are refused just like a wrong type.
  double number(std::size_t index) const {
    auto value = gigrail::live::osc_as_number(argument(index));
    if (!value || !std::isfinite(*value)) throw BadArguments{};
    return *value;
  }
  int integer(std::size_t index) const {
    auto value = gigrail::live::osc_as_integer(argument(index));
    if (!value) throw BadArguments{};
    return static_cast<int>(*value);
  }
  std::string text(std::size_t index) const {
    auto value = gigrail::live::osc_as_text(argument(index));
    if (!value) throw BadArguments{};
    return *value;
  }
  // The only refusal made here is for an absent argument; what counts as true for the type that
  // arrived is left to osc_is_true.
  bool flag(std::size_t index) const { return gigrail::live::osc_is_true(argument(index)); }
  // Queues the answer without sending it. If the handler throws later, the queued answers are
  // discarded with the outcome.
  void reply(OscArguments arguments) const { replies.push_back({message.address, std::move(arguments)}); }

  // The track a per-track get names, from a fresh state; out of range is a bad request.
  const Track& track(const SongState& state) const {
    // The sign is tested before the cast, since -1 would turn into a huge unsigned index. With 3
    // tracks, 0 to 2 pass and 3 is refused. The result refers into the caller's state, which must
    // therefore outlive it.
    const int index = integer(0);
    if (index < 0 || static_cast<std::size_t>(index) >= state.set.tracks.size()) throw BadArguments{};
    return state.set.tracks[static_cast<std::size_t>(index)];
  }
  // Gives a call the simulator declined the same outcome as an unreadable argument.
  void require(bool accepted) const {
    if (!accepted) throw BadArguments{};
  }
};

using Handler = std::function<void(const Request&)>;

// The narrowing to 32 bits costs precision as values grow: near 1000 beats, neighbouring floats
// lie about 0.00006 apart. The cast, here and in whole, also fixes which alternative of OscValue
// is built.
OscValue real(double value) { return static_cast<float>(value); }
OscValue whole(int value) { return static_cast<std::int32_t>(value); }

// An empty list gives no arguments, so a per-track reply built from it holds the track index
// alone.
OscArguments texts(const std::vector<std::string>& values) {
  OscArguments arguments;
  for (const auto& value : values) arguments.emplace_back(value);
  return arguments;
}

// A believable meter: a track sounds while the playhead is over one of its clips, unmuted, and not
// silenced by another track's solo; the level pulses with the beat.
double output_meter_level(const SongState& state, const Track& track) {
  // Mute is tested before solo, so a track that is both muted and soloed stays at zero.
  if (!state.playing || track.mute) return 0.0;
  const bool any_solo = std::any_of(state.set.tracks.begin(), state.set.tracks.end(), [](const Track& t) { return t.solo; });
  if (any_solo && !track.solo) return 0.0;
  const double position = state.position_beats;
  // The clip's end is exclusive: a clip at beat 4 with length 4 covers 4.0 up to but not including
  // 8.0, so at 8.0 only a clip starting there counts.
  const bool over_clip = std::any_of(track.clips.begin(), track.clips.end(), [&](const ArrangementClip& clip) {
    return position >= clip.start_beats && position < clip.start_beats + clip.length_beats;
  });
  if (!over_clip) return 0.0;
  // Using floor rather than truncation keeps the phase within 0 to 1 for a negative position too.
  const double beat_phase = position - std::floor(position);
  // The level jumps at each beat and decays until the next. With volume 0.85 it is 0.85 * 0.90 =
  // 0.765 on the beat, and half a beat later 0.85 * (0.55 + 0.35 * 0.135), about 0.51.
  return track.volume * (0.55 + 0.35 * std::exp(-4.0 * beat_phase));
}

using TrackReader = std::function<OscArguments(const Track&)>;
using RoutingReader = std::function<OscArguments(const Routing&)>;

// Builds the handler for a per-track get: the reader supplies the values, and the handler puts the
// index the client asked for in front of them. A reader that yields two values for track 3 thus
// gives a reply of three arguments, the first being 3.
Handler track_get(TrackReader read) {
  return [read](const Request& r) {
    // The copy must be a named local: the track handed to the reader is a reference into it. It
    // also makes the values of one reply come from a single moment, whatever other threads do
    // meanwhile.
    const SongState state = r.simulator.state();
    OscArguments arguments{whole(r.integer(0))};
    for (auto& value : read(r.track(state))) arguments.push_back(std::move(value));
    r.reply(std::move(arguments));
  };
}

// Yields one value per clip in the order the track stores them. Names, lengths and start times are
// separate requests, so a client pairs them by position, and that holds only if the clips did not
// change between the requests.
Handler clip_get(std::function<OscValue(const ArrangementClip&)> read) {
  return track_get([read](const Track& track) {
    OscArguments values;
    for (const auto& clip : track.clips) values.push_back(read(clip));
    return values;
  });
}

// The index and the text are both read before the simulator is called, so a message lacking either
// one changes nothing.
Handler routing_set(RoutingField field) {
  return [field](const Request& r) { r.require(r.simulator.set_track_routing(r.integer(0), field, r.text(1))); };
}

// Builds the handler for a get that concerns the whole song. It reads no arguments, so any that
// are sent are ignored, and no index is put before the values.
Handler song_get(std::function<OscArguments(const SongState&)> read) {
  return [read](const Request& r) { r.reply(read(r.simulator.state())); };
}

// Built on the first call and constant afterwards; the language makes that first construction
// thread-safe. No entry captures a simulator, which arrives with each Request, so one table can
// serve several simulators.
const std::unordered_map<std::string, Handler>& handlers() {
  static const std::unordered_map<std::string, Handler> table = {
      // Song and transport
      {"/live/song/get/cue_points",
       song_get([](const SongState& s) {
         OscArguments arguments;
         // Flattens the cues into alternating name and position: two cues give four arguments, and
         // a set without cues gives a reply with none.
         for (const auto& cue : s.set.cue_points) {
           arguments.emplace_back(cue.name);
           arguments.push_back(real(cue.position_beats));
         }
         return arguments;
       })},
      {"/live/song/get/current_song_time", song_get([](const SongState& s) { return OscArguments{real(s.position_beats)}; })},
      {"/live/song/get/is_playing", song_get([](const SongState& s) { return OscArguments{s.playing}; })},
      {"/live/song/get/tempo", song_get([](const SongState& s) { return OscArguments{real(s.tempo_bpm)}; })},
      {"/live/song/get/signature_numerator",
       song_get([](const SongState& s) { return OscArguments{whole(s.signature.numerator)}; })},
      {"/live/song/get/signature_denominator",
       song_get([](const SongState& s) { return OscArguments{whole(s.signature.denominator)}; })},
      {"/live/song/get/metronome", song_get([](const SongState& s) { return OscArguments{s.set.metronome}; })},
      {"/live/song/set/metronome", [](const Request& r) { r.simulator.set_metronome(r.flag(0)); }},
      {"/live/song/get/clip_trigger_quantization",
       song_get([](const SongState& s) { return OscArguments{whole(s.set.clip_trigger_quantization)}; })},
      {"/live/song/set/clip_trigger_quantization",
       [](const Request& r) { r.simulator.set_clip_trigger_quantization(r.integer(0)); }},
      {"/live/song/start_playing", [](const Request& r) { r.simulator.start(true, "osc"); }},
      {"/live/song/continue_playing", [](const Request& r) { r.simulator.start(false, "osc"); }},
      {"/live/song/stop_playing", [](const Request& r) { r.simulator.stop("osc"); }},
      {"/live/song/cue_point/jump",
       [](const Request& r) {
         // An argument that reads as an integer is taken as an index into the cue list, anything
         // else as a cue name. A message without arguments is refused by argument(0) before either
         // branch.
         if (auto index = gigrail::live::osc_as_integer(r.argument(0))) {
           // The simulator jumps by name, so an index is first resolved against a copy of the
           // state. The range check must come first because the subscript itself checks nothing.
           const SongState state = r.simulator.state();
           r.require(*index >= 0 && static_cast<std::size_t>(*index) < state.set.cue_points.size());
           r.require(r.simulator.jump_to_cue(state.set.cue_points[static_cast<std::size_t>(*index)].name, "osc"));
         } else {
           r.require(r.simulator.jump_to_cue(r.text(0), "osc"));
         }
       }},
      {"/live/song/set/current_song_time", [](const Request& r) { r.simulator.set_song_time(r.number(0), "osc"); }},
      {"/live/song/jump_by", [](const Request& r) { r.simulator.jump_by(r.number(0), "osc"); }},
      {"/live/song/get/loop", song_get([](const SongState& s) { return OscArguments{whole(s.set.loop.on ? 1 : 0)}; })},
      {"/live/song/get/loop_start", song_get([](const SongState& s) { return OscArguments{real(s.set.loop.start_beats)}; })},
      {"/live/song/get/loop_length",
       song_get([](const SongState& s) { return OscArguments{real(s.set.loop.length_beats)}; })},
      {"/live/song/set/loop", [](const Request& r) { r.simulator.set_loop(r.flag(0), std::nullopt, std::nullopt, "osc"); }},
      {"/live/song/set/loop_start",
       [](const Request& r) { r.simulator.set_loop(std::nullopt, r.number(0), std::nullopt, "osc"); }},
      {"/live/song/set/loop_length",
       [](const Request& r) { r.simulator.set_loop(std::nullopt, std::nullopt, r.number(0), "osc"); }},
      // Tracks and arrangement
      {"/live/song/get/track_names",
       song_get([](const SongState& s) {
         OscArguments arguments;
         for (const auto& track : s.set.tracks) arguments.emplace_back(track.name);
         return arguments;
       })},
      {"/live/song/get/num_tracks",
       song_get([](const SongState& s) { return OscArguments{whole(static_cast<int>(s.set.tracks.size()))}; })},
      {"/live/track/get/arrangement_clips/name", clip_get([](const ArrangementClip& c) { return OscValue{c.name}; })},
      {"/live/track/get/arrangement_clips/length", clip_get([](const ArrangementClip& c) { return real(c.length_beats); })},
      {"/live/track/get/arrangement_clips/start_time",
       clip_get([](const ArrangementClip& c) { return real(c.start_beats); })},
      {"/live/track/get/name", track_get([](const Track& t) { return OscArguments{t.name}; })},
      {"/live/track/get/mute", track_get([](const Track& t) { return OscArguments{t.mute}; })},
      {"/live/track/get/solo", track_get([](const Track& t) { return OscArguments{t.solo}; })},
      {"/live/track/get/color", track_get([](const Track& t) { return OscArguments{whole(t.color & 0xFFFFFF)}; })},
      {"/live/track/get/volume", track_get([](const Track& t) { return OscArguments{real(t.volume)}; })},
      {"/live/track/set/mute", [](const Request& r) { r.require(r.simulator.set_track_mute(r.integer(0), r.flag(1))); }},
      {"/live/track/set/solo", [](const Request& r) { r.require(r.simulator.set_track_solo(r.integer(0), r.flag(1))); }},
      {"/live/track/set/volume",
       [](const Request& r) { r.require(r.simulator.set_track_volume(r.integer(0), r.number(1))); }},
      {"/live/track/get/output_meter_level",
       [](const Request& r) {
         // Written out instead of using track_get because the level depends on the whole song,
         // namely the playhead and the other tracks' solo switches, and a TrackReader is given
         // only the track.
         const SongState state = r.simulator.state();
         r.reply({whole(r.integer(0)), real(output_meter_level(state, r.track(state)))});
       }},
      {"/live/track/get/input_routing_type", track_get([](const Track& t) { return OscArguments{t.input.type}; })},
      {"/live/track/get/input_routing_channel", track_get([](const Track& t) { return OscArguments{t.input.channel}; })},
      {"/live/track/get/output_routing_type", track_get([](const Track& t) { return OscArguments{t.output.type}; })},
      {"/live/track/get/output_routing_channel",
       track_get([](const Track& t) { return OscArguments{t.output.channel}; })},
      {"/live/track/get/available_input_routing_types",
       track_get([](const Track& t) { return texts(t.input.available_types); })},
      {"/live/track/get/available_input_routing_channels",
       track_get([](const Track& t) { return texts(t.input.available_channels); })},
      {"/live/track/get/available_output_routing_types",
       track_get([](const Track& t) { return texts(t.output.available_types); })},
      {"/live/track/get/available_output_routing_channels",
       track_get([](const Track& t) { return texts(t.output.available_channels); })},
      {"/live/track/set/input_routing_type", routing_set(RoutingField::input_type)},
      {"/live/track/set/input_routing_channel", routing_set(RoutingField::input_channel)},
      {"/live/track/set/output_routing_type", routing_set(RoutingField::output_type)},
      {"/live/track/set/output_routing_channel", routing_set(RoutingField::output_channel)},
      // Master
      {"/live/song/get/master_volume", song_get([](const SongState& s) { return OscArguments{real(s.set.master.volume)}; })},
      {"/live/song/set/master_volume", [](const Request& r) { r.simulator.set_master_volume(r.number(0)); }},
      {"/live/song/get/master_cue_volume",
       song_get([](const SongState& s) { return OscArguments{real(s.set.master.cue_volume)}; })},
      {"/live/song/set/master_cue_volume", [](const Request& r) { r.simulator.set_master_cue_volume(r.number(0)); }},
      {"/live/song/get/master_output_routing_type",
       song_get([](const SongState& s) { return OscArguments{s.set.master.output.type}; })},
      {"/live/song/get/master_output_routing_channel",
       song_get([](const SongState& s) { return OscArguments{s.set.master.output.channel}; })},
      {"/live/song/get/master_available_output_routing_types",
       song_get([](const SongState& s) { return texts(s.set.master.output.available_types); })},
      {"/live/song/get/master_available_output_routing_channels",
       song_get([](const SongState& s) { return texts(s.set.master.output.available_channels); })},
      {"/live/song/set/master_output_routing_type",
       [](const Request& r) { r.require(r.simulator.set_master_routing(true, r.text(0))); }},
      {"/live/song/set/master_output_routing_channel",
       [](const Request& r) { r.require(r.simulator.set_master_routing(false, r.text(0))); }},
  };
  return table;
}

}  // namespace

// Runs on the caller's thread and returns once the simulator has been called. An applied message
// may still have no replies, as the set and transport handlers queue none; exceptions other than
// BadArguments pass through to the caller.
OscResult apply_osc_message(Simulator& simulator, const OscMessage& message) {
  OscResult result;
  const auto found = handlers().find(message.address);
  if (found == handlers().end()) {
    result.outcome = OscOutcome::unknown_address;
    return result;
  }
  try {
    // The handler writes straight into result.replies, so result has to exist before the call and
    // must not be replaced during it.
    found->second(Request{simulator, message, result.replies});
  } catch (const BadArguments&) {
    result.outcome = OscOutcome::bad_arguments;
    // Ensures that a refused message answers nothing, even if its handler had queued a reply
    // before throwing.
    result.replies.clear();
  }
  return result;
}

// Keeps the order and the number of the arguments, and no arguments give an empty array rather
// than null.
json osc_arguments_to_json(const OscArguments& arguments) {
  json list = json::array();
  for (const auto& value : arguments) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The monostate alternative holds no value to convert, so it becomes JSON null and the
          // arguments after it keep their positions. The branch must be chosen at compile time, as
          // the other one would not fit this type.
          if constexpr (std::is_same_v<T, std::monostate>)
            list.push_back(nullptr);
          else
            list.push_back(v);
        },
        value);
  }
  return list;
}

}  // namespace livesim
