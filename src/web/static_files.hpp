#pragma once
// The /static/ route: files of the static folders, never anything outside them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gigrail {

struct StaticFile {
  std::string content_type;
  std::string body;
};

// `encoded_path` is the request path after "/static/", still percent-encoded. Refused (std::nullopt): encoded
// separators, "." or ".." segments, backslashes, NUL, anything that does not decode, and any file whose real
// location (links followed) lies outside the folder it was found in. The folders are searched in order.
std::optional<StaticFile> read_static_file(const std::vector<std::filesystem::path>& folders,
                                           std::string_view encoded_path);

// By file extension; application/octet-stream when unknown.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace gigrail
