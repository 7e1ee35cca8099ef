#pragma once
// The wizard's logo file as a "data:" address for the tablet page, which cannot reach the host's files.

#include <filesystem>
#include <string>

namespace gigrail {

// "data:" + media type + ";base64," + the file's bytes in base64; the type is guessed from the extension.
// Empty when the path is empty, the file cannot be read, or the type is not an image.
std::string logo_data_url(const std::filesystem::path& logo_path);

}  // namespace gigrail
