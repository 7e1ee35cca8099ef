// The wizard's logo as a data address: only image files that can be read, encoded whole.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/logo_data_url.hpp"

namespace gigrail {
namespace {

class LogoDataUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = std::filesystem::temp_directory_path() / ("gigrail-logo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = _dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path _dir;
};

TEST_F(LogoDataUrlTest, EncodesImagesByTheirExtensionAndRefusesTheRest) {
  struct Case {
    const char* file;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      // Each padding length of base64, and a NUL byte kept.
      {"logo.png", std::string("\x89PNG\0", 5), "data:image/png;base64,iVBORwA="},
      {"Logo.JPG", "abc", "data:image/jpeg;base64,YWJj"},
      {"logo.jpeg", "ab", "data:image/jpeg;base64,YWI="},
      {"notes.txt", "abc", ""},
      {"no_extension", "abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(logo_data_url(write(c.file, c.bytes)), c.expected);
  }
  EXPECT_EQ(logo_data_url(_dir / "missing.png"), "");
  EXPECT_EQ(logo_data_url(""), "");
}

}  // namespace
}  // namespace gigrail
