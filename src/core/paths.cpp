/*
 * Builds folder paths from environment variables first and built-in locations second. The
 * variables are read again on each call, so nothing is cached or shared between threads here.
 */
#include "core/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace gigrail {

namespace {

std::filesystem::path env_path(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to "" both give an empty path, so callers need just one empty()
  // test before falling back.
  return (value && *value) ? std::filesystem::path(value) : std::filesystem::path();
}

std::filesystem::path platform_default_dir() {
#if defined(__APPLE__)
  return env_path("HOME") / "Library" / "Application Support" / "Gigrail";
#elif defined(_WIN32)
  if (auto appdata = env_path("APPDATA"); !appdata.empty()) return appdata / "Gigrail";
  return std::filesystem::current_path() / "Gigrail";
#else
  if (auto xdg = env_path("XDG_DATA_HOME"); !xdg.empty()) return xdg / "Gigrail";
  if (auto home = env_path("HOME"); !home.empty()) return home / ".local" / "share" / "Gigrail";
  return std::filesystem::temp_directory_path() / "Gigrail";
#endif
}

}  // namespace

std::filesystem::path _app_support_dir() {
  std::filesystem::path dir = env_path("GIGRAIL_HOME");
  if (dir.empty()) dir = platform_default_dir();
  std::error_code ignored;  // a folder that cannot be made shows up later as failed writes, never as a crash
  // Runs on each lookup; a folder that already exists is not an error, and one deleted meanwhile
  // is made again.
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

std::filesystem::path _resource_path(std::initializer_list<std::string_view> parts) {
  std::filesystem::path path = env_path("GIGRAIL_RESOURCES");
  if (path.empty()) path = GIGRAIL_RESOURCE_DIR;
  // Parts must be relative: appending an absolute path with /= discards everything before it.
  for (auto part : parts) path /= std::filesystem::path(part);
  return path;
}

}  // namespace gigrail
