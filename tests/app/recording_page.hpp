/*
 * Stores the pushed events as pairs of kind and JSON payload, under one mutex, so the pushing
 * thread and the test's thread may overlap. Nothing is removed, so a query sees the whole history
 * since construction. Queries hand back counts, copies or text, not references into the guarded
 * vector.
 */
#pragma once
// A page for the host under test: it records every event the host pushes to it, in order.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/engine_page.hpp"

namespace gigrail::testing {

class RecordingPage : public EnginePage {
 public:
  using json = nlohmann::json;

  void handle_engine_event(const std::string& kind, const json& payload) override {
    std::lock_guard lock(_mutex);
    _events.emplace_back(kind, payload);
  }
  bool saw(const std::string& kind, const json& payload) {
    std::lock_guard lock(_mutex);
    return std::any_of(_events.begin(), _events.end(),
                       [&](const auto& event) { return event.first == kind && event.second == payload; });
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
      // is_string() must come first: get<std::string>() throws on a payload of another type.
      return event.first == "log" && event.second.is_string() &&
             event.second.template get<std::string>().find(part) != std::string::npos;
    }));
  }
  // Takes no lock here: count_logs() locks the same non-recursive mutex, and locking it twice
  // would deadlock.
  bool has(const std::string& part) { return count_logs(part) > 0; }
  std::string text() {
    std::lock_guard lock(_mutex);
    std::string all;
    // dump() keeps the quotes of a string payload.
    for (const auto& [kind, payload] : _events) all += kind + ": " + payload.dump() + "\n";
    return all;
  }

 private:
  std::mutex _mutex;
  std::vector<std::pair<std::string, json>> _events;
};

}  // namespace gigrail::testing
