/*
 * Looks for known flags anywhere in the argument list and ignores words it does not know.
 */
#include "app/process_role.hpp"

#include <algorithm>

namespace gigrail {

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  constexpr std::size_t MAX_WEBCONTROL_ARGUMENTS = 5;
  CommandLine line;
  const auto has = [&](const char* flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  line.debug = has("--debug");
  line.headless = has("--headless");
  line.demo = has("--demo");
  // Returns before --webcontrol is looked at, so its argument list stays empty.
  if (has("--selftest")) {
    line.role = ProcessRole::selftest;
    return line;
  }
  auto webcontrol = std::find(arguments.begin(), arguments.end(), "--webcontrol");
  if (webcontrol != arguments.end()) {
    line.role = ProcessRole::webcontrol;
    // Words are taken as they stand, flags included: "--webcontrol A --debug" stores both "A" and
    // "--debug", and debug is set as well.
    for (auto it = webcontrol + 1; it != arguments.end() && line.webcontrol_arguments.size() < MAX_WEBCONTROL_ARGUMENTS; ++it)
      line.webcontrol_arguments.push_back(*it);
  }
  return line;
}

}  // namespace gigrail
