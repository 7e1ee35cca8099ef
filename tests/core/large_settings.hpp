#pragma once
// The settings that the kill test's writer child saves: large enough that a kill often lands mid-write, and a
// pure function of the generation so the test can tell a complete file from a damaged one.

#include <string>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"

namespace gigrail::testing {

inline nlohmann::json large_settings(long generation) {
  nlohmann::json settings = settings_defaults();
  settings["writer_generation"] = generation;
  nlohmann::json& songs = settings["visible_order"];
  for (int i = 0; i < 4000; ++i) {
    songs.push_back("Chanson n°" + std::to_string(i) + " — génération " + std::to_string(generation));
  }
  return settings;
}

}  // namespace gigrail::testing
