#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace gigrail {

// The operator's page as the host sees it: one call per engine event. The native window delivers it as
// `window.__handleEngineEvent(kind, payload)`; the headless console prints it. Called from any thread.
class EnginePage {
 public:
  virtual ~EnginePage() = default;
  virtual void handle_engine_event(const std::string& kind, const nlohmann::json& payload) = 0;
};

}  // namespace gigrail
