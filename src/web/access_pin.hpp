#pragma once
// The tablets' six-digit access PIN.

#include <string>
#include <string_view>

namespace gigrail {

// Six decimal digits, leading zeros kept, uniform over 000000..999999 from the OS's secure random source.
std::string generate_access_pin();

// Equality in time independent of where the texts differ (the length is not secret).
bool texts_equal_constant_time(std::string_view a, std::string_view b);

}  // namespace gigrail
