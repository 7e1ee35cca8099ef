// Faults on demand, from the command line or the control channel: each one does what it says, and only that.

#include <gtest/gtest.h>

#include "livesim_harness.hpp"

namespace {

using gigrail::live::OscValue;
using livesim_test::json;
using livesim_test::SimSession;

// One fault and the check that proves it. The flags take effect when the simulator starts, while
// the JSON fault is sent once the session is ready.
struct FaultCase {
  const char* name;
  std::vector<std::string> flags;
  json fault;  // applied through the control channel unless null
  bool midi;
  std::function<void(SimSession&)> check;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Queries run one after another and each lost reply costs the full timeout, so five unanswered
// ones take about 1.5 s at the default.
int answered(SimSession& session, int queries, double timeout_s = 0.3) {
  int count = 0;
  for (int k = 0; k < queries; ++k)
    if (session.osc->query("/live/song/get/tempo", {}, timeout_s)) ++count;
  return count;
}

bool playing(SimSession& session) { return session.control.state()["playing"] == true; }

const std::vector<FaultCase>& fault_cases() {
  static const std::vector<FaultCase> cases = {
      {"AllRepliesLost", {}, {{"reply_loss_rate", 1.0}}, false,
       [](SimSession& s) {
         EXPECT_EQ(answered(s, 5), 0);
         // One trace event per query shows that the requests arrived and that the replies were
         // dropped, not the commands.
         EXPECT_EQ(s.trace->events("osc_reply_lost").size(), 5u);
         s.osc->send("/live/track/set/mute", {OscValue{std::int32_t{1}}, OscValue{std::int32_t{1}}});
         // The mute command is sent without waiting for a reply, so the simulator gets five of its
         // 20 ms ticks to apply it.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_EQ(s.control.state()["tracks"][1]["mute"], true) << "commands still apply";
       }},
      {"HalfTheRepliesLostFromTheCommandLine", {"--reply-loss", "0.5"}, nullptr, false,
       [](SimSession& s) {
         // About 30 of 60 replies are expected. The standard deviation is near 3.9, so the limits
         // 12 and 48 are more than four deviations away.
         const int count = answered(s, 60, 0.1);
         EXPECT_GT(count, 12);
         EXPECT_LT(count, 48);
       }},
      {"ExtraReplyLatency", {}, {{"reply_latency_ms", 150.0}}, false,
       [](SimSession& s) {
         for (int k = 0; k < 5; ++k) {
           const std::int64_t sent_us = s.osc->send("/live/song/get/tempo");
           const auto reply = s.osc->wait_for("/live/song/get/tempo", sent_us, 1.0);
           ASSERT_TRUE(reply);
           EXPECT_GE(reply->t_us - sent_us, 150000);
           // The upper limit is the 150 ms latency plus one 20 ms tick plus 60 ms of slack, 230 ms
           // in all.
           EXPECT_LT(reply->t_us - sent_us, 150000 + 20000 + 60000);
         }
       }},
      {"SilenceForASecond", {}, {{"silence_s", 1.0}}, false,
       [](SimSession& s) {
         const auto begin = std::chrono::steady_clock::now();
         s.osc->send("/live/track/set/mute", {OscValue{std::int32_t{1}}, OscValue{std::int32_t{1}}});
         EXPECT_EQ(answered(s, 2), 0);
         // Two unanswered queries take about 0.6 s. Staying under 0.9 s shows that the state read
         // next still falls inside the one second of silence.
         EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
         EXPECT_EQ(s.control.state()["tracks"][1]["mute"], false) << "a silent Live applies nothing either";
         EXPECT_FALSE(s.trace->events("osc_dropped").empty());
         // The silence was set before begin was taken, so it is over by begin + 1 s; the extra 200
         // ms is margin.
         std::this_thread::sleep_until(begin + std::chrono::milliseconds(1200));
         EXPECT_EQ(answered(s, 2), 2);
       }},
      {"SilenceUntilToldFromTheCommandLine", {"--silence-s", "until_told"}, nullptr, false,
       [](SimSession& s) {
         EXPECT_EQ(answered(s, 3), 0);
         // The control channel still answers during OSC silence, which is what makes it possible
         // to end the fault here.
         s.control.command({{"cmd", "fault"}, {"silence_s", 0}});
         EXPECT_EQ(answered(s, 2), 2);
       }},
      {"IgnoreTheNextTwoStops", {}, {{"ignore_stops", 2}}, true,
       [](SimSession& s) {
         s.control.command({{"cmd", "play"}});
         // Note 60 on channel 0 is the STOP command, and note 61 on the same channel is its
         // confirmation.
         s.midi->send_command(0, 60);
         ASSERT_TRUE(s.trace->wait_for("stop_ignored", 1.0));
         s.osc->send("/live/song/stop_playing");
         // The filter on the source is needed because the event of the MIDI stop is still in the
         // trace and would match at once. The two stops together use up one shared count of 2.
         ASSERT_TRUE(s.trace->wait_for("stop_ignored", 1.0, [](const json& e) { return e["source"] == "osc"; }));
         EXPECT_TRUE(playing(s));
         EXPECT_TRUE(s.midi->note_ons(0, 61).empty());
         const std::int64_t sent_us = s.midi->send_command(0, 60);
         EXPECT_TRUE(s.midi->wait_note_on(0, 61, sent_us, 1.0)) << "the third STOP is obeyed";
         EXPECT_FALSE(playing(s));
       }},
      {"MidiScriptNotWired", {"--midi-unwired"}, nullptr, true,
       [](SimSession& s) {
         s.control.command({{"cmd", "play"}});
         const std::int64_t sent_us = s.midi->send_command(0, 60);
         ASSERT_TRUE(s.trace->wait_for("midi_note_received", 1.0, [](const json& e) { return e["ignored"] == true; }));
         EXPECT_TRUE(playing(s));
         s.midi->send_position(8.0);
         // Stopping over OSC still works, which separates an unwired MIDI script from a simulator
         // that ignores stops altogether.
         s.osc->send("/live/song/stop_playing");
         ASSERT_TRUE(s.trace->wait_for("transport_stop", 1.0));
         EXPECT_FALSE(s.midi->wait_note_on(0, 61, sent_us, 0.3)) << "no confirmation from an unwired script";
         // A short timeout is enough: the wait before it has already given any late confirmation
         // 0.3 s, and earlier arrivals are kept and searched too.
         EXPECT_FALSE(s.midi->wait_note_on(7, 5, sent_us, 0.01));
         EXPECT_TRUE(s.control.state()["midi"]["input_open"]) << "the ports stay open";
       }},
      {"DelayedConfirmations", {}, {{"confirmation_delay_ms", 200.0}}, true,
       [](SimSession& s) {
         s.control.command({{"cmd", "play"}});
         std::int64_t sent_us = s.midi->send_command(0, 60);
         const auto stop = s.trace->wait_for("transport_stop", 1.0);
         ASSERT_TRUE(stop);
         EXPECT_LT((*stop)["t_us"].get<std::int64_t>() - sent_us, 50000) << "the STOP itself is not delayed";
         auto confirmation = s.midi->wait_note_on(0, 61, sent_us, 1.0);
         ASSERT_TRUE(confirmation);
         // Measured from the stop in the trace, not from the sending, so the time the command took
         // to arrive does not count towards the 200 ms.
         EXPECT_GE(confirmation->t_us - (*stop)["t_us"].get<std::int64_t>(), 200000);
         s.control.command({{"cmd", "play"}});
         sent_us = s.midi->send_position(4.0);
         confirmation = s.midi->wait_note_on(7, 5, sent_us, 1.0);
         ASSERT_TRUE(confirmation);
         // There is no stop event to measure from here, so the delay counts from the moment before
         // the first position digit was sent.
         EXPECT_GE(confirmation->t_us - sent_us, 200000);
       }},
      {"FrozenAudioEngine", {}, nullptr, false,
       [](SimSession& s) {
         s.control.command({{"cmd", "play"}});
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         s.control.command({{"cmd", "fault"}, {"frozen", true}});
         // Read after the fault command has been acknowledged, so the position can no longer move
         // between this reading and the comparison below.
         const double frozen_at = s.control.state()["position"];
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         const auto is_playing = s.osc->query("/live/song/get/is_playing");
         ASSERT_TRUE(is_playing);
         // A frozen engine still claims to play; the standing song time is the sign of the fault.
         EXPECT_TRUE(gigrail::live::osc_is_true(is_playing->message.arguments.at(0)));
         const auto time = s.osc->query("/live/song/get/current_song_time");
         ASSERT_TRUE(time);
         EXPECT_NEAR(*gigrail::live::osc_as_number(time->message.arguments.at(0)), frozen_at, 1e-5);
         s.control.command({{"cmd", "fault"}, {"frozen", false}});
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         // Half a second at 120 BPM is one beat. Had the time spent frozen been made up, the
         // position would be about two beats further instead.
         EXPECT_NEAR(s.control.state()["position"].get<double>(), frozen_at + 1.0, 0.1) << "moves again from there";
       }},
      {"FrozenFromTheCommandLine", {"--frozen"}, nullptr, false,
       [](SimSession& s) {
         s.control.command({{"cmd", "play"}});
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         const json state = s.control.state();
         EXPECT_EQ(state["playing"], true);
         // An exact comparison is right here because a position that has not moved carries no
         // rounding.
         EXPECT_EQ(state["position"], 0.0);
       }},
  };
  return cases;
}

class LivesimFault : public testing::TestWithParam<FaultCase> {};

TEST_P(LivesimFault, DoesWhatItSays) {
  const FaultCase& c = GetParam();
  // A tick of 20 ms is the base for the time limits used in the cases.
  std::vector<std::string> flags = {"--tick-ms", "20"};
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  SimSession session(livesim_test::basic_set(), flags, c.midi);
  // Sent after the constructor has loaded the set and, if used, connected MIDI, so a timed fault
  // such as the silence does not run out during startup.
  if (!c.fault.is_null()) {
    json request = c.fault;
    request["cmd"] = "fault";
    session.control.command(request);
  }
  c.check(session);
}

INSTANTIATE_TEST_SUITE_P(Cases, LivesimFault, testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LivesimFaultControl, BadFaultValuesAreRefusedAndClearingRestoresEverything) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"});
  for (const json& bad : {json{{"reply_loss_rate", 2.0}}, json{{"silence_s", "later"}}, json{{"ignore_stops", -1}}}) {
    json request = bad;
    request["cmd"] = "fault";
    // The plain request is used because command() throws when the answer is not ok, and a refusal
    // is the expected outcome here.
    const auto answer = session.control.request(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], false) << bad.dump();
  }
  session.control.command({{"cmd", "fault"}, {"reply_loss_rate", 1.0}, {"frozen", true}});
  EXPECT_EQ(session.control.state()["faults"]["reply_loss_rate"], 1.0);
  session.control.command({{"cmd", "clear_faults"}});
  const json faults = session.control.state()["faults"];
  EXPECT_EQ(faults["reply_loss_rate"], 0.0);
  EXPECT_EQ(faults["frozen"], false);
  // Reading back the cleared values is not enough; an answered query shows that replies really
  // flow again.
  EXPECT_TRUE(session.osc->query("/live/song/get/tempo"));
}

}  // namespace
