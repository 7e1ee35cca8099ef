#pragma once
// The output that shows the active song on every tablet through the web-control server.
#include <string>
#include <string_view>

#include "outputs/output_target.hpp"

namespace gigrail::outputs {

inline constexpr std::string_view WEB_CONTROL_OUTPUT_NAME = "Contrôle Web";

// What the web-control server offers this output: it stores the active song for late-joining tablets and
// broadcasts it. Called from the engine thread and host handler threads.
class ActiveMarkerBoard {
 public:
  virtual ~ActiveMarkerBoard() = default;
  virtual void set_active_marker(const std::string& name) = 0;
};

class WebControlOutput : public OutputTarget {
 public:
  // The server must outlive the output (the host closes all outputs before it stops the server).
  explicit WebControlOutput(ActiveMarkerBoard& server);
  void send_marker(const show::Marker& marker) override;

 private:
  ActiveMarkerBoard& _server;
};

}  // namespace gigrail::outputs
