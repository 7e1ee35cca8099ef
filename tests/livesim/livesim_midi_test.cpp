// The GigrailMIDI script's side over real JACK MIDI: the program's ports found when they appear, STOP acted
// on at once and traced at the exact position, confirmations, jump slots and the position protocol.

#include <gtest/gtest.h>

#include "livesim_harness.hpp"

namespace {

using livesim_test::json;
using livesim_test::SimSession;

// Far below the OSC tick (100 ms) yet wide enough for a loaded two-core machine; the real figure, within one
// 64-frame JACK period plus 1 ms, comes from the benchmark.
constexpr std::int64_t LOOSE_MIDI_BOUND_US = 50000;

void wait_midi_state(SimSession& session, bool open) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const json midi = session.control.state()["midi"];
    if (midi["input_open"] == open && midi["output_open"] == open) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "MIDI ports never became " << (open ? "open" : "closed");
}

TEST(LivesimMidi, OpensTheProgramsPortsWhenTheyAppearAgain) {
  SimSession session(livesim_test::basic_set(), {}, true);
  session.midi.reset();
  wait_midi_state(session, false);
  session.midi = std::make_unique<livesim_test::ProgramMidi>();
  wait_midi_state(session, true);
  // The transport has to be playing first: the confirmation answers a turn to stopped, so a STOP
  // sent while stopped would bring none.
  session.control.command({{"cmd", "play"}});
  const std::int64_t sent_us = session.midi->send_command(0, 60);
  EXPECT_TRUE(session.midi->wait_note_on(0, 61, sent_us, 1.0)) << "no stop confirmation on the reopened ports";
}

TEST(LivesimMidi, StopActsAtOnceAndIsTracedAtTheExactPosition) {
  SimSession session(livesim_test::basic_set(), {}, true);
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    session.control.command({{"cmd", "play"}, {"continue", true}});
    const auto start = session.trace->wait_for("transport_start", 1.0, [&](const json& e) {
      return session.trace->events("transport_start").size() == static_cast<std::size_t>(cycle + 1) && !e.is_null();
    });
    ASSERT_TRUE(start);
    // The wait accepts whichever start it is offered once the count is right, possibly one from an
    // earlier cycle, so the newest is taken from the end of the list.
    const json last_start = session.trace->events("transport_start").back();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A note-on with velocity 0 is a note-off: no STOP.
    session.midi->send_command(0, 60, 0);
    // Gives a wrongly accepted STOP time to take effect before the state is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(session.control.state()["playing"], true);

    const std::int64_t sent_us = session.midi->send_command(0, 60);
    const auto stop = session.trace->wait_for("transport_stop", 1.0, [&](const json& e) {
      return e["t_us"].get<std::int64_t>() >= sent_us;
    });
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)["source"], "midi");
    const auto stop_us = (*stop)["t_us"].get<std::int64_t>();
    EXPECT_LT(stop_us - sent_us, LOOSE_MIDI_BOUND_US);
    // At 120 bpm one microsecond is 0.000002 beats, so this tolerance ties the traced position to
    // the very microsecond of the traced time. It is not enough for the two to be merely close.
    EXPECT_NEAR((*stop)["position"].get<double>(), livesim_test::expected_position(last_start, stop_us, 120.0), 1e-6);

    const auto confirmation = session.midi->wait_note_on(0, 61, sent_us, 1.0);
    ASSERT_TRUE(confirmation);
    EXPECT_LT(confirmation->t_us - sent_us, LOOSE_MIDI_BOUND_US);
    const auto read = session.osc->query("/live/song/get/current_song_time");
    ASSERT_TRUE(read);
    // Wider tolerance than above because the song time comes back over OSC as a 32-bit float.
    EXPECT_NEAR(*gigrail::live::osc_as_number(read->message.arguments.at(0)), (*stop)["position"].get<double>(), 1e-5);
  }
}

TEST(LivesimMidi, StopConfirmationWheneverTheTransportTurnsToStopped) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"}, true);
  const std::vector<std::pair<std::string, std::function<void()>>> causes = {
      {"midi", [&] { session.midi->send_command(0, 60); }},
      {"osc", [&] { session.osc->send("/live/song/stop_playing"); }},
      {"control", [&] { session.control.command({{"cmd", "stop"}}); }},
  };
  // Each cause has its own source name and runs once, so the source alone picks out its stop in
  // the trace; the confirmation is the same note for all three and needs before_us.
  for (const auto& [source, stop] : causes) {
    session.control.command({{"cmd", "play"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t before_us = livesim_test::wall_us();
    stop();
    const auto traced = session.trace->wait_for("transport_stop", 1.0, [&](const json& e) { return e["source"] == source; });
    ASSERT_TRUE(traced) << source;
    const auto confirmation = session.midi->wait_note_on(0, 61, before_us, 1.0);
    ASSERT_TRUE(confirmation) << source;
    // Measured from the traced stop, not from the request, since an OSC stop first waits for its
    // tick.
    EXPECT_LT(confirmation->t_us - (*traced)["t_us"].get<std::int64_t>(), LOOSE_MIDI_BOUND_US) << source;
  }
  // A stop while stopped (back to 0) is no turn to stopped.
  const std::size_t confirmations = session.midi->note_ons(0, 61).size();
  session.control.command({{"cmd", "stop"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(session.midi->note_ons(0, 61).size(), confirmations);
}

TEST(LivesimMidi, JumpSlotsFollowTheMappingUntilItIsRebuilt) {
  SimSession session(livesim_test::basic_set(), {}, true);  // cue points listed B 32, A 0, END_LIVE 64
  session.control.command({{"cmd", "play"}});
  const auto position_after_slot = [&](int channel, int note) {
    const std::int64_t sent_us = session.midi->send_command(channel, note);
    const auto jump = session.trace->wait_for("cue_jump", 1.0, [&](const json& e) { return e["t_us"] >= sent_us; });
    // EXPECT rather than ASSERT, because ASSERT returns nothing and this lambda returns a value. A
    // missing jump gives -1, which equals none of the expected positions.
    EXPECT_TRUE(jump);
    if (jump) {
      EXPECT_LT((*jump)["t_us"].get<std::int64_t>() - sent_us, LOOSE_MIDI_BOUND_US);
    }
    return jump ? (*jump)["to"].get<double>() : -1.0;
  };
  EXPECT_EQ(position_after_slot(1, 1), 32.0) << "slot 1 is the second cue point by time";
  EXPECT_EQ(position_after_slot(1, 2), 64.0) << "END_LIVE has a slot too";

  session.control.command({{"cmd", "add_cue"}, {"name", "C"}, {"position", 16}});
  EXPECT_EQ(position_after_slot(1, 1), 32.0) << "the mapping is only rebuilt on request";
  const std::int64_t sent_us = session.midi->send_command(0, 62);
  const auto rebuilt = session.trace->wait_for("jump_mapping_rebuilt", 1.0, [&](const json& e) { return e["t_us"] >= sent_us; });
  ASSERT_TRUE(rebuilt);
  // Slots are ordered by time, 0, 16, 32, 64, whatever order the cue points were added in; C at 16
  // therefore pushes B from slot 1 to slot 2.
  EXPECT_EQ((*rebuilt)["slots"], json::array({"A", "C", "B", "END_LIVE"}));
  EXPECT_EQ(position_after_slot(1, 1), 16.0);

  session.midi->send_command(2, 0);  // slot 120
  EXPECT_TRUE(session.trace->wait_for("jump_slot_unmapped", 1.0, [](const json& e) { return e["slot"] == 120; }));
}

TEST(LivesimMidi, PositionDigitsCommitAndConfirm) {
  SimSession session(livesim_test::basic_set(), {}, true);
  session.control.command({{"cmd", "play"}});
  for (const double beats : {12.34, 0.0, 2601446.40}) {
    SCOPED_TRACE(beats);
    const std::int64_t sent_us = session.midi->send_position(beats);
    const auto set = session.trace->wait_for("position_set", 1.0, [&](const json& e) {
      return e["source"] == "midi" && e["t_us"] >= sent_us;
    });
    ASSERT_TRUE(set) << session.trace->tail(30);
    // Compared as doubles, so no step may pass through a 32-bit float: near 2.6 million those are
    // 0.25 apart and 2601446.40 would come back as 2601446.50.
    EXPECT_DOUBLE_EQ((*set)["position"].get<double>(), beats);
    EXPECT_LT((*set)["t_us"].get<std::int64_t>() - sent_us, LOOSE_MIDI_BOUND_US);
    const auto confirmation = session.midi->wait_note_on(7, 5, sent_us, 1.0);
    ASSERT_TRUE(confirmation);
    // The confirmation must follow the change, so a program that sees it can count on the new
    // position being in force.
    EXPECT_GE(confirmation->t_us, (*set)["t_us"].get<std::int64_t>());
  }
}

}  // namespace
