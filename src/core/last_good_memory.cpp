/*
 * Holds one JSON copy per file in a map guarded by a single mutex, handing out copies so no caller
 * keeps a reference into it.
 */
#include "core/last_good_memory.hpp"

#include <map>
#include <mutex>
#include <string>

namespace gigrail {

namespace {

std::mutex memory_mutex;
std::map<std::string, nlohmann::json> memory;

// Normalising is purely textual: "a/./b" and "a/b" share an entry, but symbolic links are not
// resolved.
std::string key_of(const std::filesystem::path& path) { return path.lexically_normal().string(); }

}  // namespace

void remember_last_good(const std::filesystem::path& path, const nlohmann::json& content) {
  nlohmann::json copy = content;  // copied before locking: the lock never waits on a large copy
  std::lock_guard lock(memory_mutex);
  memory[key_of(path)] = std::move(copy);
}

std::optional<nlohmann::json> last_good(const std::filesystem::path& path) {
  std::lock_guard lock(memory_mutex);
  auto found = memory.find(key_of(path));
  if (found == memory.end()) return std::nullopt;
  return found->second;
}

}  // namespace gigrail
