/*
 * Tracks connected devices in three maps: policies and last alert times by IP, sessions by
 * connection id. admit writes a session together with its IP's policy, and lookups by connection
 * go from session to IP to policy, so a new permission applies at once to each connection of that
 * IP. remove drops the session but leaves the policy, which a later connection from the same IP
 * finds again.
 */
#include "web/participants.hpp"

#include <algorithm>

namespace gigrail {

std::optional<std::string> Participants::admit(const std::string& sid, const std::string& ip, const std::string& name,
                                               double now) {
  std::lock_guard lock(_mutex);
  // An IP seen for the first time gets a default policy here: "full" and not blocked. For a known
  // IP the name is overwritten below, while the permission stays as last set.
  auto& policy = _policies[ip];
  if (policy.blocked) return std::nullopt;
  policy.name = name;
  _sessions[sid] = LiveSession{ip, name, now};
  return policy.permission;
}

void Participants::remove(const std::string& sid) {
  std::lock_guard lock(_mutex);
  _sessions.erase(sid);
}

bool Participants::is_blocked(const std::string& ip) const {
  std::lock_guard lock(_mutex);
  const auto found = _policies.find(ip);
  return found != _policies.end() && found->second.blocked;
}

std::string Participants::permission_of(const std::string& sid) const {
  std::lock_guard lock(_mutex);
  const auto session = _sessions.find(sid);
  if (session == _sessions.end()) return "readonly";
  const auto policy = _policies.find(session->second.ip);
  return policy == _policies.end() ? "readonly" : policy->second.permission;
}

std::optional<std::string> Participants::ip_of(const std::string& sid) const {
  std::lock_guard lock(_mutex);
  const auto session = _sessions.find(sid);
  if (session == _sessions.end()) return std::nullopt;
  return session->second.ip;
}

// Uses the name given by this connection, not the policy's, which holds the latest name admitted
// from the IP; two connections of one IP can therefore differ.
std::string Participants::who(const std::string& sid) const {
  std::lock_guard lock(_mutex);
  const auto session = _sessions.find(sid);
  if (session == _sessions.end()) return "appareil inconnu (?)";
  return session->second.name + " (" + session->second.ip + ")";
}

// The caller must hold _mutex already: it is not recursive, so locking it here again would
// deadlock set_permission and block.
std::vector<std::string> Participants::sessions_of_locked(const std::string& ip) const {
  std::vector<std::string> sids;
  for (const auto& [sid, session] : _sessions) {
    if (session.ip == ip) sids.push_back(sid);
  }
  return sids;
}

std::vector<std::string> Participants::sessions_of(const std::string& ip) const {
  std::lock_guard lock(_mutex);
  return sessions_of_locked(ip);
}

std::vector<std::string> Participants::set_permission(const std::string& ip, const std::string& permission) {
  std::lock_guard lock(_mutex);
  _policies[ip].permission = permission;
  return sessions_of_locked(ip);
}

std::vector<std::string> Participants::block(const std::string& ip) {
  std::lock_guard lock(_mutex);
  // Creates the policy if the IP has none, so an IP can be blocked before it ever connects. Its
  // live sessions stay listed until remove is called for them.
  _policies[ip].blocked = true;
  return sessions_of_locked(ip);
}

bool Participants::unblock(const std::string& ip) {
  std::lock_guard lock(_mutex);
  const auto found = _policies.find(ip);
  if (found == _policies.end()) return false;
  found->second.blocked = false;
  return true;
}

std::optional<std::string> Participants::accept_alert(const std::string& sid, double now) {
  std::lock_guard lock(_mutex);
  const auto session = _sessions.find(sid);
  if (session == _sessions.end()) return std::nullopt;
  const std::string& ip = session->second.ip;
  // With an alert accepted at 100.0, one at 107.9 is refused and one at 108.0 passes. A refusal
  // leaves the stored time alone, so repeated tries do not lengthen the wait, and connections of
  // one IP share it.
  if (const auto last = _last_alert_at.find(ip); last != _last_alert_at.end() && now - last->second < ALERT_COOLDOWN_S) {
    return std::nullopt;
  }
  _last_alert_at[ip] = now;
  const auto policy = _policies.find(ip);
  return policy == _policies.end() || policy->second.name.empty() ? _guest_label : policy->second.name;
}

nlohmann::json Participants::list() const {
  std::lock_guard lock(_mutex);
  std::map<std::string, double> earliest;  // by IP
  for (const auto& [sid, session] : _sessions) {
    auto [entry, inserted] = earliest.emplace(session.ip, session.connected_at);
    // Two sessions of one IP connected at 50 and 30 give a single entry with 30.
    if (!inserted) entry->second = std::min(entry->second, session.connected_at);
  }
  std::vector<std::pair<std::string, double>> online(earliest.begin(), earliest.end());
  std::stable_sort(online.begin(), online.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [ip, connected_at] : online) {
    const auto policy = _policies.find(ip);
    const bool known = policy != _policies.end();
    entries.push_back({{"ip", ip},
                       {"name", known && !policy->second.name.empty() ? policy->second.name : _guest_label},
                       {"connected_at", connected_at},
                       {"permission", known ? policy->second.permission : "full"},
                       {"blocked", known && policy->second.blocked},
                       {"online", true}});
  }
  for (const auto& [ip, policy] : _policies) {
    // A blocked IP that still has a live session was listed as online above, so it is skipped
    // here.
    if (!policy.blocked || earliest.contains(ip)) continue;
    entries.push_back({{"ip", ip},
                       {"name", policy.name.empty() ? _guest_label : policy.name},
                       {"connected_at", nullptr},
                       {"permission", policy.permission},
                       {"blocked", true},
                       {"online", false}});
  }
  return entries;
}

}  // namespace gigrail
