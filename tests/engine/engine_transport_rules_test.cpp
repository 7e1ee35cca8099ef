// The pure rules of the transport: the landing proof, the frozen playhead, the remote script's slot numbering,
// the pre-roll bar count, the MIDI link's opening tries, and the start gate of a prepared PLAY.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/midi_open_attempts.hpp"
#include "engine/play_start_gate.hpp"
#include "engine/transport_rules.hpp"

namespace gigrail::engine {
namespace {

using nlohmann::json;

// Fixed inputs go through the transport's decision functions, with no Live, network or MIDI port
// involved. The landing, frozen playhead, slot index and bar count cases compare plain return
// values, where an empty optional means undetermined or not found. The MIDI opening loop gets its
// answers and its pauses from lambdas, so retries are counted without real waiting. The start gate
// is the one stateful object: its first signal is final, and it is tested both from one thread and
// across two.
TEST(LandingProof, AcceptsOnlyAPlayheadThatPlayedThroughTheTarget) {
  struct Case {
    std::optional<double> final_beats;
    std::optional<bool> proven;
  };
  const Case cases[] = {
      {32.0, false},      // exactly on the target: the position came after the stop
      {32.005, false},    // within one audio buffer of it
      {32.008, true},     {32.03, true}, {33.5, true},
      {33.51, false},     // too far past it
      {34.0, false},      {31.9, false},  // before it: the position had not arrived
      {std::nullopt, std::nullopt},       // no reading: undetermined
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_beats ? std::to_string(*c.final_beats) : "none");
    // For a target of 32 the accepted window runs from 32.008 to 33.5. An empty optional differs
    // from false, so a missing reading must come back as undetermined, not as a failed landing.
    EXPECT_EQ(landing_is_proven(32.0, c.final_beats), c.proven);
  }
}

// Readings 0.001 beats off the target still count as sitting on it, while 0.1 off, or a first
// landing 0.01 off, means that something moved. A missing first landing or a single reading is not
// enough to call the playhead frozen.
TEST(FrozenPlayhead, OnlyWhenTheFirstLandingAndEveryReadingSatOnTheTarget) {
  EXPECT_TRUE(playhead_frozen_on_target(16.0, 16.0, {16.0, 16.001, 15.999}));
  EXPECT_FALSE(playhead_frozen_on_target(16.0, 16.0, {16.0, 16.1}));
  EXPECT_FALSE(playhead_frozen_on_target(16.0, 16.01, {16.0, 16.0}));
  EXPECT_FALSE(playhead_frozen_on_target(16.0, std::nullopt, {16.0, 16.0}));
  EXPECT_FALSE(playhead_frozen_on_target(16.0, 16.0, {16.0}));
}

TEST(ChronologicalIndex, CountsEveryEndLiveAsTheRemoteScriptDoes) {
  // Sorted by position, ties in listing order, a stray END_LIVE in the middle of the show.
  const std::vector<show::Marker> cue_points = {
      {"Intro", 0.0}, {"END_LIVE", 20.0}, {"Ballad", 32.0}, {"Twin", 48.0}, {"Twin", 48.0}, {"END_LIVE", 64.0}};
  EXPECT_EQ(chronological_index_of(cue_points, "Intro"), 0);
  // Intro is 0 and the stray END_LIVE takes 1, so Ballad is 2; skipping END_LIVE would shift every
  // later slot and send the jump to the wrong song.
  EXPECT_EQ(chronological_index_of(cue_points, "Ballad"), 2);
  EXPECT_EQ(chronological_index_of(cue_points, "Twin"), 3) << "the first of two cue points of one name";
  EXPECT_EQ(chronological_index_of(cue_points, "Missing"), std::nullopt);
}

// Fractions are cut toward zero (2.9 gives 2, -1.5 gives -1), and text counts only when it is a
// whole number, spaces around it allowed. Everything else becomes 0, including 1e30, which does
// not fit an int and could not be cast without undefined behaviour.
TEST(PrerollMeasures, WhateverTheTabletsSendBecomesAWholeNumber) {
  const std::vector<std::pair<json, int>> cases = {
      {2, 2},    {4, 4},    {0, 0},     {2.9, 2},   {-1.5, -1},  {"4", 4},   {" 2 ", 2},
      {"2.5", 0}, {"deux", 0}, {"", 0},   {true, 1},  {nullptr, 0}, {json::array({1}), 0}, {1e30, 0},
  };
  for (const auto& [value, measures] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(preroll_measures_from(value), measures);
  }
}

TEST(MidiOpenAttempts, RetriesOtherFailuresButStopsAtAMissingPort) {
  struct Case {
    std::vector<std::optional<MidiOpenAttemptFailure>> answers;
    bool opened;
    int attempts;
    std::string text;
  };
  // The second field marks a missing port. Such a failure ends the tries at once, while a busy
  // port is tried up to three times.
  const MidiOpenAttemptFailure busy{"port occupé", false};
  const MidiOpenAttemptFailure missing{"le port MIDI \"Gigrail\" n'existe pas", true};
  const std::vector<Case> cases = {
      {{std::nullopt}, true, 1, ""},
      {{busy, std::nullopt}, true, 2, ""},
      {{busy, busy, busy}, false, 3, "impossible de créer le port MIDI virtuel après 3 tentatives (port occupé)"},
      {{missing}, false, 1,
       "impossible de créer le port MIDI virtuel après 1 tentative (le port MIDI \"Gigrail\" n'existe pas)"},
      {{busy, missing}, false, 2,
       "impossible de créer le port MIDI virtuel après 2 tentatives (le port MIDI \"Gigrail\" n'existe pas)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    std::size_t next = 0;
    int pauses = 0;
    // at() throws when the loop asks for more answers than the row holds, so one try too many
    // fails the test.
    const MidiOpenOutcome outcome = open_with_retries([&] { return c.answers.at(next++); }, [&] { ++pauses; });
    EXPECT_EQ(outcome.opened, c.opened);
    EXPECT_EQ(outcome.attempts, c.attempts);
    // Pauses fall between tries, never after the last: three tries make two pauses, and a port
    // missing at the first try makes none.
    EXPECT_EQ(pauses, c.attempts - 1);
    if (!c.opened) EXPECT_EQ(midi_open_failure_text(outcome), c.text);
  }
}

TEST(PlayStartGate, StartAndAbortAreFinalAndWakeTheWaiter) {
  PlayStartGate started("a1b2c3d4");
  started.start();
  started.abort();
  // wait() returns true for any final signal, an abort included, so a caller must still ask
  // started() or aborted(). A time of 0.0 shows that it does not block once the gate is settled.
  EXPECT_TRUE(started.wait(0.0));
  EXPECT_TRUE(started.started());
  EXPECT_FALSE(started.aborted()) << "an abort after the start changes nothing";

  PlayStartGate aborted;
  aborted.abort();
  aborted.start();
  EXPECT_TRUE(aborted.wait(0.0));
  EXPECT_FALSE(aborted.started()) << "start() after abort() has no effect";
  EXPECT_TRUE(aborted.aborted());

  PlayStartGate untouched;
  const auto before = std::chrono::steady_clock::now();
  // With no signal the wait lasts its full time and returns false, which tells a timeout from an
  // abort.
  EXPECT_FALSE(untouched.wait(0.1));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
}

TEST(PlayStartGate, AStartFromAnotherThreadWakesTheWaiterAtOnce) {
  PlayStartGate gate;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.start();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(gate.wait(10.0));
  // The limit lies far below the 10 s wait, so a waiter that slept until its timeout would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(gate.started());
  peer.join();
}

}  // namespace
}  // namespace gigrail::engine
