/*
 * Keeps a list of outputs and passes each active song to the enabled ones, isolating their
 * failures from one another. Dispatch and closing work on a list taken under the mutex and call
 * the outputs after releasing it, so an output or the error callback can call back into the
 * manager without deadlock.
 */
#include "outputs/output_manager.hpp"

#include <algorithm>
#include <exception>
#include <iostream>

#include "core/exception_description.hpp"

namespace gigrail::outputs {

void OutputManager::add_target(std::shared_ptr<OutputTarget> target) {
  if (!target) return;
  std::lock_guard lock(_mutex);
  auto same_name = std::find_if(_targets.begin(), _targets.end(),
                                [&](const auto& existing) { return existing->name() == target->name(); });
  if (same_name != _targets.end())
    *same_name = std::move(target);
  else
    _targets.push_back(std::move(target));
}

void OutputManager::set_error_callback(OutputErrorCallback callback) {
  std::lock_guard lock(_mutex);
  _error_callback = std::move(callback);
}

void OutputManager::dispatch(const show::Marker& marker) {
  std::vector<std::shared_ptr<OutputTarget>> targets;
  OutputErrorCallback callback;
  {
    std::lock_guard lock(_mutex);
    // Copying the shared pointers keeps each output alive through the loop even if another thread
    // replaces it meanwhile.
    targets = _targets;
    callback = _error_callback;
  }
  for (const auto& target : targets) {
    if (!target->enabled()) continue;
    std::string error;
    try {
      target->send_marker(marker);
      // Success skips the reporting block below, which only failures reach.
      continue;
    } catch (const std::exception& exception) {
      error = exception.what();
    } catch (...) {
      error = describe_exception(std::current_exception());
    }
    try {
      if (callback)
        callback(target->name(), error);
      else
        std::cerr << "[output_manager] Erreur sur la sortie '" << target->name() << "': " << error << std::endl;
    } catch (...) {
      // A failing report must not keep the song from the next outputs.
    }
  }
}

void OutputManager::close_all() {
  std::vector<std::shared_ptr<OutputTarget>> targets;
  {
    std::lock_guard lock(_mutex);
    // The registry is emptied before any output closes, so a later dispatch or second close finds
    // none of them.
    targets.swap(_targets);
  }
  for (const auto& target : targets) {
    try {
      target->close();
    } catch (...) {
      // One output that cannot close keeps no other from closing.
    }
  }
}

}  // namespace gigrail::outputs
