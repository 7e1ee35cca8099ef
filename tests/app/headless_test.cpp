// The program's headless mode, run as a process against a real UDP peer on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "osc_responder.hpp"

// Passed to posix_spawn so that the child inherits the environment, including the GIGRAIL_HOME
// that the fixture sets.
extern char** environ;

namespace gigrail {
namespace {

using nlohmann::json;

// Owns one child process and the read end of its output pipe. Tests read its JSON lines in order
// and then collect the exit code; the destructor kills and reaps a child that was not waited for,
// so a failed test leaves no process behind.
class HeadlessProcess {
 public:
  explicit HeadlessProcess(std::vector<const char*> extra_arguments = {}) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the read end, which only the
    // test needs, is closed in the child.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv = {const_cast<char*>(GIGRAIL_EXECUTABLE), const_cast<char*>("--headless")};
    for (const char* argument : extra_arguments) argv.push_back(const_cast<char*>(argument));
    // posix_spawn finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&_pid, GIGRAIL_EXECUTABLE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's own write end is closed by now. While it was open, reading would block after
    // the child exits instead of reporting end of output.
    _out = ::fdopen(pipe_fds[0], "r");
  }
  ~HeadlessProcess() {
    // stop_and_wait sets the pid to -1 once the child is reaped. Without this test, kill would get
    // -1, which addresses every process the user may signal.
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    if (_out) std::fclose(_out);
  }

  // The next JSON line; null at end of output.
  json next_line() {
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&line, &capacity, _out);
    // getline returns -1 at end of output, which gives a null value here.
    json parsed = length > 0 ? json::parse(std::string(line, static_cast<std::size_t>(length))) : json();
    std::free(line);
    return parsed;
  }

  // Passing 0 sends no signal and waits for the program to end by itself. A child killed by a
  // signal returns 128 plus its number, so an unhandled SIGTERM (15) gives 143 and cannot pass for
  // a clean exit of 0.
  int stop_and_wait(int signal_number) {
    if (signal_number) ::kill(_pid, signal_number);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t _pid = -1;
  std::FILE* _out = nullptr;
};

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    _home = std::filesystem::temp_directory_path() / ("gigrail-headless-" + std::to_string(::getpid()));
    std::filesystem::create_directories(_home);
    ::setenv("GIGRAIL_HOME", _home.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(_home); }
  std::filesystem::path _home;
};

TEST_F(HeadlessTest, PrintsReadyInfoThenTheStartAndStopsCleanlyOnSignal) {
  // Each signal gets its own responder and program, since stopping ends the process.
  for (int signal_number : {SIGINT, SIGTERM}) {
    testing::OscResponder live;
    live.answer("/live/song/get/cue_points", {std::string("Song"), 0.0f, std::string("END_LIVE"), 8.0f});
    HeadlessProcess program;
    const json ready = program.next_line();
    EXPECT_EQ(ready["kind"], "ready");
    EXPECT_EQ(ready["payload"]["pin"].get<std::string>().size(), 6u);
    EXPECT_TRUE(ready["payload"]["address"].get<std::string>().starts_with("http://"));
    EXPECT_EQ(program.next_line(), (json{{"kind", "start_engine"}, {"payload", {{"success", true}}}}));
    EXPECT_EQ(program.stop_and_wait(signal_number), 0) << "signal " << signal_number;
  }
}

TEST_F(HeadlessTest, FailedStartPrintsTheFailureMapAndExitsWithOne) {
  HeadlessProcess program;  // nobody answers on 11000
  EXPECT_EQ(program.next_line()["kind"], "ready");
  const json started = program.next_line();
  EXPECT_EQ(started["kind"], "start_engine");
  EXPECT_EQ(started["payload"]["success"], false);
  EXPECT_TRUE(started["payload"].contains("error_title"));
  // No signal is sent: the program has to exit on its own after the failed start.
  EXPECT_EQ(program.stop_and_wait(0), 1);
}

TEST_F(HeadlessTest, DemoStartsTheSimulatorWhenNoLiveAnswersAndEndsItOnStop) {
  {
    // The inner block ends the program object before the port is tried again below.
    HeadlessProcess program({"--demo"});
    EXPECT_EQ(program.next_line()["kind"], "ready");
    // The demo line must come between the ready line and the start result, so the simulator is up
    // before the engine looks for it.
    EXPECT_EQ(program.next_line(), (json{{"kind", "demo"}, {"payload", {{"started", true}}}}));
    EXPECT_EQ(program.next_line(), (json{{"kind", "start_engine"}, {"payload", {{"success", true}}}}));
    EXPECT_EQ(program.stop_and_wait(SIGTERM), 0);
  }
  // The simulator went with the program: its port is free again.
  testing::OscResponder port_is_free;
}

TEST_F(HeadlessTest, DemoLeavesARealLiveAlone) {
  testing::OscResponder live;
  live.answer("/live/song/get/cue_points", {std::string("Song"), 0.0f, std::string("END_LIVE"), 8.0f});
  HeadlessProcess program({"--demo"});
  EXPECT_EQ(program.next_line()["kind"], "ready");
  // The start result follows the ready line directly; a demo line in between would mean that the
  // simulator had been started despite the answering peer.
  EXPECT_EQ(program.next_line()["kind"], "start_engine");
  EXPECT_EQ(program.stop_and_wait(SIGTERM), 0);
}

}  // namespace
}  // namespace gigrail
