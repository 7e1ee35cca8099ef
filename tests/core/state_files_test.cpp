/*
 * Pins how the settings and presets files are read, changed and replaced, with the real files in
 * the fixture's folder. Reading has two fallbacks: damaged content gives the defaults or an empty
 * map, while a file that exists but cannot be opened gives the last good map. Writing has two
 * kinds of failure: save_settings() and update_settings() swallow system errors but let encoding
 * errors and the callback's own exceptions through. _atomic_write_json(), tested directly at the
 * end, raises system errors to its caller.
 */
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/atomic_json_file.hpp"
#include "core/presets.hpp"
#include "core/settings.hpp"
#include "temp_home.hpp"

namespace gigrail {
namespace {

using nlohmann::json;
using testing::TempHomeTest;

using SettingsFileTest = TempHomeTest;
using PresetsFileTest = TempHomeTest;
using AtomicJsonWriteTest = TempHomeTest;

json defaults_with(const json& changes) {
  json expected = settings_defaults();
  // update() replaces whole top-level values and does not merge nested ones, so a changed list
  // stands exactly as given.
  expected.update(changes);
  return expected;
}

// Turns the file into something that exists but cannot be read: opening a folder for reading fails with EISDIR,
// a real system error that is not "no such file" (permission bits would not stop root).
void make_unreadable(const std::filesystem::path& path) {
  // The file must go first, as a folder cannot take its name. remove() also deletes an empty
  // folder, which is how the tests undo this before writing again.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
}

TEST_F(SettingsFileTest, NoFileGivesTheDefaultsWithoutTheKeysWrittenLater) {
  const json settings = load_settings();

  EXPECT_EQ(settings, settings_defaults());
  // Adding or removing a default key means changing this count.
  EXPECT_EQ(settings.size(), 20u);
  for (const char* absent : {"ltc_auto_resync", "wizard_lang", "midi_position_latency_samples_ms",
                             "ltc_input_device_name", "ltc_peer_channel", "master_meter_input_device_name"}) {
    EXPECT_FALSE(settings.contains(absent)) << absent;
  }
  EXPECT_EQ(settings["stop_latency_offset_ms"], 0);
  EXPECT_EQ(settings["ltc_input_channel"], 0);
  EXPECT_EQ(settings["master_meter_input_channel"], 0);
  EXPECT_EQ(settings["tts_enabled"], false);
  // Null here means present without a value, unlike the keys above, which must be missing
  // altogether.
  EXPECT_TRUE(settings["stop_latency_ms"].is_null());
  EXPECT_TRUE(settings["tts_output_device"].is_null());
  EXPECT_EQ(settings["loop_plans"], json::object());
  EXPECT_EQ(settings["midi_controller"], json::object());
  EXPECT_EQ(settings["visible_order"], json::array());
  EXPECT_FALSE(std::filesystem::exists(file(SETTINGS_FILE_NAME))) << "reading must not create the file";
}

TEST_F(SettingsFileTest, DamagedOrNonObjectFileGivesDefaultsEvenAfterAGoodReadAndTheNextChangeWritesAWholeFile) {
  // The array and the number are valid JSON, refused because the top level is not an object. The
  // other three fail in the parser itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated object", R"({"visible_order": ["Intro", "Fin"], "tts_ena)"},
      {"array", R"(["Intro", "Fin"])"},
      {"number", "42"},
      {"empty file", ""},
      {"not UTF-8", "{\"visible_order\": [\"\xff\xfe\"]}"},
  };
  for (const auto& [label, content] : cases) {
    SCOPED_TRACE(label);
    // Gives the program a good map to remember, so that the load after the damage would show
    // "Before" if it wrongly fell back to it.
    save_settings(defaults_with({{"visible_order", {"Before"}}}));
    ASSERT_EQ(load_settings()["visible_order"], json({"Before"}));

    write_raw(SETTINGS_FILE_NAME, content);
    EXPECT_EQ(load_settings(), settings_defaults());

    update_settings([](json& settings) { settings["tts_enabled"] = true; });
    // The update starts from the defaults, not from the damaged text or the earlier list, and
    // writes the full map with its one change.
    EXPECT_EQ(json::parse(read_raw(SETTINGS_FILE_NAME)), defaults_with({{"tts_enabled", true}}));
  }
}

TEST_F(SettingsFileTest, FileKeysOverwriteDefaultsAndUnknownKeysSurviveLoadAndSave) {
  write_raw(SETTINGS_FILE_NAME, R"({"tts_enabled": true, "wizard_lang": "ko", "future_key": {"a": [1, 2]}})");

  json settings = load_settings();
  // In these brace lists, a list made up of pairs that each start with a string becomes an object,
  // and other lists become arrays: future_key is {"a": [1, 2]}.
  EXPECT_EQ(settings, defaults_with({{"tts_enabled", true}, {"wizard_lang", "ko"}, {"future_key", {{"a", {1, 2}}}}}));

  settings["ltc_enabled"] = true;
  save_settings(settings);
  const json written = json::parse(read_raw(SETTINGS_FILE_NAME));
  EXPECT_EQ(written["future_key"], json({{"a", {1, 2}}}));
  EXPECT_EQ(written, settings);
}

TEST_F(SettingsFileTest, UnreadableFileGivesTheLastGoodMapOrTheDefaults) {
  make_unreadable(file(SETTINGS_FILE_NAME));
  // Holds only as long as no good map from an earlier test counts for this path.
  EXPECT_EQ(load_settings(), settings_defaults()) << "nothing good was ever read";
  std::filesystem::remove(file(SETTINGS_FILE_NAME));

  write_raw(SETTINGS_FILE_NAME, R"({"visible_order": ["A", "B"]})");
  ASSERT_EQ(load_settings()["visible_order"], json({"A", "B"}));
  make_unreadable(file(SETTINGS_FILE_NAME));
  EXPECT_EQ(load_settings(), defaults_with({{"visible_order", {"A", "B"}}})) << "the last good read wins";
  std::filesystem::remove(file(SETTINGS_FILE_NAME));

  // No load follows this save before the file becomes unreadable, so "C" can come only from what
  // the save remembered; the last load gave "A" and "B".
  save_settings(defaults_with({{"visible_order", {"C"}}}));
  make_unreadable(file(SETTINGS_FILE_NAME));
  EXPECT_EQ(load_settings(), defaults_with({{"visible_order", {"C"}}})) << "the last good write wins";
}

TEST_F(SettingsFileTest, FileIsIndentedUtf8WithNonAsciiAsSuch) {
  save_settings(defaults_with({{"visible_order", {"Été indien", "세트"}}}));

  const std::string text = read_raw(SETTINGS_FILE_NAME);
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"Été indien\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"세트\""));
  EXPECT_EQ(load_settings()["visible_order"], json({"Été indien", "세트"}));
}

TEST_F(SettingsFileTest, UnwritableValueRaisesAndLeavesTheFileAsItWas) {
  save_settings(defaults_with({{"visible_order", {"Kept"}}}));
  const std::string before = read_raw(SETTINGS_FILE_NAME);

  // 0xff cannot occur in UTF-8, and the 0xc3 below is a lead byte with nothing after it. The JSON
  // library throws while turning either into text, and as this is no system error it must reach
  // the caller.
  EXPECT_THROW(save_settings(defaults_with({{"visible_order", {"bad \xff byte"}}})), json::type_error);
  EXPECT_THROW(update_settings([](json& settings) { settings["logo_path"] = "\xc3"; }), json::type_error);

  EXPECT_EQ(read_raw(SETTINGS_FILE_NAME), before);
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

TEST_F(SettingsFileTest, SystemErrorOnWriteIsSwallowed) {
  write_raw("not-a-folder", "x");
  ::setenv("GIGRAIL_HOME", file("not-a-folder").c_str(), 1);

  EXPECT_NO_THROW(save_settings(defaults_with({{"tts_enabled", true}})));
  EXPECT_NO_THROW(update_settings([](json& settings) { settings["tts_enabled"] = true; }));
  // The failed writes must not be remembered as good ones, or tts_enabled would come back true.
  EXPECT_EQ(load_settings(), settings_defaults());
}

TEST_F(SettingsFileTest, ChangeThatThrowsWritesNothing) {
  save_settings(defaults_with({{"tts_enabled", true}}));
  const std::string before = read_raw(SETTINGS_FILE_NAME);

  EXPECT_THROW(update_settings([](json& settings) {
                 // The change is made before the throw, so this also shows that the callback's
                 // edits do not reach the file until it returns.
                 settings["tts_enabled"] = false;
                 throw std::runtime_error("changed my mind");
               }),
               std::runtime_error);

  EXPECT_EQ(read_raw(SETTINGS_FILE_NAME), before);
}

TEST_F(SettingsFileTest, ConcurrentUpdatesNeverLoseAChange) {
  constexpr int THREADS = 8;
  constexpr int UPDATES_PER_THREAD = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t] {
      const std::string own_key = "counter_" + std::to_string(t);
      for (int i = 0; i < UPDATES_PER_THREAD; ++i) {
        // The read, the change and the write must form one locked step. Otherwise two threads
        // could both read a shared_total of 41 and both write 42, losing one update.
        update_settings([&](json& settings) {
          // value() gives 0 while the key is missing, so the first update writes 1.
          settings[own_key] = settings.value(own_key, 0) + 1;
          settings["shared_total"] = settings.value("shared_total", 0) + 1;
        });
      }
    });
  }
  for (auto& writer : writers) writer.join();

  const json settings = load_settings();
  // A thread's own counter falls short if another thread writes back an older copy of the map.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(settings["counter_" + std::to_string(t)], UPDATES_PER_THREAD) << t;
  // 8 times 25, so 200.
  EXPECT_EQ(settings["shared_total"], THREADS * UPDATES_PER_THREAD);
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

TEST_F(PresetsFileTest, MissingDamagedOrNonObjectFileGivesAnEmptyMap) {
  EXPECT_EQ(load_presets(), json::object());
  // "null" parses without error but is still not an object.
  for (const std::string content : {R"({"Soirée": {"visible_order": ["A")", "[1, 2]", "null", ""}) {
    SCOPED_TRACE(content);
    write_raw(PRESETS_FILE_NAME, content);
    EXPECT_EQ(load_presets(), json::object());
  }
}

TEST_F(PresetsFileTest, SavedPresetsReadBackAndSurviveAnUnreadableFile) {
  // The empty values are spelled out as array() or object(), because empty braces could not tell
  // the two apart.
  const json presets = {
      {"Soirée jazz", {{"visible_order", {"A", "B"}}, {"chain_markers", {"A"}}, {"loop_plans", json::object()},
                       {"song_loop_songs", json::array()}}},
      {"Festival", {{"visible_order", {"B"}}, {"chain_markers", json::array()}, {"loop_plans", json::object()},
                    {"song_loop_songs", {"B"}}}},
  };
  save_presets(presets);
  EXPECT_EQ(load_presets(), presets);
  EXPECT_THAT(read_raw(PRESETS_FILE_NAME), ::testing::HasSubstr("\"Soirée jazz\""));

  make_unreadable(file(PRESETS_FILE_NAME));
  EXPECT_EQ(load_presets(), presets);
}

TEST_F(PresetsFileTest, ConcurrentPresetUpdatesAllSurvive) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([t] {
      // Each thread adds a key of its own, so a map overwritten from an older copy would end with
      // fewer than six.
      update_presets([t](json& presets) { presets["Preset " + std::to_string(t)] = {{"visible_order", {t}}}; });
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(load_presets().size(), 6u);
}

TEST_F(AtomicJsonWriteTest, FailedRenameRaisesTheSystemErrorAndRemovesTheTemporaryFile) {
  // The folder blocks only the final rename, so the temporary file has already been written and
  // its removal is really put to the test.
  std::filesystem::create_directory(file("target.json"));
  try {
    _atomic_write_json(file("target.json"), {{"a", 1}});
    FAIL() << "a folder in the way must stop the write";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::is_a_directory);
  }
  EXPECT_TRUE(std::filesystem::is_directory(file("target.json")));
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

TEST_F(AtomicJsonWriteTest, MissingFolderRaisesTheSystemError) {
  // The missing parent folder is not created on the way.
  EXPECT_THROW(_atomic_write_json(file("gone") / "target.json", {{"a", 1}}), std::system_error);
}

TEST_F(AtomicJsonWriteTest, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  // Longer than the new text, so an overwrite in place without truncation would leave a tail
  // behind.
  write_raw("target.json", "old content that is much longer than the new one");
  _atomic_write_json(file("target.json"), {{"a", 1}});
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(read_raw("target.json"), "{\n  \"a\": 1\n}");
  EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace gigrail
