#pragma once
// The user's settings: one JSON object in "gigrail_settings.json" of the per-user folder.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gigrail {

inline constexpr std::string_view SETTINGS_FILE_NAME = "gigrail_settings.json";

// Every key the program reads with its default. Keys that are absent until first written (ltc_auto_resync,
// wizard_lang, the device names, ...) are not in it.
const nlohmann::json& settings_defaults();

// A new map on every call: the defaults overwritten by the file's keys (unknown keys kept). A missing, damaged
// or non-object file gives the defaults; a file the system refuses to read gives the last good map. Never
// throws. Any thread.
nlohmann::json load_settings();

// Replaces the whole file with `settings`. System errors are swallowed; a text that is not valid UTF-8 throws
// nlohmann::json::type_error. Any thread. Prefer update_settings to change some keys: a load-change-save of
// two threads at once loses one change.
void save_settings(const nlohmann::json& settings);

// Reads the settings, applies `change` and writes them back as one step under the settings writer lock, so that
// concurrent changes all survive. `change` must not call the settings functions itself. Returns the map as
// written. Any thread; errors as save_settings.
nlohmann::json update_settings(const std::function<void(nlohmann::json&)>& change);

}  // namespace gigrail
