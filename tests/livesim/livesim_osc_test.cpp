// The AbletonOSC side: every address answers in its shape, unknown ones are ignored and logged, replies leave
// on the tick, beats are pushed as the playhead crosses them.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <set>
#include <random>

#include "livesim_harness.hpp"

namespace {

using gigrail::live::OscArguments;
using gigrail::live::OscValue;
using livesim_test::json;
using livesim_test::SimSession;

// Sends requests to the simulator as an OSC client would and checks the replies, the trace and the
// log. The helpers f, i and s pin a literal to one OSC type, since the comparisons look at type as
// well as value. Commands have no awaited reply of their own, so tests send a query behind them:
// its answer shows that the command before it has been applied. Most sessions use a 20 ms tick to
// keep this quick; the timing tests choose longer ones. Trace lines can lag behind the replies,
// hence the waits before events are counted.
OscValue f(double v) { return static_cast<float>(v); }
OscValue i(int v) { return static_cast<std::int32_t>(v); }
OscValue s(const char* v) { return std::string(v); }

// Track queries carry the track index in `sent` and get it back as the first argument of the
// reply: volume of track 1 is sent {1} and expects {1, 0.75}.
struct QueryCase {
  const char* address;
  OscArguments sent;
  OscArguments expected;
};


// The size check must come first and must stop the helper, because the loop indexes `actual` up to
// the size of `expected`. Comparing index() checks which type the variant holds, so an integer 1
// where true is expected fails on its own account. A failed ASSERT leaves only this helper; the
// caller goes on to its next case.
void expect_same_arguments(const OscArguments& expected, const OscArguments& actual, const std::string& address) {
  ASSERT_EQ(expected.size(), actual.size()) << address;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(expected[k].index(), actual[k].index()) << address << " argument " << k << " has another OSC type";
    EXPECT_TRUE(gigrail::live::osc_values_equal(expected[k], actual[k])) << address << " argument " << k;
  }
}

// The cases only read, so they can share one session, and the transport stays stopped: song time
// and meter level are 0 for that reason. Types differ between similar settings and are part of the
// check: the metronome answers a boolean, the loop switch an integer. Cue points come as a flat
// list of name and time in the set's own order, B before A, not sorted by time.
TEST(LivesimOsc, EveryQueryAnswersOnItsAddressInTheDocumentedShape) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"});
  const std::vector<QueryCase> cases = {
      {"/live/song/get/cue_points", {}, {s("B"), f(32), s("A"), f(0), s("END_LIVE"), f(64)}},
      {"/live/song/get/current_song_time", {}, {f(0)}},
      {"/live/song/get/is_playing", {}, {false}},
      {"/live/song/get/tempo", {}, {f(120)}},
      {"/live/song/get/signature_numerator", {}, {i(4)}},
      {"/live/song/get/signature_denominator", {}, {i(4)}},
      {"/live/song/get/metronome", {}, {true}},
      {"/live/song/get/clip_trigger_quantization", {}, {i(0)}},
      {"/live/song/get/loop", {}, {i(0)}},
      {"/live/song/get/loop_start", {}, {f(8)}},
      {"/live/song/get/loop_length", {}, {f(4)}},
      {"/live/song/get/track_names", {}, {s("SECTION"), s("Drums")}},
      {"/live/song/get/num_tracks", {}, {i(2)}},
      {"/live/track/get/arrangement_clips/name", {i(0)}, {i(0), s("Verse"), s("Chorus"), s("Verse")}},
      {"/live/track/get/arrangement_clips/length", {i(0)}, {i(0), f(16), f(16), f(32)}},
      {"/live/track/get/arrangement_clips/start_time", {i(0)}, {i(0), f(0), f(16), f(32)}},
      {"/live/track/get/name", {i(1)}, {i(1), s("Drums")}},
      {"/live/track/get/mute", {i(0)}, {i(0), true}},
      {"/live/track/get/solo", {i(1)}, {i(1), true}},
      {"/live/track/get/color", {i(1)}, {i(1), i(0xFF0000)}},
      {"/live/track/get/volume", {i(1)}, {i(1), f(0.75)}},
      {"/live/track/get/output_meter_level", {i(1)}, {i(1), f(0)}},
      {"/live/track/get/input_routing_type", {i(1)}, {i(1), s("No Input")}},
      {"/live/track/get/input_routing_channel", {i(1)}, {i(1), s("")}},
      {"/live/track/get/output_routing_type", {i(1)}, {i(1), s("Master")}},
      {"/live/track/get/output_routing_channel", {i(1)}, {i(1), s("")}},
      {"/live/track/get/available_input_routing_types", {i(1)}, {i(1), s("No Input"), s("Ext. In")}},
      {"/live/track/get/available_input_routing_channels", {i(1)}, {i(1), s(""), s("1"), s("2")}},
      {"/live/track/get/available_output_routing_types", {i(1)}, {i(1), s("Master"), s("Ext. Out")}},
      {"/live/track/get/available_output_routing_channels", {i(1)}, {i(1), s(""), s("1/2"), s("3/4")}},
      {"/live/song/get/master_volume", {}, {f(0.8)}},
      {"/live/song/get/master_cue_volume", {}, {f(0.6)}},
      {"/live/song/get/master_output_routing_type", {}, {s("Ext. Out")}},
      {"/live/song/get/master_output_routing_channel", {}, {s("1/2")}},
      {"/live/song/get/master_available_output_routing_types", {}, {s("Ext. Out")}},
      {"/live/song/get/master_available_output_routing_channels", {}, {s("1/2"), s("3/4")}},
  };
  for (const auto& c : cases) {
    const auto reply = session.osc->query(c.address, c.sent);
    ASSERT_TRUE(reply) << c.address << " got no reply";
    expect_same_arguments(c.expected, reply->message.arguments, c.address);
  }
}

// One change and the query that reads it back. The two argument lists are separate because a track
// query takes the index alone while the set also carries the new value.
struct SetCase {
  const char* set_address;
  OscArguments set_arguments;
  const char* get_address;
  OscArguments get_arguments;
  OscArguments expected;
};

// The cases share one session and run in order, and some build on the one before: song time is set
// to 12.5, jump_by -2.5 makes it 10, then the jump to B makes it 32. The refused routing "9/10"
// likewise expects the "3/4" left by the case above it. Moving or inserting a case can change what
// later ones read.
TEST(LivesimOsc, EverySetChangesWhatTheMatchingQueryReads) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"});
  const std::vector<SetCase> cases = {
      {"/live/song/set/metronome", {i(0)}, "/live/song/get/metronome", {}, {false}},
      {"/live/song/set/clip_trigger_quantization", {i(4)}, "/live/song/get/clip_trigger_quantization", {}, {i(4)}},
      {"/live/song/set/loop", {i(1)}, "/live/song/get/loop", {}, {i(1)}},
      {"/live/song/set/loop_start", {f(16)}, "/live/song/get/loop_start", {}, {f(16)}},
      {"/live/song/set/loop_length", {f(8)}, "/live/song/get/loop_length", {}, {f(8)}},
      {"/live/song/set/current_song_time", {f(12.5)}, "/live/song/get/current_song_time", {}, {f(12.5)}},
      {"/live/song/jump_by", {f(-2.5)}, "/live/song/get/current_song_time", {}, {f(10)}},
      {"/live/song/cue_point/jump", {s("B")}, "/live/song/get/current_song_time", {}, {f(32)}},
      {"/live/track/set/mute", {i(1), i(1)}, "/live/track/get/mute", {i(1)}, {i(1), true}},
      {"/live/track/set/solo", {i(1), i(0)}, "/live/track/get/solo", {i(1)}, {i(1), false}},
      {"/live/track/set/volume", {i(1), f(0.5)}, "/live/track/get/volume", {i(1)}, {i(1), f(0.5)}},
      {"/live/track/set/input_routing_type", {i(1), s("Ext. In")}, "/live/track/get/input_routing_type", {i(1)},
       {i(1), s("Ext. In")}},
      {"/live/track/set/input_routing_channel", {i(1), s("2")}, "/live/track/get/input_routing_channel", {i(1)},
       {i(1), s("2")}},
      {"/live/track/set/output_routing_type", {i(1), s("Ext. Out")}, "/live/track/get/output_routing_type", {i(1)},
       {i(1), s("Ext. Out")}},
      {"/live/track/set/output_routing_channel", {i(1), s("3/4")}, "/live/track/get/output_routing_channel", {i(1)},
       {i(1), s("3/4")}},
      // A routing Live does not offer is refused.
      {"/live/track/set/output_routing_channel", {i(1), s("9/10")}, "/live/track/get/output_routing_channel", {i(1)},
       {i(1), s("3/4")}},
      {"/live/song/set/master_volume", {f(0.4)}, "/live/song/get/master_volume", {}, {f(0.4)}},
      {"/live/song/set/master_cue_volume", {f(0.3)}, "/live/song/get/master_cue_volume", {}, {f(0.3)}},
      {"/live/song/set/master_output_routing_channel", {s("3/4")}, "/live/song/get/master_output_routing_channel", {},
       {s("3/4")}},
      {"/live/song/set/master_output_routing_type", {s("Ext. Out")}, "/live/song/get/master_output_routing_type", {},
       {s("Ext. Out")}},
  };
  for (const auto& c : cases) {
    // Nothing is awaited here; the query sent right behind it must already see the change.
    session.osc->send(c.set_address, c.set_arguments);
    const auto reply = session.osc->query(c.get_address, c.get_arguments);
    ASSERT_TRUE(reply) << c.get_address << " got no reply after " << c.set_address;
    expect_same_arguments(c.expected, reply->message.arguments, c.set_address);
  }
  // Mute, solo and volume changes are in the trace with the track they touched.
  for (const char* event : {"track_mute", "track_solo", "track_volume"}) {
    const auto traced = session.trace->wait_for(event, 1.0);
    ASSERT_TRUE(traced) << event;
    // The cases change mute, solo and volume on track 1 alone, so the first event of each kind
    // must name it.
    EXPECT_EQ((*traced)["track"], 1);
  }
}

// Each command is followed by a query, so the start has been applied before the stop is sent and
// exactly one of each is expected in the trace.
TEST(LivesimOsc, TransportCommandsPlayAndStop) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"});
  session.osc->send("/live/song/continue_playing");
  auto playing = session.osc->query("/live/song/get/is_playing");
  ASSERT_TRUE(playing);
  EXPECT_TRUE(gigrail::live::osc_is_true(playing->message.arguments.at(0)));
  session.osc->send("/live/song/stop_playing");
  playing = session.osc->query("/live/song/get/is_playing");
  ASSERT_TRUE(playing);
  EXPECT_FALSE(gigrail::live::osc_is_true(playing->message.arguments.at(0)));
  // The trace is written by a thread of its own: wait for the lines, then count them.
  ASSERT_TRUE(session.trace->wait_for("transport_stop", 1.0));
  EXPECT_EQ(session.trace->events("transport_start").size(), 1u);
  EXPECT_EQ(session.trace->events("transport_stop").size(), 1u);
}

TEST(LivesimOsc, UnknownAddressesAndBadArgumentsAreIgnoredAndLogged) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"});
  const std::vector<std::pair<std::string, OscArguments>> ignored = {
      {"/live/song/get/no_such_thing", {}},
      {"/live/track/get/volume", {i(7)}},        // no track 7
      {"/live/track/get/volume", {}},            // no index at all
      {"/live/song/cue_point/jump", {s("Z")}},  // no such cue point
  };
  for (const auto& [address, arguments] : ignored) {
    // The send instant matters because two of the cases use the same address. The wait of 0.3 s
    // covers fifteen ticks of 20 ms, so a reply that was merely held for its tick would still be
    // caught.
    const std::int64_t sent_us = session.osc->send(address, arguments);
    EXPECT_FALSE(session.osc->wait_for(address, sent_us, 0.3)) << address << " was answered";
  }
  EXPECT_TRUE(session.osc->query("/live/song/get/tempo")) << "the simulator stopped answering";
  // Of the four requests only the first has an address the simulator does not know; the others
  // fail on their arguments or their target, so the outcome alone identifies it.
  const auto unknown = session.trace->wait_for(
      "osc_applied", 1.0, [](const json& e) { return e["outcome"] == "unknown_address"; });
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["address"], "/live/song/get/no_such_thing");
  EXPECT_NE(session.log_text().find("ignored /live/song/get/no_such_thing"), std::string::npos) << session.log_text();
  EXPECT_NE(session.log_text().find("ignored /live/track/get/volume (bad_arguments)"), std::string::npos);
}

// Measures how well times agree in phase. Each time becomes an angle on a circle one period round,
// and the result is the length of the mean vector: 1 when the phases coincide, near 0 when they
// are spread evenly. With a period of 100000, times 10000 and 110000 both lie at 36 degrees and
// give 1, while 10000 and 60000 lie opposite and give 0. Phases just either side of the wrap, such
// as 99000 and 1000, count as close, which a plain average would miss. The list must not be empty,
// or the division yields NaN.
double circular_resultant(const std::vector<std::int64_t>& times_us, double period_us) {
  double c = 0.0, s = 0.0;
  for (auto t : times_us) {
    const double angle = std::fmod(static_cast<double>(t), period_us) / period_us * 2.0 * std::numbers::pi;
    c += std::cos(angle);
    s += std::sin(angle);
  }
  return std::hypot(c, s) / static_cast<double>(times_us.size());
}

TEST(LivesimOsc, RepliesLeaveOnTickBoundariesSoLatencySpansThePeriod) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "100"});
  // A fixed seed gives the same run of pauses each time, though the machine's own scheduling still
  // varies.
  std::mt19937 random(3);
  std::vector<double> latencies_ms;
  std::vector<std::int64_t> arrivals_us;
  for (int k = 0; k < 40; ++k) {
    // Each reply arrives near a tick, so a pause of 0 to 100 ms puts the next query at a random
    // point of the period: after 80 ms it has about 20 ms left to wait, after 10 ms about 90.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100000)(random)));
    const std::int64_t sent_us = session.osc->send("/live/song/get/tempo");
    const auto reply = session.osc->wait_for("/live/song/get/tempo", sent_us, 1.0);
    ASSERT_TRUE(reply);
    latencies_ms.push_back(static_cast<double>(reply->t_us - sent_us) / 1000.0);
    arrivals_us.push_back(reply->t_us);
  }
  const auto [min, max] = std::minmax_element(latencies_ms.begin(), latencies_ms.end());
  // With latencies spread evenly over 100 ms, the chance that none of 40 falls below 30 ms is 0.7
  // to the 40th power, less than one in a million; the same holds for the 70 ms check.
  EXPECT_LT(*min, 30.0) << "no reply came soon after its query: the tick is not periodic";
  EXPECT_GT(*max, 70.0) << "no reply waited most of a period: replies are not held for the tick";
  // One full period plus 60 ms for a loaded machine.
  EXPECT_LT(*max, 160.0);
  // Replies of different queries land at the same phase of the 100 ms cycle.
  EXPECT_GT(circular_resultant(arrivals_us, 100000.0), 0.8);
}

TEST(LivesimOsc, BeatsArePushedOncePerWholeBeatWithTheirNumberInTheBar) {
  json set = livesim_test::basic_set();
  set["tempo"] = 240;  // four beats a second
  SimSession session(set, {"--tick-ms", "20"});
  session.osc->send("/live/song/start_listen/beat");
  ASSERT_TRUE(session.osc->query("/live/song/get/tempo"));  // the listen request has been applied
  session.control.command({{"cmd", "play"}});
  // At four beats a second 1.4 s covers 5.6 beats, so beats 1 to 5 are crossed; a late stop may
  // let beat 6 through, hence five or six below. The starting beat 0 is not among them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1400));
  session.control.command({{"cmd", "stop"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto beats = session.osc->received_on("/live/song/get/beat");
  ASSERT_GE(beats.size(), 5u);
  ASSERT_LE(beats.size(), 6u);
  const std::vector<int> numbers = {2, 3, 4, 1, 2, 3};  // beats 1, 2, 3, 4 (a downbeat), 5, 6
  // Beat positions count up from 1, so the last one equals the number received. Waiting for that
  // line makes sure the trace has caught up before the two counts are compared.
  ASSERT_TRUE(session.trace->wait_for("beat_pushed", 1.0, [&](const json& e) {
    return e["beat_position"] == static_cast<double>(beats.size());
  }));
  const auto pushed = session.trace->events("beat_pushed");
  ASSERT_EQ(pushed.size(), beats.size());
  for (std::size_t k = 0; k < beats.size(); ++k) {
    EXPECT_EQ(gigrail::live::osc_as_integer(beats[k].message.arguments.at(0)), numbers[k]);
    EXPECT_EQ(pushed[k]["beat_position"], static_cast<double>(k + 1));
    // 60 ms is three ticks of this session.
    EXPECT_LT(beats[k].t_us - pushed[k]["crossed_us"].get<std::int64_t>(), 60000) << "beat " << k + 1 << " late";
  }
  session.osc->send("/live/song/stop_listen/beat");
  ASSERT_TRUE(session.osc->query("/live/song/get/tempo"));
  session.control.command({{"cmd", "play", }, {"continue", true}});
  // 600 ms at this tempo spans 2.4 beats, so at least two beats are crossed and would show if the
  // listener were still active.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(session.osc->received_on("/live/song/get/beat").size(), beats.size()) << "beats after stop_listen";
}

TEST(LivesimOsc, TickJitterAndBeatDelayAreConfigurable) {
  json set = livesim_test::basic_set();
  set["tempo"] = 240;
  SimSession session(set, {"--tick-ms", "50", "--tick-jitter-ms", "30", "--beat-delay-ms", "40", "--beat-jitter-ms", "10"});
  session.osc->send("/live/song/start_listen/beat");
  ASSERT_TRUE(session.osc->query("/live/song/get/tempo"));  // the listen request has been applied
  session.control.command({{"cmd", "play"}});
  // Fifty queries 23 ms apart keep requests arriving for about 1.15 s, some 23 ticks of 50 ms,
  // enough to see differing delays. The same stretch lets about 4.6 beats pass for the checks
  // further down.
  for (int k = 0; k < 50; ++k) {
    session.osc->send("/live/song/get/tempo");
    std::this_thread::sleep_for(std::chrono::milliseconds(23));
  }
  std::int64_t latest_us = 0;
  for (const auto& applied : session.trace->events("osc_applied")) {
    // tick_us is when the tick was due and t_us when the request was applied, so the difference is
    // the tick's lateness. Jitter may only delay a tick, never bring it forward.
    const auto late_us = applied["t_us"].get<std::int64_t>() - applied["tick_us"].get<std::int64_t>();
    EXPECT_GE(late_us, 0);
    EXPECT_LT(late_us, 30000 + 100000);  // jitter plus what a loaded machine adds
    latest_us = std::max(latest_us, late_us);
  }
  // The upper bound above would also hold with no jitter at all; this one shows that the option
  // has an effect.
  EXPECT_GT(latest_us, 10000) << "ticks are never late: no jitter";
  // Beats are pushed 40 to 50 ms after they are crossed, so the last ones need a moment to reach
  // the trace.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto beats = session.trace->events("beat_pushed");
  ASSERT_GE(beats.size(), 3u);
  for (const auto& beat : beats) {
    const auto delay_us = beat["t_us"].get<std::int64_t>() - beat["crossed_us"].get<std::int64_t>();
    // The fixed 40 ms is a floor and the 10 ms of jitter comes on top; the further 100 ms below
    // allows for a loaded machine.
    EXPECT_GE(delay_us, 40000);
    EXPECT_LT(delay_us, 40000 + 10000 + 100000);
  }
}

TEST(LivesimOsc, TheDemoShowReadsAsAShow) {
  // LIVESIM_DEMO_SET is a path supplied by the build. Should the file not open, the parser meets
  // empty input and throws, which fails the test here.
  const json demo = json::parse(std::ifstream(LIVESIM_DEMO_SET));
  SimSession session(demo, {"--tick-ms", "20"});
  const json state = session.control.state();
  std::vector<std::string> songs;
  // Stays negative when the show has no END_LIVE cue, so the check below fails instead of passing
  // on a default.
  double end_live = -1.0;
  for (const auto& cue : state["cue_points"]) {
    if (cue["name"] == "END_LIVE")
      end_live = cue["position"];
    else
      songs.push_back(cue["name"]);
  }
  EXPECT_EQ(songs.size(), 6u);
  EXPECT_GT(end_live, 0.0);
  // A set, so that segments returning to an earlier tempo count once: the show must have exactly
  // two distinct tempos, however many changes.
  std::set<double> tempos;
  for (const auto& segment : state["tempo_map"]) tempos.insert(segment["bpm"].get<double>());
  EXPECT_EQ(tempos.size(), 2u);
  // Both start as null and stay so when no track has the name, which is what the assertions test
  // before the clips are read.
  json section, countin;
  for (const auto& track : state["tracks"]) {
    if (track["name"] == "SECTION") section = track;
    if (track["name"] == "COUNTIN") countin = track;
  }
  ASSERT_FALSE(section.is_null());
  ASSERT_FALSE(countin.is_null());
  EXPECT_GE(section["clips"].size(), 12u);
  int exits = 0;
  // Adds 1 for each clip whose name ends in "+EXIT" and 0 for the others.
  for (const auto& clip : countin["clips"]) exits += clip["name"].get<std::string>().ends_with("+EXIT");
  EXPECT_EQ(exits, 1);
  // One song in 3/4: jump there and read the signature Live reports.
  session.osc->send("/live/song/cue_point/jump", {s("Waltz for June")});
  const auto numerator = session.osc->query("/live/song/get/signature_numerator");
  ASSERT_TRUE(numerator);
  EXPECT_EQ(gigrail::live::osc_as_integer(numerator->message.arguments.at(0)), 3);
}

TEST(LivesimOsc, OutputMeterFollowsPlaybackMuteAndSolo) {
  SimSession session(livesim_test::basic_set(), {"--tick-ms", "20"});
  // Reads one track's meter and checks that the reply names the track asked for. A value that is
  // not a number becomes -1, which fails both the equal-to-zero and the above-zero checks.
  const auto level = [&](int track) {
    const auto reply = session.osc->query("/live/track/get/output_meter_level", {i(track)});
    EXPECT_TRUE(reply);
    EXPECT_EQ(gigrail::live::osc_as_integer(reply->message.arguments.at(0)), track);
    return gigrail::live::osc_as_number(reply->message.arguments.at(1)).value_or(-1.0);
  };
  EXPECT_EQ(level(1), 0.0) << "stopped";
  session.control.command({{"cmd", "play"}});
  // Playback starts over the first clips, and track 1 is soloed in the basic set while track 0 is
  // muted, so only track 1 may show a level.
  EXPECT_GT(level(1), 0.0) << "playing over a clip";
  EXPECT_EQ(level(0), 0.0) << "muted";
  session.osc->send("/live/track/set/mute", {i(1), i(1)});
  // Track 1 is still soloed here, so this also shows that mute wins over solo.
  EXPECT_EQ(level(1), 0.0) << "muted while playing";
}

}  // namespace
