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

class PinAttempts {
 public:
  // Forgets failures PIN_ATTEMPT_WINDOW_S old or older, then answers whether `ip` may not try now: 5 recent
  // failures from it, or 40 from everybody. `now` in wall-clock seconds.
  bool rate_limited(const std::string& ip, double now);
  void record_failure(const std::string& ip, double now);
  // After a correct PIN; the global count is left as it is.
  void forget_ip(const std::string& ip);

 private:
  std::mutex _mutex;
  std::map<std::string, std::deque<double>> _by_ip;
  std::deque<double> _all;
};

}  // namespace gigrail
