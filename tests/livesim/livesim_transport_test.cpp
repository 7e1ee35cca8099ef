// The transport as the program relies on it: time at the tempo map's rate, stop/continue/start and Live's
// double stop, loop wraps only from inside the loop, quantized cue jumps on the boundary.

#include <gtest/gtest.h>

#include "livesim_harness.hpp"

namespace {

using gigrail::live::OscValue;
using livesim_test::json;
using livesim_test::SimSession;

constexpr double CLOCK_MARGIN_BEATS_AT_120 = 0.004;  // 2 ms

// The position the simulator reports must lie between the positions expected at the request's send and answer.
void expect_position_bracketed(SimSession& session, const std::function<double(std::int64_t)>& expected,
                               double margin_beats) {
  // Filled in by the request below. They must run on the same clock as the trace's `t_us`, because
  // `expected` subtracts a trace time from them.
  std::int64_t sent_us = 0, answered_us = 0;
  const auto state = session.control.request({{"cmd", "state"}}, 2.0, &sent_us, &answered_us);
  // A failed ASSERT returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(state);
  const double position = (*state)["position"];
  // The bracket holds only while `expected` rises steadily over the request, so no loop wrap or
  // jump may fall between send and answer.
  EXPECT_GE(position, expected(sent_us) - margin_beats);
  EXPECT_LE(position, expected(answered_us) + margin_beats);
  // And it is the exact position at the instant the simulator read it.
  EXPECT_NEAR(position, expected((*state)["t_us"].get<std::int64_t>()), 1e-6);
}

TEST(LivesimTransport, SongTimeAdvancesAtTheTempo) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"});
  session.control.command({{"cmd", "play"}});
  const auto start = session.trace->wait_for("transport_start", 1.0);
  ASSERT_TRUE(start);
  // Five seconds is about 10 beats at 120 bpm. A rate error of 0.1 % would add up to 0.01 beats by
  // then, more than the margin allows.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  expect_position_bracketed(
      session, [&](std::int64_t t) { return livesim_test::expected_position(*start, t, 120.0); },
      CLOCK_MARGIN_BEATS_AT_120);
  // The OSC reading is the position at the tick that answered it, so it lies between send and arrival.
  const std::int64_t sent_us = session.osc->send("/live/song/get/current_song_time");
  const auto reply = session.osc->wait_for("/live/song/get/current_song_time", sent_us, 1.0);
  ASSERT_TRUE(reply);
  const double read = *gigrail::live::osc_as_number(reply->message.arguments.at(0));
  // 1e-4 beats is 50 µs at this tempo.
  EXPECT_GE(read, livesim_test::expected_position(*start, sent_us, 120.0) - 1e-4);
  EXPECT_LE(read, livesim_test::expected_position(*start, reply->t_us, 120.0) + 1e-4);
}

TEST(LivesimTransport, TempoMapAndTempoChangesSetTheRate) {
  json set = livesim_test::basic_set();
  set["tempo"] = json::array({{{"position", 0}, {"bpm", 120}}, {{"position", 8}, {"bpm", 60}}});
  SimSession session(set, {"--tick-ms", "20"});
  // Starting at 6 puts the tempo step 2 beats ahead, so playback crosses it after 1 s and the
  // reading at about 2 s, near beat 9, covers both rates.
  session.control.command({{"cmd", "move_playhead"}, {"position", 6}});
  session.control.command({{"cmd", "play"}});
  const auto start = session.trace->wait_for("transport_start", 1.0);
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["position"], 6.0);
  const auto start_us = (*start)["t_us"].get<std::int64_t>();
  // 6 to 8 at 120 bpm takes 1 s, then one beat a second.
  const auto expected = [&](std::int64_t t) {
    const double elapsed = static_cast<double>(t - start_us) / 1e6;
    // At 0.5 s this gives 7.0, at 1.0 s both branches give 8.0, and at 1.5 s it gives 8.5.
    return elapsed <= 1.0 ? 6.0 + 2.0 * elapsed : 8.0 + (elapsed - 1.0);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  expect_position_bracketed(session, expected, 0.002);

  session.control.command({{"cmd", "set_tempo"}, {"bpm", 30}});
  const auto changed = session.trace->wait_for("tempo_changed", 1.0);
  ASSERT_TRUE(changed);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto changed_us = (*changed)["t_us"].get<std::int64_t>();
  // At 30 bpm a beat lasts 2 s, hence the division by 2e6. Counting from the position and time of
  // the change itself keeps any error of the earlier stretch out of this check. The margin of
  // 0.001 beats is again 2 ms.
  expect_position_bracketed(
      session,
      [&](std::int64_t t) { return (*changed)["position"].get<double>() + static_cast<double>(t - changed_us) / 2e6; },
      0.001);
  EXPECT_EQ(session.control.state()["tempo"], 30.0);
}

TEST(LivesimTransport, StopContinueStartAndDoubleStop) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"});
  session.control.command({{"cmd", "move_playhead"}, {"position", 4}});
  session.control.command({{"cmd", "play"}});
  // 300 ms at 120 bpm is 0.6 beats, so playback from 4 has passed 4.5 when the stop arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  session.osc->send("/live/song/stop_playing");
  const auto stopped = session.trace->wait_for("transport_stop", 1.0);
  ASSERT_TRUE(stopped);
  const double stop_position = (*stopped)["position"];
  EXPECT_GT(stop_position, 4.5);
  EXPECT_EQ((*stopped)["double_stop"], false);

  // While stopped, a song-time set moves what is read, not where playback resumes.
  session.osc->send("/live/song/set/current_song_time", {OscValue{20.0f}});
  const auto read = session.osc->query("/live/song/get/current_song_time");
  ASSERT_TRUE(read);
  // 20 is exact as a float, so equality is fair here.
  EXPECT_EQ(gigrail::live::osc_as_number(read->message.arguments.at(0)), 20.0);
  // Compared exactly: the resume point must be the very value the stop event reported, untouched
  // by the 20 set above.
  EXPECT_EQ(session.control.state()["resume_point"], stop_position);

  session.osc->send("/live/song/continue_playing");
  // The first play has already left a transport_start in the trace, so the wait is narrowed by
  // where playback started from.
  auto started = session.trace->wait_for("transport_start", 1.0, [](const json& e) { return e["from"] == "resume_point"; });
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["position"], stop_position);

  session.control.command({{"cmd", "stop"}});
  const std::int64_t sent_us = session.osc->send("/live/song/start_playing");
  // The time bound keeps out starts traced before this send, whatever their origin.
  started = session.trace->wait_for("transport_start", 1.0, [&](const json& e) {
    return e["from"] == "start_marker" && e["t_us"] >= sent_us;
  });
  ASSERT_TRUE(started);
  // The marker is still where move_playhead put it: neither the stops nor the song-time set to 20
  // moved it.
  EXPECT_EQ((*started)["position"], 4.0) << "start_playing begins at the start marker";

  session.control.command({{"cmd", "stop"}});
  // The first stop ends playback; the second finds the transport already stopped and takes both
  // the position and the resume point back to 0.
  session.control.command({{"cmd", "stop"}});
  const auto double_stop = session.trace->wait_for("transport_stop", 1.0, [](const json& e) { return e["double_stop"] == true; });
  ASSERT_TRUE(double_stop);
  EXPECT_EQ((*double_stop)["position"], 0.0);
  const json state = session.control.state();
  EXPECT_EQ(state["position"], 0.0);
  EXPECT_EQ(state["resume_point"], 0.0);
  EXPECT_EQ(state["playing"], false);
}

struct LoopCase {
  const char* name;
  double start_beats;
  bool wraps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class LivesimLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(LivesimLoop, WrapsOnlyWhenCrossingTheEndFromInside) {
  const LoopCase& c = GetParam();
  json set = livesim_test::basic_set();
  // 240 bpm is 4 beats a second, so the 1.3 s of playback covers about 5.2 beats.
  set["tempo"] = 240;
  set["loop"] = {{"on", true}, {"start", 8}, {"length", 2}};
  SimSession session(set, {"--tick-ms", "20"});
  session.control.command({{"cmd", "move_playhead"}, {"position", c.start_beats}});
  session.control.command({{"cmd", "play"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // Stopping first freezes the position, so the trace and the state read below describe the same
  // finished run.
  session.control.command({{"cmd", "stop"}});
  const auto start = session.trace->wait_for("transport_start", 1.0);
  ASSERT_TRUE(start);
  const auto wraps = session.trace->events("loop_wrap");
  if (!c.wraps) {
    EXPECT_TRUE(wraps.empty());
    // A run without wraps gets about 5.2 beats on. The check for more than 4 proves that the
    // playhead really moved and was not held at the loop.
    EXPECT_GT(session.control.state()["position"].get<double>(), c.start_beats + 4.0);
    return;
  }
  // From 9 the wraps fall at 0.25, 0.75 and 1.25 s; from 7 they fall at 0.75 and 1.25 s, so two is
  // the least that 1.3 s allows.
  ASSERT_GE(wraps.size(), 2u);
  EXPECT_EQ(wraps[0]["from"], 10.0);
  EXPECT_EQ(wraps[0]["to"], 8.0);
  // The wrap happens when the playhead reaches the end, to the microsecond, then every 2 beats (0.5 s).
  const auto start_us = (*start)["t_us"].get<std::int64_t>();
  // From 9 this is 250000 µs, from 7 it is 750000 µs.
  const auto first_us = static_cast<std::int64_t>((10.0 - c.start_beats) / 4.0 * 1e6);
  // The tolerance is 2 µs although the tick is 20 ms, so a wrap stamped with the time of the tick
  // that noticed it would fail.
  EXPECT_NEAR(static_cast<double>(wraps[0]["t_us"].get<std::int64_t>() - start_us), static_cast<double>(first_us), 2.0);
  EXPECT_NEAR(static_cast<double>(wraps[1]["t_us"].get<std::int64_t>() - wraps[0]["t_us"].get<std::int64_t>()),
              500000.0, 2.0);
  const double position = session.control.state()["position"];
  EXPECT_GE(position, 8.0);
  // The range is half open: a playhead that reaches 10 is already back at 8.
  EXPECT_LT(position, 10.0);
}

// OnTheEnd pins the edge: a start at exactly 10 counts as outside and plays on, while a start
// before the loop runs into it and then wraps.
INSTANTIATE_TEST_SUITE_P(Cases, LivesimLoop,
                         testing::Values(LoopCase{"Inside", 9.0, true}, LoopCase{"BeforeTheLoop", 7.0, true},
                                         LoopCase{"BeyondTheEnd", 10.5, false}, LoopCase{"OnTheEnd", 10.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct QuantizedJumpCase {
  const char* name;
  int quantization;
  int numerator;
  double start_beats;
  double boundary_beats;  // negative: immediate
};

void PrintTo(const QuantizedJumpCase& c, std::ostream* out) { *out << c.name; }

class LivesimCueJump : public testing::TestWithParam<QuantizedJumpCase> {};

TEST_P(LivesimCueJump, LandsOnTheNextQuantizationBoundary) {
  const QuantizedJumpCase& c = GetParam();
  json set = livesim_test::basic_set();
  set["tempo"] = 240;
  set["clip_trigger_quantization"] = c.quantization;
  set["time_signatures"] = json::array({{{"position", 0}, {"numerator", c.numerator}, {"denominator", 4}}});
  SimSession session(set, {"--tick-ms", "20"});
  session.control.command({{"cmd", "move_playhead"}, {"position", c.start_beats}});
  session.control.command({{"cmd", "play"}});
  // The message must be handled before the expected boundary passes, or the next one is taken. The
  // tightest case, EighthTriplet, leaves 0.233 beats, about 58 ms at 4 beats a second.
  session.osc->send("/live/song/cue_point/jump", {OscValue{std::string("B")}});
  const auto start = session.trace->wait_for("transport_start", 1.0);
  // The longest wait is TwoBars, 7 beats or 1.75 s, well within the timeout.
  const auto jump = session.trace->wait_for("cue_jump", 3.0);
  ASSERT_TRUE(start && jump);
  EXPECT_EQ((*jump)["to"], 32.0);
  if (c.boundary_beats < 0) {
    EXPECT_TRUE(session.trace->events("cue_jump_scheduled").empty());
    // Half a beat is 125 ms here, room for the message to arrive and be answered by a tick.
    EXPECT_LT((*jump)["from"].get<double>(), c.start_beats + 0.5) << "not at once";
    return;
  }
  const auto scheduled = session.trace->events("cue_jump_scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_NEAR(scheduled[0]["boundary"].get<double>(), c.boundary_beats, 1e-9);
  EXPECT_NEAR((*jump)["from"].get<double>(), c.boundary_beats, 1e-9);
  // OneBar goes from 1 to 4, so 3 beats at 4 a second gives 750000 µs after the start.
  const auto expected_us = static_cast<double>((c.boundary_beats - c.start_beats) / 4.0 * 1e6);
  EXPECT_NEAR(static_cast<double>((*jump)["t_us"].get<std::int64_t>() - (*start)["t_us"].get<std::int64_t>()),
              expected_us, 2.0);
}

// Boundaries are counted from beat 0. One bar is 4 beats in 4/4 but 3 in 3/4, so the same setting
// gives 4.0 and 3.0. Eighth triplets fall every third of a beat, so the first one after 1.1 is
// 4/3.
INSTANTIATE_TEST_SUITE_P(Cases, LivesimCueJump,
                         testing::Values(QuantizedJumpCase{"OneBar", 4, 4, 1.0, 4.0},
                                         QuantizedJumpCase{"Quarter", 7, 4, 1.3, 2.0},
                                         QuantizedJumpCase{"OneBarInThreeFour", 4, 3, 1.0, 3.0},
                                         QuantizedJumpCase{"TwoBars", 3, 4, 1.0, 8.0},
                                         QuantizedJumpCase{"EighthTriplet", 10, 4, 1.1, 4.0 / 3.0},
                                         QuantizedJumpCase{"None", 0, 4, 1.0, -1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LivesimTransport, CueJumpWhileStoppedMovesOnlyTheReadablePosition) {
  json set = livesim_test::basic_set();
  // With one-bar quantization on, an immediate move shows that a stopped transport ignores the
  // setting.
  set["clip_trigger_quantization"] = 4;
  SimSession session(set, {"--tick-ms", "20"});
  session.osc->send("/live/song/cue_point/jump", {OscValue{std::string("B")}});
  const auto read = session.osc->query("/live/song/get/current_song_time");
  ASSERT_TRUE(read);
  EXPECT_EQ(gigrail::live::osc_as_number(read->message.arguments.at(0)), 32.0) << "at once, not quantized";
  // Nothing has played yet, so the resume point is still 0 and the jump to 32 must not have
  // changed it.
  session.control.command({{"cmd", "play"}, {"continue", true}});
  const auto start = session.trace->wait_for("transport_start", 1.0);
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["position"], 0.0) << "playback resumes where it stopped";
}

}  // namespace
