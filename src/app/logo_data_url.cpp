/*
 * Turns an image file into text that carries its own bytes: the extension picks the media type,
 * the whole file is read into memory, then encoded. An unlisted extension is refused before the
 * file is opened.
 */
#include "app/logo_data_url.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <map>

namespace gigrail {

namespace {

// Empty for an unlisted or missing extension. Lower-casing lets "LOGO.PNG" match ".png".
std::string media_type_of(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> TYPES = {
      {".png", "image/png"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".bmp", "image/bmp"},  {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}};
  std::string extension = path.extension().string();
  // The lambda takes unsigned char because tolower() is undefined for the negative values a plain
  // char may hold.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto found = TYPES.find(extension);
  return found == TYPES.end() ? std::string() : found->second;
}

std::string base64(const std::string& bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    // Padding shows how many bytes the last group had: "M" alone becomes "TQ==", two bytes end in
    // a single "=".
    out += left > 1 ? ALPHABET[(group >> 6) & 63] : '=';
    out += left > 2 ? ALPHABET[group & 63] : '=';
  }
  return out;
}

}  // namespace

std::string logo_data_url(const std::filesystem::path& logo_path) {
  if (logo_path.empty()) return {};
  const std::string type = media_type_of(logo_path);
  if (!type.starts_with("image/")) return {};
  std::ifstream file(logo_path, std::ios::binary);
  if (!file) return {};
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return {};
  return "data:" + type + ";base64," + base64(bytes);
}

}  // namespace gigrail
