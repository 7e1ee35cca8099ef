#pragma once
// Text for an exception that nobody handled, for the crash log: C++ keeps no stack trace, so the record is the
// exception's type and message.

#include <exception>
#include <string>

namespace gigrail {

// "<demangled type>: <what()>" for a std::exception, "<demangled type>" for anything else thrown, and a fixed
// text for a null pointer. Never throws.
std::string describe_exception(std::exception_ptr exception);

}  // namespace gigrail
