/*
 * Turns the saved settings into named presets and back. Saving reads the current arrangement,
 * drops entries for songs outside its visible order and stores the result under a trimmed name.
 * Loading writes the preset into the settings first and then hands the same values to the running
 * server, if a callback was given. Lists and maps of the wrong JSON type are read as empty instead
 * of being reported.
 */
#include "app/host_presets.hpp"

#include <algorithm>
#include <set>

#include "core/presets.hpp"
#include "core/settings.hpp"

namespace gigrail {

using nlohmann::json;

namespace {

const char* const PRESET_KEYS[] = {"visible_order", "chain_markers", "loop_plans", "song_loop_songs"};

std::string trimmed(const std::string& text) {
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  // The reverse search stops at the last non-blank character, and base() gives the position just
  // after it. For " A " the range is [1, 2), which yields "A". In an all-blank text first is the
  // end and last is the beginning, so the test below returns an empty string.
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

std::vector<std::string> texts_of(const json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const auto& entry : value) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

json names_of(const json& presets) {
  json names = json::array();
  for (const auto& [name, preset] : presets.items()) names.push_back(name);  // object keys come sorted
  return names;
}

json text_list_within(const json& value, const std::set<std::string>& songs) {
  json kept = json::array();
  for (const auto& name : texts_of(value)) {
    if (songs.count(name)) kept.push_back(name);
  }
  return kept;
}

json preset_from_settings(const json& settings) {
  const auto order = texts_of(settings.value("visible_order", json::array()));
  // The visible order decides which songs belong to the preset. With an order of A and B, chain
  // markers B and C are stored as B alone, and a loop plan for C is left out.
  const std::set<std::string> songs(order.begin(), order.end());
  json plans = json::object();
  const json saved_plans = settings.value("loop_plans", json::object());
  if (saved_plans.is_object()) {
    for (const auto& [song, entries] : saved_plans.items()) {
      if (songs.count(song)) plans[song] = entries;
    }
  }
  return {{"visible_order", order},
          {"chain_markers", text_list_within(settings.value("chain_markers", json::array()), songs)},
          {"loop_plans", plans},
          {"song_loop_songs", text_list_within(settings.value("song_loop_songs", json::array()), songs)}};
}

}  // namespace

std::vector<std::string> list_presets() { return names_of(load_presets()).get<std::vector<std::string>>(); }

json save_preset(const std::optional<std::string>& name) {
  const std::string key = trimmed(name.value_or(""));
  if (key.empty()) return {{"success", false}, {"error", "empty_name"}};
  const json preset = preset_from_settings(load_settings());
  bool limit_reached = false;
  const json written = update_presets([&](json& presets) {
    if (!presets.is_object()) presets = json::object();
    // The limit applies only to new names, so an existing preset can still be overwritten when ten
    // are stored. The callback leaves the map untouched in that case and reports through
    // limit_reached, since it returns nothing itself.
    if (!presets.contains(key) && presets.size() >= MAX_PRESETS) {
      limit_reached = true;
      return;
    }
    presets[key] = preset;
  });
  if (limit_reached) return {{"success", false}, {"error", "limit_reached"}};
  return {{"success", true}, {"presets", names_of(written)}};
}

json load_preset(const std::string& name, const PresetApplier& apply) {
  const json presets = load_presets();
  const auto found = presets.find(name);
  if (found == presets.end() || !found->is_object() || found->empty()) {
    return {{"success", false}, {"error", "not_found"}};
  }
  const json& preset = *found;
  update_settings([&](json& settings) {
    for (const char* key : PRESET_KEYS) {
      // Each key is written even when the preset lacks it or holds the wrong type: the setting
      // then becomes an empty map or list. Nothing from the previous arrangement survives a load.
      const bool is_map = std::string_view(key) == "loop_plans";
      const json value = preset.value(key, is_map ? json::object() : json::array());
      settings[key] = is_map ? (value.is_object() ? value : json::object()) : json(texts_of(value));
    }
  });
  if (apply) {
    const json plans = preset.value("loop_plans", json::object());
    apply(texts_of(preset.value("visible_order", json::array())), texts_of(preset.value("chain_markers", json::array())),
          plans.is_object() ? plans : json::object(), texts_of(preset.value("song_loop_songs", json::array())));
  }
  return {{"success", true}};
}

json delete_preset(const std::string& name) {
  bool found = false;
  const json written = update_presets([&](json& presets) {
    if (presets.is_object()) found = presets.erase(name) != 0;
  });
  if (!found) return {{"success", false}, {"error", "not_found"}};
  return {{"success", true}, {"presets", names_of(written)}};
}

}  // namespace gigrail
