#pragma once
// Process-wide memory of the last content read or written successfully for each state file, so that a file
// that suddenly cannot be read (a lock, a permission change) does not reset the program to its defaults.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace gigrail {

// Both any thread; each entry is replaced whole.
void remember_last_good(const std::filesystem::path& path, const nlohmann::json& content);
std::optional<nlohmann::json> last_good(const std::filesystem::path& path);

}  // namespace gigrail
