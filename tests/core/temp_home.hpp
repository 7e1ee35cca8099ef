/*
 * Makes a uniquely named temporary folder before a test and deletes it with its contents
 * afterwards. The helpers read and write there directly, without the program's own file code, so
 * tests can plant damaged content and check exact bytes.
 */
#pragma once
// Fixture: every test gets a fresh per-user folder of its own through GIGRAIL_HOME.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gigrail::testing {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "gigrail-core-XXXXXX").string();
    // mkdtemp() fills in the X's in place, hence the writable string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
    ::setenv("GIGRAIL_HOME", home.c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("GIGRAIL_HOME");
    std::error_code ignored;
    // The error_code form keeps a failed cleanup from throwing.
    std::filesystem::remove_all(home, ignored);
  }

  std::filesystem::path file(std::string_view name) const { return home / name; }

  void write_raw(std::string_view name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }

  // A missing file reads as an empty string.
  std::string read_raw(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Looks at the top level of the folder only.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp_")) names.push_back(name);
    }
    return names;
  }

  std::filesystem::path home;
};

}  // namespace gigrail::testing
