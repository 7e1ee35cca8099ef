#pragma once
// The web-view bridge's harmless error: the page that made a call was replaced before the answer arrived, so
// the result callback no longer exists. It happens at every launch when the wizard's last call swaps the page;
// the crash hooks ignore it.

#include <exception>
#include <stdexcept>

namespace gigrail {

// Thrown by the window layer when it cannot deliver a page call's result because the callback is gone.
class StaleBridgeCallbackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `exception` is a StaleBridgeCallbackError. Never throws.
bool _is_stale_bridge_callback(std::exception_ptr exception);

}  // namespace gigrail
