/*
 * Turns numbers, OSC values and exception types into text for log lines. The two fixed-decimal
 * functions share one snprintf helper and differ only in their format string.
 */
#include "engine/log_format.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace gigrail::engine {

namespace {

// The format must take an int precision through * and then a double. Text beyond 63 characters is
// cut.
std::string printf_number(const char* format, int decimals, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, decimals, value);
  return buffer;
}

}  // namespace

std::string fixed(double value, int decimals) { return printf_number("%.*f", decimals, value); }

std::string signed_fixed(double value, int decimals) { return printf_number("%+.*f", decimals, value); }

std::string osc_value_text(const live::OscValue& value) {
  // Integers go first to keep every digit: %g below has six significant digits and would print
  // 1234567 as 1.23457e+06.
  if (std::holds_alternative<std::int32_t>(value) || std::holds_alternative<std::int64_t>(value) ||
      std::holds_alternative<bool>(value))
    return std::to_string(*live::osc_as_integer(value));
  if (auto text = live::osc_as_text(value)) return *text;
  if (auto number = live::osc_as_number(value)) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", *number);
    return buffer;
  }
  return "None";
}

std::string exception_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, so the buffer must be released with free.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace gigrail::engine
