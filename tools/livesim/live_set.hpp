#pragma once
// What a Live set holds, as far as the program can see it, and its JSON file format (README.md).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "song_timing.hpp"

namespace livesim {

struct CuePoint {
  std::string name;
  double position_beats = 0.0;
};

struct ArrangementClip {
  std::string name;
  double start_beats = 0.0;
  double length_beats = 0.0;
};

struct Routing {
  std::string type;
  std::string channel;
  std::vector<std::string> available_types;
  std::vector<std::string> available_channels;
};

struct Track {
  std::string name;
  bool mute = false;
  bool solo = false;
  double volume = 0.85;
  int color = 0;
  Routing input;
  Routing output;
  std::vector<ArrangementClip> clips;
};

struct Master {
  double volume = 0.85;
  double cue_volume = 0.85;
  Routing output;
};

struct LoopRegion {
  bool on = false;
  double start_beats = 0.0;
  double length_beats = 16.0;
  double end_beats() const { return start_beats + length_beats; }
};

struct LiveSet {
  std::vector<CuePoint> cue_points;  // in the order Live lists them
  std::vector<Track> tracks;
  Master master;
  TempoMap tempo;
  SignatureMap signatures;
  bool metronome = false;
  int clip_trigger_quantization = 4;  // 1 bar, Live's default
  LoopRegion loop;
  double start_marker_beats = 0.0;
};

// std::nullopt with `error` set when the document does not describe a set.
std::optional<LiveSet> parse_live_set(const nlohmann::json& document, std::string& error);
std::optional<LiveSet> load_live_set_file(const std::string& path, std::string& error);

nlohmann::json routing_to_json(const Routing& routing);
nlohmann::json track_to_json(const Track& track);
nlohmann::json cue_points_to_json(const std::vector<CuePoint>& cue_points);

}  // namespace livesim
