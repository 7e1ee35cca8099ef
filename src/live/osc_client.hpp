#pragma once
// The program's only road to Live's object model: AbletonOSC over UDP (commands to 11000, replies on 11001).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/osc_codec.hpp"

namespace gigrail::live {

using OscClock = std::chrono::steady_clock;
using OscListener = std::function<void(const OscArguments&)>;

struct ReceiverDiagnostics {
  bool receiver_alive = false;
  std::optional<double> seconds_since_last_message;  // null when nothing was ever received
};

class AbletonOSCClient {
 public:
  explicit AbletonOSCClient(std::string send_ip = "127.0.0.1", std::uint16_t send_port = 11000,
                            std::string listen_ip = "127.0.0.1", std::uint16_t listen_port = 11001);
  ~AbletonOSCClient();  // stops listening
  AbletonOSCClient(const AbletonOSCClient&) = delete;
  AbletonOSCClient& operator=(const AbletonOSCClient&) = delete;
  AbletonOSCClient(AbletonOSCClient&&) = delete;
  AbletonOSCClient& operator=(AbletonOSCClient&&) = delete;

  // Binds the reply port and starts the receiver thread; true when already listening. False when the
  // port cannot be bound, with last_error() holding the system's text (the host's port-busy answer).
  // Empties the latest-message table 0.3 s after the receiver starts. Any thread.
  bool start_listening();
  // Stops the receiver and closes its socket; nothing when not listening. Any thread but a listener's.
  void stop_listening();
  bool is_listening() const;
  std::uint16_t listen_port() const { return _listen_port; }

  // Fire and forget; silent when nobody listens. Any thread.
  void send(std::string_view address, const OscArguments& arguments = {});

  // Sends, then waits for a reply on the same address received after the send. Any thread.
  std::optional<OscArguments> query(std::string_view address, const OscArguments& arguments = {},
                                    double timeout_s = 2.0,
                                    const std::optional<OscValue>& expect_first_arg = std::nullopt);

  // The arguments of a message on `address` received not earlier than `after` (default: now) whose first
  // argument equals `expect_first_arg` when given; std::nullopt at the time-out. Event-driven. Any thread.
  std::optional<OscArguments> wait_for_response(std::string_view address, double timeout_s = 2.0,
                                                std::optional<OscClock::time_point> after = std::nullopt,
                                                const std::optional<OscValue>& expect_first_arg = std::nullopt);

  // Called on the receiver thread for every later message on `address`; never removed. Keep it short.
  void add_callback(const std::string& address, OscListener listener);

  std::optional<OscArguments> get_last(std::string_view address) const;
  ReceiverDiagnostics receiver_diagnostics() const;
  std::string last_error() const;

 private:
  struct State;
  std::string _send_ip;
  std::uint16_t _send_port;
  std::string _listen_ip;
  std::uint16_t _listen_port;
  std::unique_ptr<State> _state;
};

struct RoundTripLatency {
  std::optional<double> median_ms;  // null when no probe was answered
  double min_ms = 0.0;
  double max_ms = 0.0;
  int samples_ok = 0;
  int samples_total = 0;
  double tick_phase_resultant_length = 0.0;  // diagnostic only
  double tick_phase_ms = 0.0;                // diagnostic only
};

// progress(attempts, ratio): ratio is the elapsed share of duration_seconds (capped at 1), null in count mode.
using LatencyProgress = std::function<void(int attempts, std::optional<double> ratio)>;

// Probes "/live/song/get/tempo": `samples` attempts, or as many as fit in duration_seconds (at least 0.1 s).
RoundTripLatency measure_round_trip_latency(AbletonOSCClient& client, int samples = 9, double timeout_s = 1.0,
                                            std::optional<double> duration_seconds = std::nullopt,
                                            const LatencyProgress& progress_callback = nullptr,
                                            double pause_s = 0.037);

// (resultant length in [0, 1], mean phase in ms in [0, period_ms)) of arrival times in seconds.
std::pair<double, double> _circular_phase_stats(const std::vector<double>& timestamps_seconds,
                                                double period_ms = 100.0);

}  // namespace gigrail::live
