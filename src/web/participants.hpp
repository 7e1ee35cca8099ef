#pragma once
// Who is connected: one policy per IP (name, permission, blocked), one live session per Socket.IO connection,
// and the per-IP alert cool-down. Guarded by one lock; every method may be called from any thread and none calls
// out while holding it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gigrail {

constexpr double ALERT_COOLDOWN_S = 8.0;
constexpr std::string_view UNKNOWN_IP = "inconnu";

class Participants {
 public:
  explicit Participants(std::string guest_label) : _guest_label(std::move(guest_label)) {}

  // Records the connection unless its IP is blocked; answers its permission, or std::nullopt when refused.
  std::optional<std::string> admit(const std::string& sid, const std::string& ip, const std::string& name, double now);
  void remove(const std::string& sid);

  bool is_blocked(const std::string& ip) const;
  // "full" or "readonly"; "readonly" for an unknown connection or IP.
  std::string permission_of(const std::string& sid) const;
  std::optional<std::string> ip_of(const std::string& sid) const;
  // "name (ip)" for the action log; "appareil inconnu (?)" for an unknown connection.
  std::string who(const std::string& sid) const;

  // Each returns the live connections of that IP. set_permission expects "full" or "readonly".
  std::vector<std::string> set_permission(const std::string& ip, const std::string& permission);
  std::vector<std::string> block(const std::string& ip);
  // False when the IP has no policy.
  bool unblock(const std::string& ip);
  std::vector<std::string> sessions_of(const std::string& ip) const;

  // The participant's name when the alert is accepted, std::nullopt while the IP's cool-down runs.
  std::optional<std::string> accept_alert(const std::string& sid, double now);

  // Entries `ip`, `name`, `connected_at` (null when offline), `permission`, `blocked`, `online`: online IPs by
  // earliest connection, then the blocked offline ones.
  nlohmann::json list() const;

 private:
  struct Policy {
    std::string name;
    std::string permission = "full";
    bool blocked = false;
  };
  struct LiveSession {
    std::string ip;
    std::string name;
    double connected_at = 0.0;
  };
  std::vector<std::string> sessions_of_locked(const std::string& ip) const;

  const std::string _guest_label;
  mutable std::mutex _mutex;
  std::map<std::string, Policy> _policies;          // by IP
  std::map<std::string, LiveSession> _sessions;     // by Socket.IO session id
  std::map<std::string, double> _last_alert_at;     // by IP
};

}  // namespace gigrail
