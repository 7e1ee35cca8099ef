// The round-trip probe against a real UDP peer on loopback (each case in its own network namespace).

#include <gtest/gtest.h>

#include <thread>

#include "live/osc_addresses.hpp"
#include "live/osc_client.hpp"
#include "live_peer.hpp"

namespace gigrail::live {
namespace {

using namespace std::chrono_literals;

// Answers the probe's tempo queries, the n-th one after delays[n].
class DelayedTempoPeer {
 public:
  // The lambda owns the delays by move, because the constructor's parameter is gone while the
  // thread is still running.
  explicit DelayedTempoPeer(std::vector<std::chrono::milliseconds> delays)
      : _thread([this, delays = std::move(delays)] {
          for (const auto delay : delays) {
            // If no query comes within five seconds the thread gives up, so the join in the
            // destructor cannot hang on a probe that sent fewer queries than there are delays.
            auto request = _peer.next_request(5.0);
            if (!request) return;
            std::this_thread::sleep_for(delay);
            _peer.reply(TEMPO_GET_ADDRESS, {120.0f});
          }
        }) {}
  ~DelayedTempoPeer() { _thread.join(); }

 private:
  // Must stay declared before the thread: members are built in declaration order, and the thread
  // uses the peer as soon as it starts.
  test::LivePeer _peer;
  std::thread _thread;
};

TEST(LatencyProbeTest, NobodyAnsweringGivesNoMedianAndCountsEveryAttempt) {
  AbletonOSCClient client;
  ASSERT_TRUE(client.start_listening());
  std::vector<int> progress;
  const auto result = measure_round_trip_latency(
      client, 3, 0.05, std::nullopt,
      [&](int attempts, std::optional<double> ratio) {
        progress.push_back(attempts);
        // Without a time budget (nullopt above) there is no ratio to report, just the running
        // number of attempts.
        EXPECT_FALSE(ratio);
      },
      0.0);
  EXPECT_FALSE(result.median_ms);
  EXPECT_EQ(result.samples_ok, 0);
  EXPECT_EQ(result.samples_total, 3);
  EXPECT_EQ(result.min_ms, 0.0);
  EXPECT_EQ(result.max_ms, 0.0);
  EXPECT_EQ(result.tick_phase_resultant_length, 0.0);
  EXPECT_EQ(progress, (std::vector<int>{1, 2, 3}));
}

TEST(LatencyProbeTest, CountModeMakesAtLeastOneAttempt) {
  AbletonOSCClient client;
  ASSERT_TRUE(client.start_listening());
  EXPECT_EQ(measure_round_trip_latency(client, 0, 0.02, std::nullopt, nullptr, 0.0).samples_total, 1);
}

TEST(LatencyProbeTest, TimeBudgetModeRunsUntilTheDeadlineWithRisingProgress) {
  AbletonOSCClient client;
  ASSERT_TRUE(client.start_listening());
  std::vector<double> ratios;
  const auto started = std::chrono::steady_clock::now();
  const auto result = measure_round_trip_latency(
      client, 9, 0.03, 0.3, [&](int, std::optional<double> ratio) { ratios.push_back(ratio.value_or(-1.0)); }, 0.01);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(result.median_ms);
  EXPECT_GE(result.samples_total, 2);
  // The callback must run exactly once per attempt, timeouts included.
  EXPECT_EQ(static_cast<std::size_t>(result.samples_total), ratios.size());
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    EXPECT_GT(ratios[i], 0.0);
    EXPECT_LE(ratios[i], 1.0);
    if (i > 0) {
      EXPECT_GE(ratios[i], ratios[i - 1]);
    }
  }
}

TEST(LatencyProbeTest, EvenSampleCountTakesTheMeanOfTheTwoMiddleRoundTrips) {
  // Round trips of about 10, 30, 90 and 150 ms: the median is about 60, the lower middle 30, the upper 90.
  DelayedTempoPeer peer({10ms, 90ms, 150ms, 30ms});
  AbletonOSCClient client;
  ASSERT_TRUE(client.start_listening());
  const auto result = measure_round_trip_latency(client, 4, 2.0, std::nullopt, nullptr, 0.0);
  EXPECT_EQ(result.samples_ok, 4);
  EXPECT_EQ(result.samples_total, 4);
  ASSERT_TRUE(result.median_ms);
  // The bounds shut out both middle values taken alone, 30 and 90, and leave more room above 60
  // because scheduling can only lengthen a round trip.
  EXPECT_GT(*result.median_ms, 55.0);
  EXPECT_LT(*result.median_ms, 85.0);
  EXPECT_GE(result.min_ms, 10.0);
  EXPECT_LT(result.min_ms, 30.0);
  EXPECT_GE(result.max_ms, 150.0);
  EXPECT_GT(result.tick_phase_resultant_length, 0.0);
  // The small allowance covers rounding when nearly equal unit vectors are averaged.
  EXPECT_LE(result.tick_phase_resultant_length, 1.0 + 1e-9);
  EXPECT_GE(result.tick_phase_ms, 0.0);
  EXPECT_LT(result.tick_phase_ms, 100.0);
}

}  // namespace
}  // namespace gigrail::live
