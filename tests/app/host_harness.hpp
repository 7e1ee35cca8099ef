#pragma once
// What the host tests against gigrail-livesim share: waiting for a condition, a page that records the engine's
// events, the simulator with a set of the test's own, and a settings folder for each case.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine_page.hpp"
#include "livesim_harness.hpp"

namespace gigrail::testing {

using nlohmann::json;

inline bool eventually(const std::function<bool()>& condition, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Every event the host pushed to its page, in order.
class RecordingPage : public EnginePage {
 public:
  void handle_engine_event(const std::string& kind, const json& payload) override {
    std::lock_guard lock(_mutex);
    _events.emplace_back(kind, payload);
  }
  std::vector<json> payloads(const std::string& kind) {
    std::lock_guard lock(_mutex);
    std::vector<json> found;
    for (const auto& [k, payload] : _events)
      if (k == kind) found.push_back(payload);
    return found;
  }
  // Log lines containing `part`.
  int count_logs(const std::string& part) {
    std::lock_guard lock(_mutex);
    return static_cast<int>(std::count_if(_events.begin(), _events.end(), [&](const auto& event) {
      return event.first == "log" && event.second.is_string() &&
             event.second.template get<std::string>().find(part) != std::string::npos;
    }));
  }
  bool has(const std::string& part) { return count_logs(part) > 0; }
  std::string text() {
    std::lock_guard lock(_mutex);
    std::string all;
    for (const auto& [kind, payload] : _events) all += kind + ": " + payload.dump() + "\n";
    return all;
  }

 private:
  std::mutex _mutex;
  std::vector<std::pair<std::string, json>> _events;
};

// gigrail-livesim on the fixed ports with `set` loaded; `options` follow its trace and seed options.
struct SimulatedLive {
  SimulatedLive(const json& set, const std::vector<std::string>& options)
      : trace_path(dir.path() / "trace.jsonl"), process(command_line(trace_path, options), dir.path() / "livesim.log") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!control.request({{"cmd", "state"}}, 0.2)) {
      if (!process.running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the simulator did not start");
    }
    control.command({{"cmd", "load_set"}, {"set", set}});
    trace = std::make_unique<livesim_test::TraceReader>(trace_path);
  }
  bool playing() { return control.state()["playing"].get<bool>(); }

  static std::vector<std::string> command_line(const std::filesystem::path& trace_path,
                                               const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {LIVESIM_EXECUTABLE, "--trace", trace_path.string(), "--seed", "7"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  }

  livesim_test::TempDir dir;
  std::filesystem::path trace_path;
  livesim_test::SimProcess process;
  livesim_test::ControlClient control;
  std::unique_ptr<livesim_test::TraceReader> trace;
};

// A settings folder of its own for each case (GIGRAIL_HOME), removed afterwards.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _home = std::filesystem::temp_directory_path() /
            ("gigrail-host-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(_home);
    std::filesystem::create_directories(_home);
    ::setenv("GIGRAIL_HOME", _home.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(_home); }
  std::filesystem::path _home;
};

// The same with no JACK server to be found: the MIDI link stays down and Live is followed over OSC alone.
class HostTestWithoutMidi : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ::setenv("JACK_DEFAULT_SERVER", "gigrail-no-midi", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
  }
};

}  // namespace gigrail::testing
