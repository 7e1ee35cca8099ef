#pragma once
// The simulator's command line (README.md).

#include <cstdint>
#include <optional>
#include <string>

#include "faults.hpp"
#include "osc_server.hpp"

namespace livesim {

struct SimOptions {
  std::string set_path;    // empty: an empty set at 120 bpm
  std::string trace_path;  // empty: no trace
  std::uint16_t control_port = 11010;
  bool midi = true;
  bool exit_with_parent = false;
  OscServerSettings osc;
  FaultSettings faults;
  std::uint32_t seed = 0;  // 0: from the clock
};

extern const char* const USAGE_TEXT;

// std::nullopt with `error` set on a bad command line; `help` set for --help.
std::optional<SimOptions> parse_sim_options(int argc, char** argv, std::string& error, bool& help);

}  // namespace livesim
