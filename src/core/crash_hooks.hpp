#pragma once
// What happens to an exception that nobody caught: it is recorded in the crash log.

#include <functional>
#include <string>

namespace gigrail {

// Installs, once, a terminate handler that records the exception under "Thread principal" when it escaped the
// thread that called this, else under "Thread d'arrière-plan ({name})", then hands over to the previous handler
// (which prints it and aborts). Call it from main before any other thread starts.
void install_crash_hooks();

// The body wrapper of every background thread: names the thread, runs `body`, and when it throws, records the
// exception under "Thread d'arrière-plan ({name})" (nothing for the web view's stale-callback error) and
// returns, so the thread ends quietly and the show goes on. Never throws.
void run_guarded(const std::string& thread_name, const std::function<void()>& body);

}  // namespace gigrail
