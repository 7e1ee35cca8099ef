#pragma once
// Hands every change of active song to the registered outputs, so the engine knows nothing of who listens.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outputs/output_target.hpp"

namespace gigrail::outputs {

// (output name, error text) for each failed send.
using OutputErrorCallback = std::function<void(const std::string& name, const std::string& error)>;

// Any thread: the registry is copied under a short lock and the outputs are called without it.
class OutputManager {
 public:
  OutputManager() = default;
  OutputManager(const OutputManager&) = delete;
  OutputManager& operator=(const OutputManager&) = delete;
  OutputManager(OutputManager&&) = delete;
  OutputManager& operator=(OutputManager&&) = delete;

  // Registers the output under its name, in registration order; an output of the same name is replaced
  // in place.
  void add_target(std::shared_ptr<OutputTarget> target);
  void set_error_callback(OutputErrorCallback callback);
  // Sends the song to every enabled output in registration order. A failing output is reported (to the
  // callback, else to the error stream) and the others still receive the song. Never throws.
  void dispatch(const show::Marker& marker);
  // Closes every output, then empties the registry.
  void close_all();

 private:
  std::mutex _mutex;
  std::vector<std::shared_ptr<OutputTarget>> _targets;
  OutputErrorCallback _error_callback;
};

}  // namespace gigrail::outputs
