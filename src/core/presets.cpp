/*
 * Forwards the preset operations to one shared state file whose default is an empty object.
 */
#include "core/presets.hpp"

#include <string>

#include "core/json_state_file.hpp"

namespace gigrail {

namespace {

// The function-local static is built once, even with concurrent first calls, so all callers share
// one writer mutex.
JsonStateFile& presets_file() {
  static JsonStateFile file(std::string(PRESETS_FILE_NAME), nlohmann::json::object());
  return file;
}

}  // namespace

nlohmann::json load_presets() { return presets_file().load(); }

void save_presets(const nlohmann::json& presets) { presets_file().save(presets); }

nlohmann::json update_presets(const std::function<void(nlohmann::json&)>& change) {
  return presets_file().update(change);
}

}  // namespace gigrail
