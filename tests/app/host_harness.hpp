#pragma once
// What the host tests against gigrail-livesim share: waiting for a condition, a page that records the engine's
// events, the simulator with a set of the test's own, and a settings folder for each case.

#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "isolated_settings_test.hpp"
#include "livesim_harness.hpp"
#include "recording_page.hpp"

namespace gigrail::testing {

using nlohmann::json;

using livesim_test::SimulatedLive;

using HostTest = IsolatedSettingsTest;
using HostTestWithoutMidi = IsolatedSettingsWithoutMidiTest;

}  // namespace gigrail::testing
