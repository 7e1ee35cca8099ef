#pragma once
// A clock the test moves by hand, so time rules are tested without sleeping.

#include <functional>

namespace gigrail::ltc::test {

struct ManualClock {
  double now = 1'800'000'000.0;  // wall-clock epoch seconds
  std::function<double()> function() {
    return [this] { return now; };
  }
};

}  // namespace gigrail::ltc::test
