#pragma once
// What the host's operator-action handlers need from the peer relay: this machine's role, and the relay of an
// action to the standby (one row of the relayed-action table: a name and its argument map). The peer link
// implements it; without one the machine is unpaired and every action runs locally only.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gigrail {

inline constexpr std::string_view PEER_ROLE_PRIMARY = "primary";
inline constexpr std::string_view PEER_ROLE_STANDBY = "standby";

class PeerRelayPort {
 public:
  virtual ~PeerRelayPort() = default;
  // "primary", "standby", or another text when unpaired. Any thread.
  virtual std::string role() const = 0;
  // Sends without waiting for the standby's answer. Any thread.
  virtual void relay_action(const std::string& action, const nlohmann::json& arguments) = 0;
  // The paired machine's tablet PIN, null when unknown. Any thread.
  virtual std::optional<std::string> peer_pin() const = 0;
};

}  // namespace gigrail
