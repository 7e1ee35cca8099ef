#pragma once
// Crash-safe replacement of a JSON file: readers see either the old file whole or the new one complete.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace gigrail {

// Writes `data` (2-space indent, UTF-8, non-ASCII as such) to a fresh ".tmp_XXXXXX.json" file in the target's
// folder, syncs it, renames it over `path` and syncs the folder. Throws std::system_error for an operating-system
// failure (the temporary file is removed first) and nlohmann::json::type_error for a value that is not valid
// UTF-8 (nothing is written then). Any thread; concurrent writers of one path must be serialised by the caller.
void _atomic_write_json(const std::filesystem::path& path, const nlohmann::json& data);

}  // namespace gigrail
