#pragma once
// Failed PIN submissions, per IP and over all IPs, for the rate limit. Guarded by its own lock; any thread.

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace gigrail {

constexpr int PIN_ATTEMPTS_PER_IP = 5;
constexpr int PIN_ATTEMPTS_ALL_IPS = 40;
constexpr double PIN_ATTEMPT_WINDOW_S = 60.0;

enum class PinVerdict { RATE_LIMITED, ACCEPTED, WRONG };

class PinAttempts {
 public:
  // One submission from `ip` at `now` (wall-clock seconds), whose PIN did or did not match. Failures
  // PIN_ATTEMPT_WINDOW_S old or older are forgotten first; with 5 recent failures from the IP, or 40 from
  // everybody, the answer is RATE_LIMITED and nothing is recorded. Otherwise a match clears the IP's failures
  // (not the global ones) and a miss is recorded. Check and record happen under one lock, so parallel requests
  // cannot slip past the limit together.
  PinVerdict judge(const std::string& ip, double now, bool pin_matches);

 private:
  std::mutex _mutex;
  std::map<std::string, std::deque<double>> _by_ip;
  std::deque<double> _all;
};

}  // namespace gigrail
