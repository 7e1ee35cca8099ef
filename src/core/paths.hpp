#pragma once
// Where the program keeps its per-user files and finds its shipped resources.

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace gigrail {

// The per-user application folder, created when missing. GIGRAIL_HOME wins when set (tests use it).
// macOS: ~/Library/Application Support/Gigrail; Windows: %APPDATA%\Gigrail; Linux: $XDG_DATA_HOME/Gigrail,
// else ~/.local/share/Gigrail (the program's own folder may be read-only there). Any thread.
std::filesystem::path _app_support_dir();

// A path inside the read-only shipped resource folder (static, assets, tts_defaults, remote scripts).
std::filesystem::path _resource_path(std::initializer_list<std::string_view> parts);

}  // namespace gigrail
