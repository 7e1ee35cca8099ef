#pragma once
// Reads one JSON file and says why it could not, so callers can tell a missing or damaged file from an
// unreadable one.

#include <filesystem>

#include <nlohmann/json.hpp>

namespace gigrail {

enum class JsonReadStatus {
  parsed,      // `value` holds the parsed content (of any JSON type)
  missing,     // no file at that path
  invalid,     // the content is not JSON (truncated, empty, not UTF-8)
  unreadable,  // the file exists but the system refused to read it
};

struct JsonFileRead {
  JsonReadStatus status = JsonReadStatus::missing;
  nlohmann::json value;
};

// Never throws. Any thread.
JsonFileRead read_json_file(const std::filesystem::path& path);

}  // namespace gigrail
