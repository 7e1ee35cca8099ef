#pragma once
// The host's preset operations: named copies of the tablets' setlist arrangement, built from the saved settings
// and written back into them. Each answers a result map with `success` and, on failure, `error`.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gigrail {

inline constexpr std::size_t MAX_PRESETS = 10;

// Applies a loaded preset to the running tablet server: (visible order, chain flags, loop plans, song loops).
using PresetApplier = std::function<void(const std::vector<std::string>&, const std::vector<std::string>&,
                                         const nlohmann::json&, const std::vector<std::string>&)>;

// The preset names, sorted. Any thread.
std::vector<std::string> list_presets();
// The name is trimmed; "empty_name" when nothing is left, "limit_reached" for a new name beside ten presets.
// The preset keeps only chain flags, plans and song loops of songs in its visible order. Answers `presets`.
nlohmann::json save_preset(const std::optional<std::string>& name);
// "not_found" for a missing or empty preset; otherwise its values go into the settings, then to `apply` when
// given (a running server).
nlohmann::json load_preset(const std::string& name, const PresetApplier& apply);
// "not_found" when absent. Answers `presets`.
nlohmann::json delete_preset(const std::string& name);

}  // namespace gigrail
