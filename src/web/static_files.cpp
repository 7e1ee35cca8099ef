/*
 * Finds a requested file in a list of folders and returns its bytes with a content type.
 * read_static_file first has safe_relative_path check and decode the text, before the disk is
 * touched. It then resolves the links in folder and file and compares the two real paths with
 * lies_inside, which catches a link that leads out of the folder.
 */
#include "web/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "web/socketio/url_codec.hpp"

namespace gigrail {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The decoded relative path, or std::nullopt when it could leave the folder.
std::optional<std::string> safe_relative_path(std::string_view encoded_path) {
  const std::string raw = lower(encoded_path);
  // Has to look at the encoded text: once decoded, "a%2fb" and "a/b" are the same. Lower case lets
  // one search cover %2F and %2f.
  if (raw.find("%2f") != std::string::npos || raw.find("%5c") != std::string::npos) return std::nullopt;
  auto decoded = socketio::percent_decode(encoded_path, false);
  if (!decoded || decoded->empty()) return std::nullopt;
  // The length 4 is needed because the list holds a NUL, where a plain C string would end. A '%'
  // left after decoding, as from "%252e", is refused too.
  if (decoded->find_first_of(std::string("\\%\0:", 4)) != std::string::npos) return std::nullopt;
  std::string_view rest = *decoded;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // An empty segment means a leading, trailing or doubled slash. A leading one would make the
    // path absolute, and operator/ would then drop the folder.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return decoded;
}

// Compares whole path elements, so /srv/static2/a is not inside /srv/static. The folder itself
// does not count, as file_it is then at the end.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto [folder_end, file_it] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return folder_end == folder.end() && file_it != file.end();
}

}  // namespace

std::string content_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> TYPES = {
      {".js", "application/javascript; charset=utf-8"}, {".mjs", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},              {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},                    {".map", "application/json"},
      {".png", "image/png"},                            {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                          {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},                         {".ttf", "font/ttf"},
      {".otf", "font/otf"},                             {".woff", "font/woff"},
      {".woff2", "font/woff2"},                         {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto found = TYPES.find(lower(file.extension().string()));
  return found == TYPES.end() ? "application/octet-stream" : found->second;
}

std::optional<StaticFile> read_static_file(const std::vector<std::filesystem::path>& folders,
                                           std::string_view encoded_path) {
  const auto relative = safe_relative_path(encoded_path);
  if (!relative) return std::nullopt;
  for (const auto& folder : folders) {
    std::error_code ec;
    const auto real_folder = std::filesystem::canonical(folder, ec);
    if (ec) continue;
    // canonical fails for a path that does not exist, so a file missing here is looked for in the
    // next folder.
    const auto real_file = std::filesystem::canonical(real_folder / *relative, ec);
    if (ec || !lies_inside(real_file, real_folder) || !std::filesystem::is_regular_file(real_file, ec)) continue;
    std::ifstream in(real_file, std::ios::binary);
    if (!in) continue;
    std::ostringstream body;
    body << in.rdbuf();
    return StaticFile{content_type_for(real_file), body.str()};
  }
  return std::nullopt;
}

}  // namespace gigrail
