// The precise automatic stop against gigrail-livesim over real UDP and real JACK MIDI: the STOP leaves on an
// instant computed from Live's beat pushes, and a decision that no longer holds at that instant sends nothing.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace gigrail::engine {
namespace {

const std::vector<std::string> SONGS = {"S1", "S2", "S3"};
constexpr double SONG_BEATS = 8.0;  // 4 s at 120 bpm
constexpr double MS_PER_BEAT = 500.0;
// The polling stop lands about 200 ms early here; a precise stop far inside that still proves its path.
constexpr double LOOSE_PRECISE_BOUND_MS = 60.0;

class EnginePreciseStopTest : public EngineTest {};

// Tablets whose chain flag on the first song can be switched on during the show.
class ChainableTablets : public FakeTablets {
 public:
  using FakeTablets::FakeTablets;
  bool is_chained(const std::string& song) override { return song == "S1" && chain_first.load(); }
  std::atomic<bool> chain_first{false};
};

TEST_F(EnginePreciseStopTest, StopLandsOnTheSongEndByMidiOnce) {
  LiveSim live(show_set(SONGS, SONG_BEATS), {"--beat-delay-ms", "3", "--beat-jitter-ms", "2"});
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_NO_FATAL_FAILURE(start_in_midi_mode(run, live));
  const std::size_t stops_before = live.stops().size();

  run.engine->handle_play_request();
  ASSERT_TRUE(live.playing());
  ASSERT_TRUE(eventually([&] { return live.stops().size() > stops_before; }, 8.0)) << live.trace->tail(20);
  const auto stop = live.stops().at(stops_before);
  EXPECT_EQ(stop["source"], "midi");
  const double landing_ms = (stop["position"].get<double>() - SONG_BEATS) * MS_PER_BEAT;
  EXPECT_LT(std::abs(landing_ms), LOOSE_PRECISE_BOUND_MS) << run.events.journal();
  EXPECT_TRUE(run.events.wait_for_log("[MIDI] Arrêt précis pour cible=8.00 : confirmé après ", 1.0))
      << run.events.journal();

  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(live.stops().size(), stops_before + 1) << "the polling stop was absorbed";
  EXPECT_EQ(run.current_song(), "S2");
  const json state = live.control.state();
  EXPECT_EQ(state["playing"], false) << state.dump();
}

// A slow first confirmation (60 ms) makes the next precise stop leave 60 ms early; its own fast confirmation then
// halves the median, which moves the polling threshold past where Live stopped. The song end is handled anyway.
TEST_F(EnginePreciseStopTest, LeadShrinkingAfterThePreciseStopStillParksOnTheNextSong) {
  LiveSim live(show_set(SONGS, SONG_BEATS), {"--beat-delay-ms", "3", "--beat-jitter-ms", "2"});
  FakeTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_NO_FATAL_FAILURE(start_in_midi_mode(run, live));

  live.control.command({{"cmd", "fault"}, {"confirmation_delay_ms", 60}});
  run.engine->handle_play_request(true);
  ASSERT_TRUE(eventually([&] { return live.stops().size() == 1 && run.current_song() == "S2"; }, 8.0))
      << run.events.journal();
  ASSERT_TRUE(run.events.wait_for_log("[MIDI] Arrêt précis pour cible=8.00 : confirmé après ", 2.0))
      << run.events.journal();
  live.control.command({{"cmd", "fault"}, {"confirmation_delay_ms", 0}});

  run.engine->handle_play_request(true);
  ASSERT_TRUE(eventually([&] { return live.stops().size() == 2; }, 8.0)) << live.trace->tail(20);
  EXPECT_LT(live.stops()[1]["position"].get<double>(), 2 * SONG_BEATS) << "stopped early by the slow median";
  EXPECT_TRUE(eventually([&] { return run.current_song() == "S3"; }, 2.0)) << run.events.journal();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(live.stops().size(), 2u) << live.trace->tail(20);
  EXPECT_FALSE(live.playing());
}

TEST_F(EnginePreciseStopTest, SongChainedDuringTheWaitSendsNoStop) {
  LiveSim live(show_set(SONGS, SONG_BEATS), {"--beat-delay-ms", "3", "--beat-jitter-ms", "2"});
  ChainableTablets tablets(SONGS);
  EngineRun run(&tablets);
  ASSERT_NO_FATAL_FAILURE(start_in_midi_mode(run, live));
  const std::size_t stops_before = live.stops().size();

  run.engine->handle_play_request();
  ASSERT_TRUE(live.playing());
  // The precise stop is scheduled 3 s before the end; the chain flag turns on within its wait.
  ASSERT_TRUE(eventually([&] { return live.position() >= SONG_BEATS - 2.0; }, 6.0));
  tablets.chain_first = true;
  EXPECT_TRUE(run.events.wait_for_log(
      "[diag] Déclenchement MIDI précis annulé juste avant l'envoi pour cible=8.00 : supplanté par une action plus "
      "récente.",
      3.0))
      << run.events.journal();
  ASSERT_TRUE(eventually([&] { return run.current_song() == "S2"; }, 2.0)) << run.events.journal();
  EXPECT_EQ(live.stops().size(), stops_before) << live.trace->tail(20);
  EXPECT_TRUE(live.playing());
}

}  // namespace
}  // namespace gigrail::engine
