/*
 * Exceptions reach the crash log by two routes: run_guarded() catches what a background body
 * throws and lets the process live, while the terminate handler records what nobody caught before
 * the process ends.
 */
#include "core/crash_hooks.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "core/crash_log.hpp"
#include "core/exception_description.hpp"
#include "core/stale_bridge_callback_error.hpp"
#include "core/thread_name.hpp"

namespace gigrail {

namespace {

std::once_flag install_once;
std::thread::id main_thread_id;
std::terminate_handler previous_terminate_handler = nullptr;

std::string background_kind() {
  const std::string& name = current_thread_name();
  return "Thread d'arrière-plan (" + (name.empty() ? std::string("?") : name) + ")";
}

void log_background_exception(std::exception_ptr exception) {
  // Only the record is skipped: when called from the terminate handler, the process still ends.
  if (_is_stale_bridge_callback(exception)) return;
  _log_crash(background_kind(), describe_exception(exception));
}

[[noreturn]] void log_then_terminate() {
  // Null when terminate was called with no exception in flight; describe_exception() has a text
  // for that.
  const std::exception_ptr exception = std::current_exception();
  if (std::this_thread::get_id() == main_thread_id) {
    _log_crash("Thread principal", describe_exception(exception));
  } else {
    log_background_exception(exception);
  }
  if (previous_terminate_handler) previous_terminate_handler();
  // Reached when there is no previous handler or it returns, since a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

void install_crash_hooks() {
  std::call_once(install_once, [] {
    // Stored before the handler is installed, because the handler compares against it.
    main_thread_id = std::this_thread::get_id();
    previous_terminate_handler = std::set_terminate(log_then_terminate);
  });
}

void run_guarded(const std::string& thread_name, const std::function<void()>& body) {
  set_current_thread_name(thread_name);
  try {
    body();
  } catch (...) {
    log_background_exception(std::current_exception());
  }
}

}  // namespace gigrail
