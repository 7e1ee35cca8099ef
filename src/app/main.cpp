/*
 * Picks what the process does from its command line: only the main role with --headless goes on to
 * run, and the other choices print a message and exit with 2.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "app/process_role.hpp"
#include "core/crash_hooks.hpp"

int main(int argc, char** argv) {
  // Comes first so that this thread is remembered as the main one and an exception during parsing
  // is already logged.
  gigrail::install_crash_hooks();
  const gigrail::CommandLine command_line =
      gigrail::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));

  switch (command_line.role) {
    case gigrail::ProcessRole::selftest:
      std::fputs("gigrail: the self-test is not part of this build yet\n", stderr);
      return 2;
    case gigrail::ProcessRole::webcontrol:
      std::fputs("gigrail: the web-control window is not part of this build yet\n", stderr);
      return 2;
    case gigrail::ProcessRole::main:
      break;
  }
  if (!command_line.headless) {
    std::fputs("gigrail: the operator's window is not part of this build yet; run with --headless\n", stderr);
    return 2;
  }
  return gigrail::run_headless(command_line);
}
