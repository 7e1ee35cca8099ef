#pragma once
// Numbers in journal lines, written as the operators' logs have always shown them.
#include <string>

#include "live/osc_codec.hpp"

namespace gigrail::engine {

// Fixed decimals, rounded to nearest: fixed(63.456, 2) is "63.46".
std::string fixed(double value, int decimals);
// Same with the sign always shown: "+0.125", "-0.030".
std::string signed_fixed(double value, int decimals);
// An OSC value as a reader expects it: whole numbers without decimals, text as is.
std::string osc_value_text(const live::OscValue& value);
// The demangled type name of an exception, for lines that name the kind of error.
std::string exception_type_name(const std::exception& error);

}  // namespace gigrail::engine
