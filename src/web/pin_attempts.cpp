/*
 * Limits PIN guesses with sliding windows of failure times, oldest first, so expired ones leave
 * from the front.
 */
#include "web/pin_attempts.hpp"

namespace gigrail {

namespace {

void prune(std::deque<double>& times, double now) {
  while (!times.empty() && now - times.front() >= PIN_ATTEMPT_WINDOW_S) times.pop_front();
}

}  // namespace

PinVerdict PinAttempts::judge(const std::string& ip, double now, bool pin_matches) {
  std::lock_guard lock(_mutex);
  prune(_all, now);
  auto& from_ip = _by_ip[ip];
  prune(from_ip, now);
  // Tested before the match, so even the right PIN is refused while the limit holds.
  if (from_ip.size() >= PIN_ATTEMPTS_PER_IP || _all.size() >= PIN_ATTEMPTS_ALL_IPS) return PinVerdict::RATE_LIMITED;
  if (pin_matches) {
    _by_ip.erase(ip);
    return PinVerdict::ACCEPTED;
  }
  from_ip.push_back(now);
  _all.push_back(now);
  return PinVerdict::WRONG;
}

}  // namespace gigrail
