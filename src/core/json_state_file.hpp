#pragma once
// One JSON object file of the per-user folder that the program reads afresh on every use and rewrites whole:
// reads fall back to the defaults (or to the last good content), writes are atomic and serialised.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace gigrail {

class JsonStateFile {
 public:
  // `file_name` lives in _app_support_dir(), looked up on every call; `defaults` is a JSON object.
  JsonStateFile(std::string file_name, nlohmann::json defaults);
  JsonStateFile(const JsonStateFile&) = delete;
  JsonStateFile& operator=(const JsonStateFile&) = delete;
  JsonStateFile(JsonStateFile&&) = delete;
  JsonStateFile& operator=(JsonStateFile&&) = delete;

  // The defaults overwritten key by key by the file's object. A missing, damaged or non-object file gives the
  // defaults; a file the system refuses to read gives the last good content, else the defaults. Never throws.
  // Any thread.
  nlohmann::json load() const;

  // Writes `content` whole. System errors are swallowed (the write is lost); a value that is not valid UTF-8
  // throws nlohmann::json::type_error. Any thread.
  void save(const nlohmann::json& content);

  // Loads, lets `change` edit the map and saves it, all under the writer lock, so concurrent changes of
  // different keys are never lost. `change` must be quick and must not call back into this file (it would
  // deadlock). Returns the map as written. Errors as save(); an exception from `change` writes nothing.
  nlohmann::json update(const std::function<void(nlohmann::json&)>& change);

  std::filesystem::path path() const;

 private:
  void _write_locked(const std::filesystem::path& path, const nlohmann::json& content);

  const std::string _file_name;
  const nlohmann::json _defaults;
  std::mutex _writer_mutex;
};

}  // namespace gigrail
