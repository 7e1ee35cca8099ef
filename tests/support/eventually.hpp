#pragma once
// Waiting in tests for something another thread or process does.

#include <chrono>
#include <functional>
#include <thread>

namespace gigrail::testing {

// Polls `condition` every 20 ms until it holds or `timeout_s` has passed; answers its last value.
inline bool eventually(const std::function<bool()>& condition, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace gigrail::testing
