/*
 * Reads a file whole, then parses it, and reports failures as a status instead of throwing.
 */
#include "core/json_file_reader.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace gigrail {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

JsonFileRead read_json_file(const std::filesystem::path& path) {
  try {
    // Cleared so that an ENOENT left by an earlier call cannot pass for a missing file.
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return {errno == ENOENT ? JsonReadStatus::missing : JsonReadStatus::unreadable, {}};

    std::string text;
    char buffer[65536];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, count);
    // fread() returns 0 both at the end and on an error; this tells them apart.
    if (std::ferror(file.get())) return {JsonReadStatus::unreadable, {}};

    // With exceptions off, bad syntax or an empty file gives a discarded value.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return {JsonReadStatus::invalid, {}};
    return {JsonReadStatus::parsed, std::move(value)};
  } catch (const std::exception&) {
    return {JsonReadStatus::unreadable, {}};  // out of memory on a huge file: as good as unreadable
  }
}

}  // namespace gigrail
