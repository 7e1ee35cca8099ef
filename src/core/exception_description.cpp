#include "core/exception_description.hpp"

#include <cstdlib>
#include <memory>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace gigrail {

namespace {

std::string demangled(const char* name) {
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && readable) return readable.get();
#endif
  return name;
}

// The type of the exception being handled; only meaningful inside a catch block.
std::string current_exception_type_name() {
#if defined(__GNUG__)
  if (const std::type_info* type = abi::__cxa_current_exception_type()) return demangled(type->name());
#endif
  return "unknown exception";
}

}  // namespace

std::string describe_exception(std::exception_ptr exception) {
  if (!exception) return "terminate called without an active exception";
  try {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& error) {
      return current_exception_type_name() + ": " + error.what();
    } catch (...) {
      return current_exception_type_name();
    }
  } catch (...) {
    return "unknown exception";  // the description itself ran out of memory
  }
}

}  // namespace gigrail
