/*
 * Finds out the type of a captured exception by rethrowing it inside a local try block.
 */
#include "core/stale_bridge_callback_error.hpp"

namespace gigrail {

bool _is_stale_bridge_callback(std::exception_ptr exception) {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is ruled out first.
  if (!exception) return false;
  try {
    std::rethrow_exception(exception);
  } catch (const StaleBridgeCallbackError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace gigrail
