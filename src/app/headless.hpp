#pragma once
#include "app/process_role.hpp"

namespace gigrail {

// Runs the host with no window: prints {"kind":"ready","payload":{address, pin}}, starts the engine, prints
// every event that would reach the page as one JSON line, and on SIGINT/SIGTERM stops the engine.
// Returns the process exit code: 0 after a clean stop, 1 when the engine could not start.
int run_headless(const CommandLine& command_line);

}  // namespace gigrail
