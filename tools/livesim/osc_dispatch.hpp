#pragma once
// AbletonOSC's address table as the simulator answers it: each message acts on the simulator and yields the
// replies (sent back on the same address), per-track replies repeating the track index first.

#include <string>
#include <vector>

#include "live/osc_codec.hpp"
#include "simulator.hpp"

namespace livesim {

enum class OscOutcome { applied, unknown_address, bad_arguments };

struct OscResult {
  OscOutcome outcome = OscOutcome::applied;
  std::vector<gigrail::live::OscMessage> replies;
};

// The beat listening addresses are the OSC server's own business and are not handled here.
OscResult apply_osc_message(Simulator& simulator, const gigrail::live::OscMessage& message);

// The arguments as JSON values for the trace.
nlohmann::json osc_arguments_to_json(const gigrail::live::OscArguments& arguments);

}  // namespace livesim
