#pragma once
#include <string>

namespace gigrail {

// Names the calling thread. The OS name is cut to 15 bytes (its limit); logs use the full name,
// which current_thread_name() returns ("?" when never named).
void set_current_thread_name(const std::string& name);
const std::string& current_thread_name();

}  // namespace gigrail
