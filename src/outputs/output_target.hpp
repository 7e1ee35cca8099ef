#pragma once
// One receiver of the active song (the tablets, later others). Outputs are independent of each other.
#include <string>

#include "show/show_types.hpp"

namespace gigrail::outputs {

class OutputTarget {
 public:
  explicit OutputTarget(std::string name) : _name(std::move(name)) {}
  virtual ~OutputTarget() = default;
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;
  OutputTarget(OutputTarget&&) = delete;
  OutputTarget& operator=(OutputTarget&&) = delete;

  // The output's key in the manager, also used in error reports.
  const std::string& name() const { return _name; }
  bool enabled() const { return _enabled; }
  void set_enabled(bool enabled) { _enabled = enabled; }

  // Hands the newly active song over; throws on failure so the manager can report it. Called from the
  // thread that changed the active song (the engine or a host handler).
  virtual void send_marker(const show::Marker& marker) = 0;
  // Releases the output's resources.
  virtual void close() {}

 private:
  std::string _name;
  bool _enabled = true;
};

}  // namespace gigrail::outputs
