#pragma once
// What the host tests against gigrail-livesim share: waiting for a condition, a page that records the engine's
// events, the simulator with a set of the test's own, and a settings folder for each case.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine_page.hpp"
#include "isolated_settings_test.hpp"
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

using livesim_test::SimulatedLive;

using HostTest = IsolatedSettingsTest;
using HostTestWithoutMidi = IsolatedSettingsWithoutMidiTest;

}  // namespace gigrail::testing
