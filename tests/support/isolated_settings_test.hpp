#pragma once
// Test fixtures for code that reads and writes the settings: each case gets a settings folder of its own
// (GIGRAIL_HOME), removed afterwards. One variant also hides every JACK server, so a MIDI link the program
// opens stays down and Live is followed over OSC alone; another starts from settings with the wizard in English.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace gigrail::testing {

class IsolatedSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::filesystem::temp_directory_path() /
            ("gigrail-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(_home);
    std::filesystem::create_directories(_home);
    ::setenv("GIGRAIL_HOME", _home.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(_home); }
  std::filesystem::path _home;
};

class IsolatedSettingsWithoutMidiTest : public IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    ::setenv("JACK_DEFAULT_SERVER", "gigrail-no-midi", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
  }
};

class IsolatedSettingsInEnglishTest : public IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    std::ofstream(_home / "gigrail_settings.json") << R"({"wizard_lang": "en"})";
  }
};

}  // namespace gigrail::testing
