#include "web/pin_attempts.hpp"

namespace gigrail {

namespace {

void prune(std::deque<double>& times, double now) {
  while (!times.empty() && now - times.front() >= PIN_ATTEMPT_WINDOW_S) times.pop_front();
}

}  // namespace

bool PinAttempts::rate_limited(const std::string& ip, double now) {
  std::lock_guard lock(_mutex);
  prune(_all, now);
  std::size_t from_ip = 0;
  if (auto found = _by_ip.find(ip); found != _by_ip.end()) {
    prune(found->second, now);
    from_ip = found->second.size();
    if (found->second.empty()) _by_ip.erase(found);
  }
  return from_ip >= PIN_ATTEMPTS_PER_IP || _all.size() >= PIN_ATTEMPTS_ALL_IPS;
}

void PinAttempts::record_failure(const std::string& ip, double now) {
  std::lock_guard lock(_mutex);
  _by_ip[ip].push_back(now);
  _all.push_back(now);
}

void PinAttempts::forget_ip(const std::string& ip) {
  std::lock_guard lock(_mutex);
  _by_ip.erase(ip);
}

}  // namespace gigrail
