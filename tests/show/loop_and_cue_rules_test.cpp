/*
 * Checks rules about loops, count-in cues and spoken announcements that get their loop, cue and
 * positions as arguments, so the tests need no engine or network. Two helpers build the loops, and
 * tables of labelled cases pair them with the expected verdicts. One parameterised body per table
 * calls the rule and compares the result. The first table pins down what counts as a last pass;
 * the count-in and announcement tables then show how those passes decide what is heard.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "show/announcement_rules.hpp"
#include "show/countin_rules.hpp"
#include "show/loop_rules.hpp"

namespace gigrail::show {
namespace {

// The aggregate is filled by position, so the values must follow the field order of ActiveLoop.
// The start is passed twice, and a caller that moves it moves both fields together.
ActiveLoop fixed_loop(std::optional<int> remaining, double start = 28, double end = 36) {
  return {"Song", std::string("Verse"), start, end, LoopMode::fixed, remaining, false, start};
}
// An endless loop has no remaining count, so the released flag is what tells its last pass from
// the earlier ones.
ActiveLoop infinite_loop(bool released, double start = 28, double end = 36) {
  return {"Song", std::string("Verse"), start, end, LoopMode::infinite, std::nullopt, released, start};
}

struct PassCase {
  std::string label;
  ActiveLoop loop;
  bool final_pass;
  bool final_intentional_pass;
};

// GoogleTest finds this overload through the argument's namespace and prints the label when a case
// fails, instead of dumping the bytes of the struct.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.label; }

class LoopPasses : public ::testing::TestWithParam<PassCase> {};

// The two verdicts are separate: a fixed loop with 1 remaining is on its final intentional pass
// but not yet on its final pass, and at 0 the answers swap. A released infinite loop satisfies
// both.
TEST_P(LoopPasses, MechanicalAndOperatorLastPass) {
  EXPECT_EQ(is_loop_on_final_pass(GetParam().loop), GetParam().final_pass);
  EXPECT_EQ(is_loop_on_final_intentional_pass(GetParam().loop), GetParam().final_intentional_pass);
}

// A fixed loop with an unknown count is never taken for a last pass. The lambda turns labels into
// test names, so a label must be unique within its table and hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LoopPasses,
                         ::testing::Values(PassCase{"fixed_2", fixed_loop(2), false, false},
                                           PassCase{"fixed_1", fixed_loop(1), false, true},
                                           PassCase{"fixed_0", fixed_loop(0), true, false},
                                           PassCase{"fixed_below_0", fixed_loop(-1), true, false},
                                           PassCase{"fixed_unknown", fixed_loop(std::nullopt), false, false},
                                           PassCase{"infinite", infinite_loop(false), false, false},
                                           PassCase{"infinite_released", infinite_loop(true), true, true}),
                         [](const auto& info) { return info.param.label; });

struct OnSectionCase {
  std::string label;
  std::optional<ActiveLoop> loop;
  std::string song;
  std::string section;
  double start;
  bool expected;
};

void PrintTo(const OnSectionCase& c, std::ostream* os) { *os << c.label; }

class LoopOnSection : public ::testing::TestWithParam<OnSectionCase> {};

// A match needs the song, the section name and the start together. The start has a tolerance of
// 0.1 beat: against a loop at 28, 28.09 is 0.09 away and matches, while 27.89 is 0.11 away and
// does not.
TEST_P(LoopOnSection, MatchesSongNameAndStart) {
  const OnSectionCase& c = GetParam();
  EXPECT_EQ(is_loop_active_on_section(c.loop, c.song, c.section, c.start), c.expected);
}

// A loop without a section name covers the song as a whole. It must not match a section, even one
// that begins at the same beat 0.
ActiveLoop whole_song_loop() { return {"Song", std::nullopt, 0, 64, LoopMode::infinite, std::nullopt, false, 0}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopOnSection,
    ::testing::Values(OnSectionCase{"same", fixed_loop(1), "Song", "Verse", 28, true},
                      OnSectionCase{"start_within_0_1", fixed_loop(1), "Song", "Verse", 28.09, true},
                      OnSectionCase{"start_beyond_0_1", fixed_loop(1), "Song", "Verse", 27.89, false},
                      OnSectionCase{"homonym_elsewhere", fixed_loop(1), "Song", "Verse", 92, false},
                      OnSectionCase{"other_song", fixed_loop(1), "Other", "Verse", 28, false},
                      OnSectionCase{"other_section", fixed_loop(1), "Song", "Chorus", 28, false},
                      OnSectionCase{"whole_song_loop", whole_song_loop(), "Song", "Verse", 0, false},
                      OnSectionCase{"no_loop", std::nullopt, "Song", "Verse", 28, false}),
    [](const auto& info) { return info.param.label; });

struct CountinCase {
  std::string label;
  CountinCue cue;
  std::optional<ActiveLoop> loop;
  bool sounds;
};

void PrintTo(const CountinCase& c, std::ostream* os) { *os << c.label; }

class CountinGate : public ::testing::TestWithParam<CountinCase> {};

// A plain cue sounds whatever the loop does. An exit cue whose start lies inside the loop is held
// back until the final pass, so fixed_1 is still silent and fixed_0 sounds.
TEST_P(CountinGate, ExitCuesWaitForTheLastPass) {
  EXPECT_EQ(should_countin_cue_sound(GetParam().cue, GetParam().loop), GetParam().sounds);
}

// The exit flag is set by hand here, so the gate is tested apart from the way a clip name is read.
const CountinCue EXIT_AT_30{"Go+EXIT", 30, 34, true};
const CountinCue PLAIN_AT_30{"Count", 30, 34, false};

// The loop covers its start but not its end. A cue at 30 is held by a loop over 30 to 36 and is
// free under one over 22 to 30, even with a pass remaining.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountinGate,
    ::testing::Values(CountinCase{"plain_under_loop", PLAIN_AT_30, fixed_loop(2), true},
                      CountinCase{"exit_without_loop", EXIT_AT_30, std::nullopt, true},
                      CountinCase{"exit_fixed_1", EXIT_AT_30, fixed_loop(1), false},
                      CountinCase{"exit_fixed_0", EXIT_AT_30, fixed_loop(0), true},
                      CountinCase{"exit_infinite", EXIT_AT_30, infinite_loop(false), false},
                      CountinCase{"exit_infinite_released", EXIT_AT_30, infinite_loop(true), true},
                      CountinCase{"exit_start_on_loop_start_is_covered", EXIT_AT_30, fixed_loop(1, 30, 36), false},
                      CountinCase{"exit_start_on_loop_end_is_not_covered", EXIT_AT_30, fixed_loop(1, 22, 30), true},
                      CountinCase{"exit_after_loop", EXIT_AT_30, fixed_loop(1, 0, 8), true}),
    [](const auto& info) { return info.param.label; });

// List order settles overlaps: at 63 both "one" (60 to 64) and "overlap" (62 to 66) contain the
// position and the earlier entry wins. At 64 the first window has ended, so "overlap" takes over.
TEST(CountinCueAt, FirstWindowContainingThePositionEndExcluded) {
  CountinCueList cues = {std::make_shared<const CountinCue>(CountinCue{"one", 60, 64, false}),
                         std::make_shared<const CountinCue>(CountinCue{"overlap", 62, 66, false}),
                         std::make_shared<const CountinCue>(CountinCue{"two", 100, 104, true})};
  struct Probe {
    double t;
    const char* expected;
  };
  for (Probe probe : {Probe{59.99, nullptr}, Probe{60, "one"}, Probe{63, "one"}, Probe{64, "overlap"},
                      Probe{66, nullptr}, Probe{103.9, "two"}, Probe{104, nullptr}}) {
    SCOPED_TRACE(probe.t);
    CountinCuePtr cue = countin_cue_at(cues, probe.t);
    // A null name means that no cue may be found. The assertion in the other case stops the test
    // before a null cue is dereferenced.
    if (probe.expected) {
      ASSERT_TRUE(cue);
      EXPECT_EQ(cue->name, probe.expected);
    } else {
      EXPECT_FALSE(cue);
    }
  }
  EXPECT_FALSE(countin_cue_at({}, 60));
}

// The last two fields are the expected result. No case expects both: a loop on the section gives a
// loop state, otherwise a destination name may be given.
struct AnnouncementCase {
  std::string label;
  std::optional<ActiveLoop> loop;
  double section_start;
  std::optional<std::string> cue_target;
  std::optional<std::string> next_section;
  std::optional<std::string> loop_state;
  std::optional<std::string> announced_name;
};

void PrintTo(const AnnouncementCase& c, std::ostream* os) { *os << c.label; }

class Announcement : public ::testing::TestWithParam<AnnouncementCase> {};

TEST_P(Announcement, LoopPhraseOrDestination) {
  const AnnouncementCase& c = GetParam();
  TtsAnnouncement result =
      resolve_tts_announcement(c.loop, "Song", "Verse", c.section_start, c.cue_target, c.next_section);
  std::optional<std::string> loop_state;
  // The state is compared by its name, and the optional stays empty when there is no loop to
  // announce.
  if (result.loop_state) loop_state = std::string(loop_announcement_state_name(*result.loop_state));
  EXPECT_EQ(loop_state, c.loop_state);
  EXPECT_EQ(result.announced_name, c.announced_name);
}

// The final phrases go with the final intentional pass, so fixed_1 is final while fixed_0 still
// says looping. Without a loop here, the cue target comes before the next section, and with
// neither nothing is announced.
INSTANTIATE_TEST_SUITE_P(
    Cases, Announcement,
    ::testing::Values(
        AnnouncementCase{"fixed_2_loops", fixed_loop(2), 28, "Bridge", "Chorus", "looping", std::nullopt},
        AnnouncementCase{"fixed_1_final", fixed_loop(1), 28, "Bridge", "Chorus", "final_loop_fixed", std::nullopt},
        AnnouncementCase{"infinite_loops", infinite_loop(false), 28, std::nullopt, "Chorus", "looping", std::nullopt},
        AnnouncementCase{"infinite_released_final", infinite_loop(true), 28, std::nullopt, "Chorus",
                         "final_loop_infinite", std::nullopt},
        AnnouncementCase{"fixed_0_still_recorded_says_loop", fixed_loop(0), 28, std::nullopt, "Chorus", "looping",
                         std::nullopt},
        AnnouncementCase{"no_loop_cue_target_first", std::nullopt, 28, "Bridge", "Chorus", std::nullopt, "Bridge"},
        AnnouncementCase{"no_loop_next_section", std::nullopt, 28, std::nullopt, "Chorus", std::nullopt, "Chorus"},
        AnnouncementCase{"last_section_nothing", std::nullopt, 28, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt},
        AnnouncementCase{"loop_on_homonym_elsewhere_is_no_loop_here", fixed_loop(1), 92, std::nullopt, "Chorus",
                         std::nullopt, "Chorus"}),
    [](const auto& info) { return info.param.label; });

// The trigger is the end minus the lead of 12 beats, but not earlier than the start: 64 - 12 gives
// 52, while 40 - 12 gives 28 and is raised to 32. A section without a known end has no trigger
// position.
TEST(AnnouncementPosition, ThreeBarsBeforeTheEndNeverBeforeTheStart) {
  EXPECT_EQ(tts_trigger_position_beats(32, 40, 12), 32.0);
  EXPECT_EQ(tts_trigger_position_beats(32, 64, 12), 52.0);
  EXPECT_EQ(tts_trigger_position_beats(32, 44, 12), 32.0);
  EXPECT_EQ(tts_trigger_position_beats(32, std::nullopt, 12), std::nullopt);
}

// The exact lower-case spellings are part of what receivers rely on, so renaming an enumerator
// must not change them.
TEST(LoopModeName, AsTheTabletsReceiveIt) {
  EXPECT_EQ(loop_mode_name(LoopMode::fixed), "fixed");
  EXPECT_EQ(loop_mode_name(LoopMode::infinite), "infinite");
}

}  // namespace
}  // namespace gigrail::show
