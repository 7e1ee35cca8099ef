/*
 * Merges what is read from disk over the defaults and hands each successful read or write to the
 * last-good memory, which answers when the system refuses a later read. Writers hold the mutex
 * from start to finish; plain reads take no lock and rely on the file being replaced atomically.
 */
#include "core/json_state_file.hpp"

#include <system_error>

#include "core/atomic_json_file.hpp"
#include "core/json_file_reader.hpp"
#include "core/last_good_memory.hpp"
#include "core/paths.hpp"

namespace gigrail {

JsonStateFile::JsonStateFile(std::string file_name, nlohmann::json defaults)
    : _file_name(std::move(file_name)), _defaults(std::move(defaults)) {}

std::filesystem::path JsonStateFile::path() const { return _app_support_dir() / _file_name; }

nlohmann::json JsonStateFile::load() const {
  try {
    const std::filesystem::path file = path();
    JsonFileRead read = read_json_file(file);
    switch (read.status) {
      case JsonReadStatus::parsed: {
        if (!read.value.is_object()) return _defaults;
        nlohmann::json merged = _defaults;
        // The merge is shallow: defaults {"a":1,"b":{"x":1}} and a file {"b":{}} give
        // {"a":1,"b":{}}, so a nested default does not come back.
        merged.update(read.value);
        remember_last_good(file, merged);
        return merged;
      }
      case JsonReadStatus::unreadable:
        return last_good(file).value_or(_defaults);
      case JsonReadStatus::missing:
      case JsonReadStatus::invalid:
        break;
    }
  } catch (const std::exception&) {
    // only an allocation failure can land here; the defaults keep the program going
  }
  return _defaults;
}

void JsonStateFile::save(const nlohmann::json& content) {
  std::lock_guard lock(_writer_mutex);
  _write_locked(path(), content);
}

nlohmann::json JsonStateFile::update(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(_writer_mutex);
  // load() must stay lock-free, because this mutex is already held here and is not recursive.
  nlohmann::json content = load();
  change(content);
  _write_locked(path(), content);
  return content;
}

void JsonStateFile::_write_locked(const std::filesystem::path& path, const nlohmann::json& content) {
  try {
    _atomic_write_json(path, content);
  } catch (const std::system_error&) {
    return;  // disk full, folder gone, permission refused: the caller's in-memory state carries on
  }
  // Reached only after the write succeeded, so content that never got to disk cannot later pass
  // for the last good one.
  remember_last_good(path, content);
}

}  // namespace gigrail
