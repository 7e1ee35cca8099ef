#pragma once
#include <string>
#include <vector>

namespace gigrail {

enum class ProcessRole { main, webcontrol, selftest };

struct CommandLine {
  ProcessRole role = ProcessRole::main;
  std::vector<std::string> webcontrol_arguments;  // up to five: address, band name, venue, show date, language
  bool debug = false;
  bool headless = false;  // no window: ready info and events as JSON lines on standard output
  bool demo = false;      // start the bundled Live simulator when no Live answers
};

// --selftest wins over --webcontrol, which takes the (up to five) arguments after it.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

}  // namespace gigrail
