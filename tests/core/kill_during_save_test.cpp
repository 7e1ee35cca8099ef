/*
 * Starts the writer child again and again, kills it after a random delay and checks that the
 * settings file still holds one complete generation. Each child continues from the generation last
 * found on disk, so the number may stay or grow but not fall. large_settings() rebuilds the
 * expected content from that number alone.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "large_settings.hpp"
#include "temp_home.hpp"

// Handing this to posix_spawn passes GIGRAIL_HOME on, so the child saves in the fixture's folder.
extern char** environ;

namespace gigrail {
namespace {

using nlohmann::json;
using testing::large_settings;
using SettingsKillDuringSaveTest = testing::TempHomeTest;

// The file must always parse as one complete version the writer produced; returns its generation.
long check_whole_version(const std::filesystem::path& path) {
  // With exceptions off, a parse failure gives a discarded value, which is_object() refuses below.
  const json content = json::parse(std::ifstream(path, std::ios::binary), nullptr, false);
  if (!content.is_object() || !content.contains("writer_generation")) {
    ADD_FAILURE() << "settings file damaged: " << std::filesystem::file_size(path) << " bytes";
    return -1;
  }
  const long generation = content["writer_generation"];
  EXPECT_EQ(content, large_settings(generation)) << "generation " << generation << " is not whole";
  EXPECT_EQ(load_settings(), content) << "a temporary file was read instead of the settings";
  return generation;
}

TEST_F(SettingsKillDuringSaveTest, SettingsFileIsAlwaysAWholeVersionAfterSigkill) {
  constexpr int KILLS = 200;
  // Puts generation 0 in place, so a child killed before its first save completes still leaves a
  // file to check.
  save_settings(large_settings(0));

  // Spread the kills over a few saves' worth of time, whatever the speed of this disk.
  const auto save_started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) save_settings(large_settings(0));
  const auto save_time_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - save_started).count() / 3;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // With a mean save of 4000 us, the delays run from 0 to 9000 us.
  std::uniform_int_distribution<long> delay_us(0, 1000 + 2 * save_time_us);

  long generation = 0;
  int kills_after_a_new_version = 0;
  for (int kill_index = 0; kill_index < KILLS; ++kill_index) {
    std::string last_generation = std::to_string(generation);
    char* const child_argv[] = {const_cast<char*>(SETTINGS_WRITER_CHILD), last_generation.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, SETTINGS_WRITER_CHILD, nullptr, nullptr, child_argv, environ), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping the child first makes sure it is gone before the file is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    const long seen = check_whole_version(file(SETTINGS_FILE_NAME));
    // Equal is allowed, as the kill may come before the first new save completes. A damaged file
    // gives -1 and ends the loop here.
    ASSERT_GE(seen, generation) << "kill " << kill_index << " (seed " << seed << ")";
    if (seen > generation) ++kills_after_a_new_version;
    generation = seen;
  }
  std::cout << "seed " << seed << ", one save " << save_time_us << " us, " << kills_after_a_new_version
            << " kills after a new version, last generation " << generation << ", " << temp_files().size()
            << " temporary files left by killed writes\n";
  EXPECT_GT(kills_after_a_new_version, 0) << "the writer never finished a save: the test proved nothing";
}

}  // namespace
}  // namespace gigrail
