/*
 * Turns a JSON document into a LiveSet and parts of a set back into JSON. The file loader checks
 * that the text is a JSON object and hands it to the parser, which fills in defaults for absent
 * keys, builds the tempo and signature maps and then checks the result. The helpers report bad
 * input by throwing, and parse_live_set turns those exceptions into an error text, so they should
 * be called from inside its try block. The writers use the same key names as the parser.
 */
#include "live_set.hpp"

#include <fstream>

namespace livesim {

namespace {

using nlohmann::json;

// The defaults apply key by key, and a missing list of choices becomes a list holding just the
// current one. An empty node for a track input gives type "No Input" and available_types ["No
// Input"].
Routing parse_routing(const json& node, const char* default_type, const char* default_channel) {
  Routing routing;
  routing.type = node.value("type", default_type);
  routing.channel = node.value("channel", default_channel);
  routing.available_types = node.value("available_types", std::vector<std::string>{routing.type});
  routing.available_channels = node.value("available_channels", std::vector<std::string>{routing.channel});
  return routing;
}

// Accepts a plain number or a list of segments. The number 128 becomes one segment at position 0
// with 128 bpm; in a list each entry must have a bpm, while its position defaults to 0.
TempoMap parse_tempo(const json& node) {
  if (node.is_number()) return TempoMap({{0.0, node.get<double>()}});
  std::vector<TempoSegment> segments;
  for (const auto& entry : node) segments.push_back({entry.value("position", 0.0), entry.at("bpm").get<double>()});
  return TempoMap(std::move(segments));
}

// An entry without keys counts as 4/4 at position 0. When the document has no signatures, the map
// is built from an empty list.
SignatureMap parse_signatures(const json& node) {
  std::vector<TimeSignature> signatures;
  for (const auto& entry : node)
    signatures.push_back({entry.value("position", 0.0), entry.value("numerator", 4), entry.value("denominator", 4)});
  return SignatureMap(std::move(signatures));
}

// A track needs a name, and each clip needs a start and a length, since at() throws when the key
// is missing. Everything else has a default.
Track parse_track(const json& node) {
  Track track;
  track.name = node.at("name").get<std::string>();
  track.mute = node.value("mute", false);
  track.solo = node.value("solo", false);
  track.volume = node.value("volume", 0.85);
  track.color = node.value("color", 0);
  track.input = parse_routing(node.value("input_routing", json::object()), "No Input", "");
  track.output = parse_routing(node.value("output_routing", json::object()), "Master", "");
  for (const auto& clip : node.value("clips", json::array()))
    track.clips.push_back({clip.value("name", ""), clip.at("start").get<double>(), clip.at("length").get<double>()});
  return track;
}

// Runs after the maps are built, because it reads tempo and signatures back from them. A loop
// length of 0 passes.
void check_set(const LiveSet& set) {
  for (const auto& segment : set.tempo.segments())
    if (!(segment.bpm > 0.0)) throw std::invalid_argument("tempo must be positive");
  for (const auto& signature : set.signatures.signatures())
    if (signature.numerator < 1 || signature.denominator < 1) throw std::invalid_argument("bad time signature");
  if (set.loop.length_beats < 0.0) throw std::invalid_argument("loop length must not be negative");
  for (const auto& cue : set.cue_points)
    if (cue.position_beats < 0.0) throw std::invalid_argument("cue point before 0: " + cue.name);
}

}  // namespace

// The set is returned only when every part has parsed and passed the check, so a caller never
// receives a half-filled one.
std::optional<LiveSet> parse_live_set(const json& document, std::string& error) {
  try {
    LiveSet set;
    for (const auto& cue : document.value("cue_points", json::array()))
      set.cue_points.push_back({cue.at("name").get<std::string>(), cue.at("position").get<double>()});
    for (const auto& track : document.value("tracks", json::array())) set.tracks.push_back(parse_track(track));
    const json master = document.value("master", json::object());
    set.master.volume = master.value("volume", 0.85);
    set.master.cue_volume = master.value("cue_volume", 0.85);
    set.master.output = parse_routing(master.value("output_routing", json::object()), "Ext. Out", "1/2");
    set.tempo = parse_tempo(document.value("tempo", json(120.0)));
    set.signatures = parse_signatures(document.value("time_signatures", json::array()));
    set.metronome = document.value("metronome", false);
    set.clip_trigger_quantization = document.value("clip_trigger_quantization", 4);
    const json loop = document.value("loop", json::object());
    set.loop = {loop.value("on", false), loop.value("start", 0.0), loop.value("length", 16.0)};
    set.start_marker_beats = document.value("start_marker", 0.0);
    check_set(set);
    return set;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::optional<LiveSet> load_live_set_file(const std::string& path, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  // The last argument turns parse exceptions off; broken text comes back as a discarded value,
  // which is tested next. Valid JSON such as a bare list is refused there as well, because the
  // parser looks up keys by name.
  const json document = json::parse(file, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = path + " is not a JSON object";
    return std::nullopt;
  }
  return parse_live_set(document, error);
}

json routing_to_json(const Routing& routing) {
  return {{"type", routing.type},
          {"channel", routing.channel},
          {"available_types", routing.available_types},
          {"available_channels", routing.available_channels}};
}

json track_to_json(const Track& track) {
  // Starts as an explicit array so that a track without clips gives [] and not null.
  json clips = json::array();
  for (const auto& clip : track.clips)
    clips.push_back({{"name", clip.name}, {"start", clip.start_beats}, {"length", clip.length_beats}});
  return {{"name", track.name},     {"mute", track.mute},
          {"solo", track.solo},     {"volume", track.volume},
          {"color", track.color},   {"input_routing", routing_to_json(track.input)},
          {"output_routing", routing_to_json(track.output)}, {"clips", clips}};
}

json cue_points_to_json(const std::vector<CuePoint>& cue_points) {
  json list = json::array();
  for (const auto& cue : cue_points) list.push_back({{"name", cue.name}, {"position", cue.position_beats}});
  return list;
}

}  // namespace livesim
