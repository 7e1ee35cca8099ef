/*
 * Checks the session log, the crash log and the functions that describe or classify exceptions.
 * The file tests work in the fixture's folder and read the logs back raw, with patterns in place
 * of the changing timestamps. Crash hooks run inside death tests, because they end the process:
 * the child writes the crash log and the parent then reads it, which relies on both using the same
 * GIGRAIL_HOME.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crash_hooks.hpp"
#include "core/crash_log.hpp"
#include "core/exception_description.hpp"
#include "core/session_log.hpp"
#include "core/stale_bridge_callback_error.hpp"
#include "core/thread_name.hpp"
#include "core/version.hpp"
#include "temp_home.hpp"

namespace gigrail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using SessionLogTest = testing::TempHomeTest;
using CrashLogTest = testing::TempHomeTest;

// The cast is needed where the system clock is coarser than a nanosecond, since that conversion is
// not implicit.
std::chrono::system_clock::time_point utc_time(int seconds_since_epoch, long nanoseconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_since_epoch)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

// TZ is set to UTC so that a formatter using local time gives the expected text on any machine. It
// stays set for later tests in the same process.
TEST(SessionLogTime, MillisecondsAreTruncatedNeverRounded) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  constexpr int NOON_2024_05_01 = 1714564800;
  // The second case is 999.9 ms: rounding would make it 1000 ms and carry into the next second,
  // while truncation keeps .999. Likewise 999'999 ns is just short of 1 ms and must print .000.
  const std::vector<std::pair<long, std::string>> cases = {
      {0, "2024-05-01 12:00:00.000"},
      {999'900'000, "2024-05-01 12:00:00.999"},
      {123'999'999, "2024-05-01 12:00:00.123"},
      {1'000'000, "2024-05-01 12:00:00.001"},
      {999'999, "2024-05-01 12:00:00.000"},
  };
  for (const auto& [nanoseconds, expected] : cases) {
    EXPECT_EQ(format_session_log_time(utc_time(NOON_2024_05_01, nanoseconds)), expected) << nanoseconds;
  }
  EXPECT_EQ(format_session_log_time(utc_time(NOON_2024_05_01 - 1, 999'999'999)), "2024-05-01 11:59:59.999");
}

TEST_F(SessionLogTest, AppendsTimestampedUtf8Lines) {
  _append_session_log("[statut] Moteur démarré");
  _append_session_log("⚠️ deuxième ligne");

  const std::string text = read_raw(SESSION_LOG_FILE_NAME);
  const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  const std::string first = "[statut] Moteur démarré\n";
  // 24 is the 23 characters of the timestamp plus one space. The sizes are in bytes, so an
  // accented letter counts for more than one.
  ASSERT_EQ(text.size(), 24 + first.size() + 24 + std::string("⚠️ deuxième ligne\n").size());
  EXPECT_TRUE(std::regex_match(text.substr(0, 24), line)) << text;
  EXPECT_EQ(text.substr(24, first.size()), first);
  EXPECT_TRUE(std::regex_match(text.substr(24 + first.size(), 24), line)) << text;
  EXPECT_THAT(text, ::testing::EndsWith(" ⚠️ deuxième ligne\n"));
}

TEST_F(SessionLogTest, RotatesPastTwoMebibytesKeepingThreeOlderGenerations) {
  const std::string full(SESSION_LOG_ROTATE_BYTES, 'x');
  write_raw("session.log", full);
  // The line itself takes the file past the limit, yet nothing rotates: the size that counts is
  // the one before the append, and it must be strictly larger.
  _append_session_log("at the limit");
  EXPECT_FALSE(std::filesystem::exists(file("session.log.1"))) << "exactly 2 MiB is not larger than 2 MiB";

  // Each round replaces session.log with an oversized file marked by its first letter, and the
  // append then pushes it to .1. After D, the older files hold D, C and B, and A has dropped out.
  for (const std::string generation : {"A", "B", "C", "D"}) {
    write_raw("session.log", generation + full);
    _append_session_log("after " + generation);
  }

  const std::string current = read_raw("session.log");
  EXPECT_THAT(current, ::testing::EndsWith(" after D\n"));
  // The filler has no line break, so a count of one shows that the current log holds just the line
  // written after the last rotation.
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
  const std::vector<std::pair<std::string, char>> older = {
      {"session.log.1", 'D'}, {"session.log.2", 'C'}, {"session.log.3", 'B'}};
  for (const auto& [name, first] : older) {
    const std::string text = read_raw(name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.front(), first) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(file("session.log.4")));
}

TEST_F(SessionLogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // Captures t by value, because the loop goes on changing it while the threads run.
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) _append_session_log("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();

  std::istringstream lines(read_raw(SESSION_LOG_FILE_NAME));
  const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} thread \d line \d+)");
  int count = 0;
  std::string previous_time;
  for (std::string text; std::getline(lines, text); ++count) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The timestamp's fields go from year to millisecond at fixed width, so comparing text
    // compares time. Equal times are fine. The order holds only if taking the time and writing the
    // line form one step: a thread that took its time and then waited could write after a later
    // one.
    EXPECT_GE(text.substr(0, 23), previous_time) << "lines out of time order";
    previous_time = text.substr(0, 23);
  }
  // 8 threads times 200 lines; a lost or split line would change the count.
  EXPECT_EQ(count, 1600);
}

TEST_F(SessionLogTest, UnwritableFolderIsSwallowed) {
  // A plain file where the folder should be makes opening anything below it fail, even for root,
  // whom permission bits would not stop.
  write_raw("not-a-folder", "x");
  ::setenv("GIGRAIL_HOME", file("not-a-folder").c_str(), 1);
  EXPECT_NO_THROW(_append_session_log("lost"));
}

// Has no what(), so its description is the type name alone, enclosing namespaces included.
struct NotAStdException {};

TEST(ExceptionDescription, NamesTheTypeAndTheMessage) {
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::out_of_range("index 7"))), "std::out_of_range: index 7");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "int");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(NotAStdException{})),
            "gigrail::(anonymous namespace)::NotAStdException");
  EXPECT_EQ(describe_exception(nullptr), "terminate called without an active exception");
}

TEST(StaleBridgeCallback, MatchesOnlyItsOwnType) {
  EXPECT_TRUE(_is_stale_bridge_callback(std::make_exception_ptr(StaleBridgeCallbackError("callback gone"))));
  // The text is the same as above and the type differs: the match must not go by message.
  EXPECT_FALSE(_is_stale_bridge_callback(std::make_exception_ptr(std::runtime_error("callback gone"))));
  EXPECT_FALSE(_is_stale_bridge_callback(nullptr));
}

// `kind` goes into the pattern as it is, so callers must escape regex characters themselves, as
// with the parentheses around a thread name.
std::string crash_header_pattern(const std::string& kind) {
  return "\n--- " + kind + R"( -- \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2} -- v)" + std::string(PROGRAM_VERSION) +
         " -- linux ---\n";
}

TEST_F(CrashLogTest, RecordsHeaderAndDescription) {
  _log_crash("Thread principal", "std::runtime_error: boom\nsecond line");

  const std::string text = read_raw(CRASH_LOG_FILE_NAME);
  // regex_match covers the whole file, so this also pins the blank line before the header and the
  // newline added after the description.
  EXPECT_TRUE(std::regex_match(text, std::regex(crash_header_pattern("Thread principal") +
                                                "std::runtime_error: boom\nsecond line\n")))
      << text;
  EXPECT_EQ(PROGRAM_VERSION, "0.1.0");
}

TEST_F(CrashLogTest, LogLargerThanTwoMebibytesStartsAfresh) {
  write_raw(CRASH_LOG_FILE_NAME, std::string(CRASH_LOG_MAX_BYTES + 1, 'x'));
  _log_crash("Thread principal", "fresh");
  // Searches for two x's because the header's own "linux" contains one.
  EXPECT_THAT(read_raw(CRASH_LOG_FILE_NAME), Not(HasSubstr("xx")));
  EXPECT_THAT(read_raw(CRASH_LOG_FILE_NAME), ::testing::EndsWith("---\nfresh\n"));
}

[[noreturn]] void throw_runtime_error(const char* message) { throw std::runtime_error(message); }

TEST_F(CrashLogTest, GuardedThreadRecordsItsExceptionAndEndsQuietly) {
  // Turns true only if run_guarded() returns normally; an exception leaving the thread's function
  // would end the whole test program. Reading it after join() needs no lock.
  bool after_guard = false;
  std::thread worker([&] {
    run_guarded("ÉmissionsTempsRéel", [] { throw_runtime_error("socket closed"); });
    after_guard = true;
  });
  worker.join();

  EXPECT_TRUE(after_guard);
  const std::string text = read_raw(CRASH_LOG_FILE_NAME);
  EXPECT_TRUE(std::regex_search(text, std::regex(crash_header_pattern("Thread d'arrière-plan \\(ÉmissionsTempsRéel\\)") +
                                                 "std::runtime_error: socket closed\n")))
      << text;
}

TEST_F(CrashLogTest, StaleBridgeCallbackNeverReachesTheCrashLog) {
  std::thread worker([] {
    run_guarded("bridge", [] { throw StaleBridgeCallbackError("result callback no longer exists"); });
  });
  worker.join();
  // The log must not even be created, so an empty file or a bare header would fail too.
  EXPECT_FALSE(std::filesystem::exists(file(CRASH_LOG_FILE_NAME)));
}

// An exception leaving a noexcept function goes straight to std::terminate, before GoogleTest's
// own handlers can catch it.
void escape_noexcept() noexcept { throw_runtime_error("escaped main"); }

TEST_F(CrashLogTest, UncaughtExceptionsAreRecordedBeforeTheDefaultHandlerAborts) {
  // The last argument is matched against the child's stderr, so the message must appear there as
  // well as in the log.
  EXPECT_DEATH(
      {
        install_crash_hooks();
        escape_noexcept();
      },
      "escaped main");
  EXPECT_TRUE(std::regex_search(read_raw(CRASH_LOG_FILE_NAME),
                                std::regex(crash_header_pattern("Thread principal") + "std::runtime_error: escaped main\n")));
  // Clears the first child's record, so that the next check sees just what the second child
  // writes.
  std::filesystem::remove(file(CRASH_LOG_FILE_NAME));

  EXPECT_DEATH(
      {
        install_crash_hooks();
        std::thread([] {
          // The name is set inside the thread itself, before the throw, and must turn up in the
          // crash header.
          set_current_thread_name("LtcServo");
          throw_runtime_error("escaped servo");
        }).join();
      },
      "escaped servo");
  EXPECT_TRUE(std::regex_search(read_raw(CRASH_LOG_FILE_NAME),
                                std::regex(crash_header_pattern("Thread d'arrière-plan \\(LtcServo\\)") +
                                           "std::runtime_error: escaped servo\n")));
}

}  // namespace
}  // namespace gigrail
