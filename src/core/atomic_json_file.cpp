#include "core/atomic_json_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace gigrail {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void write_all(int fd, const std::string& text, const std::string& temp_path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write " + temp_path);
    }
    done += static_cast<std::size_t>(written);
  }
}

// The rename is already made when this runs; syncing the folder only hardens it against a power cut, and some
// file systems refuse to sync a folder, so a failure here does not undo a write that readers already see.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void _atomic_write_json(const std::filesystem::path& path, const nlohmann::json& data) {
  // Serialise first: an unwritable value then leaves no trace on disk.
  const std::string text = data.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);

  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp_path = (folder / ".tmp_XXXXXX.json").string();
  const int fd = ::mkostemps(temp_path.data(), 5, O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "create temporary file in " + folder.string());

  try {
    write_all(fd, text, temp_path);
    if (::fsync(fd) != 0) throw_errno(errno, "fsync " + temp_path);
  } catch (...) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp_path.c_str());
    throw_errno(error, "close " + temp_path);
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_path.c_str());
    throw_errno(error, "rename " + temp_path + " to " + path.string());
  }
  sync_folder(folder);
}

}  // namespace gigrail
