#pragma once
// The saved setlist arrangements: one JSON object "preset name" -> preset in "gigrail_presets.json".

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gigrail {

inline constexpr std::string_view PRESETS_FILE_NAME = "gigrail_presets.json";

// The presets map; a missing, damaged or non-object file gives an empty map, a file the system refuses to read
// gives the last good map. Never throws. Any thread.
nlohmann::json load_presets();

// Replaces the whole file. System errors are swallowed; a text that is not valid UTF-8 throws
// nlohmann::json::type_error. Any thread.
void save_presets(const nlohmann::json& presets);

// Reads, applies `change` and writes back under the presets writer lock, so that two preset operations at once
// both survive. `change` must not call the preset functions itself. Returns the map as written.
nlohmann::json update_presets(const std::function<void(nlohmann::json&)>& change);

}  // namespace gigrail
