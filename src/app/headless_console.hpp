#pragma once
#include <cstdio>
#include <mutex>

#include "app/engine_page.hpp"

namespace gigrail {

// The page of the headless mode: one JSON line {"kind":…, "payload":…} per event on standard output.
class HeadlessConsole final : public EnginePage {
 public:
  explicit HeadlessConsole(std::FILE* out = stdout) : _out(out) {}
  void handle_engine_event(const std::string& kind, const nlohmann::json& payload) override;

 private:
  std::mutex _mutex;  // one whole line at a time, from any thread
  std::FILE* _out;
};

}  // namespace gigrail
