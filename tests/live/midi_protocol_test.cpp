// The pure parts of the MIDI transport link: slot notes, the base-127 position encoding, port-name resolution
// and its wait loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "live/midi_port_names.hpp"
#include "live/midi_position_encoding.hpp"
#include "live/midi_protocol.hpp"

namespace gigrail::live {
namespace {

// The channel is index / 120 + 1 and the note is index % 120. Slot 359 is 2 * 120 + 119, so
// channel 3, note 119. Six channels of 120 notes give the range 0 to 719, and an index just
// outside either end yields nullopt, not a wrapped address.
TEST(MidiJumpSlots, MapToChannelAndNote) {
  struct Case {
    int index;
    std::optional<NoteAddress> expected;
  };
  const Case cases[] = {{0, NoteAddress{1, 0}},   {119, NoteAddress{1, 119}}, {120, NoteAddress{2, 0}},
                        {359, NoteAddress{3, 119}}, {719, NoteAddress{6, 119}}, {720, std::nullopt},
                        {-1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(jump_slot_note(c.index), c.expected) << "slot " << c.index;
}

// The channel goes into the low four bits of the status byte as it stands: 0x90 | 7 is 0x97. The
// release has its own status, 0x80 | 7, where MIDI would also accept a note-on with velocity 0.
TEST(MidiNoteMessages, NoteOnAndARealNoteOff) {
  EXPECT_EQ(note_on({7, 4}, 127), (MidiMessage{0x97, 4, 127}));
  EXPECT_EQ(note_off({7, 4}), (MidiMessage{0x87, 4, 0}));
}

// A position counts hundredths of a beat, split into base-127 digits with the lowest first. Each
// digit travels as digit + 1, which keeps velocities in 1 to 127: a note-on with velocity 0 would
// read as a release. For example 1234 = 9 * 127 + 91, sent as 92, 10, 1, 1.
TEST(MidiPositionEncoding, UnitsDigitsAndVelocities) {
  struct Case {
    double beats;
    std::int64_t units;
    std::array<std::uint8_t, 4> velocities;
  };
  const Case cases[] = {
      {0.0, 0, {1, 1, 1, 1}},
      {12.34, 1234, {92, 10, 1, 1}},          // digits 91, 9, 0, 0
      {1.26, 126, {127, 1, 1, 1}},            // the largest single digit
      {1.27, 127, {1, 2, 1, 1}},              // carries into the second digit
      {161.29, 16129, {1, 1, 2, 1}},          // 127^2
      {20483.83, 2048383, {1, 1, 1, 2}},      // 127^3
      {2601446.40, MAX_POSITION_UNITS, {127, 127, 127, 127}},
      // Exact halves of a hundredth go to the even neighbour.
      {0.005, 0, {1, 1, 1, 1}},
      {0.015, 2, {3, 1, 1, 1}},
      {0.025, 2, {3, 1, 1, 1}},
      {0.125, 12, {13, 1, 1, 1}},
      {0.375, 38, {39, 1, 1, 1}},
      {2601446.404, MAX_POSITION_UNITS, {127, 127, 127, 127}},  // rounds down into range
  };
  for (const auto& c : cases) {
    std::string error;
    const auto encoded = encode_position(c.beats, error);
    // The assertion must precede the dereferences below, since a refused position leaves the
    // optional empty.
    ASSERT_TRUE(encoded) << c.beats << ": " << error;
    EXPECT_EQ(encoded->units, c.units) << c.beats;
    EXPECT_EQ(encoded->velocities, c.velocities) << c.beats;
    // Decoding runs from the highest digit down, multiplying by 127 and taking the offset of 1 off
    // again: 0, 0, 9, then 9 * 127 + 91 = 1234. It checks the expected velocities against the
    // units independently of the encoder.
    std::int64_t decoded = 0;
    for (int i = POSITION_DIGIT_COUNT - 1; i >= 0; --i) decoded = decoded * 127 + (encoded->velocities[i] - 1);
    EXPECT_EQ(decoded, c.units) << c.beats;
  }
}

// Whole error texts are compared, so their wording and number format are part of the contract. The
// sign is judged on the beats before rounding.
TEST(MidiPositionEncoding, RefusesWhatCannotTravel) {
  struct Case {
    double beats;
    const char* error;
  };
  // 2601446.41 beats is 260144641 units, exactly 127^4, the first value that would need a fifth
  // digit. NaN compares false with everything, so a plain "too large" comparison would let it
  // through; it must still end in the capacity refusal.
  const Case cases[] = {
      {-0.01, "position en beats négative (-0.01) -- jamais valide."},
      {-0.004, "position en beats négative (-0.004) -- jamais valide."},  // negative even if it rounds to 0
      {2601446.41, "position en beats (2601446.41) dépasse la capacité encodable (2601446.4 beats max)."},
      {1e300, "position en beats (1e+300) dépasse la capacité encodable (2601446.4 beats max)."},
      {std::numeric_limits<double>::infinity(),
       "position en beats (inf) dépasse la capacité encodable (2601446.4 beats max)."},
      {std::numeric_limits<double>::quiet_NaN(),
       "position en beats (nan) dépasse la capacité encodable (2601446.4 beats max)."},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(encode_position(c.beats, error)) << c.beats;
    EXPECT_EQ(error, c.error);
  }
}

TEST(MidiPortNames, WindowsIndexSuffixes) {
  // The longer name is listed first on purpose: a resolver matching by prefix would return the
  // reply port for "Gigrail". The result is the full listed name, index included.
  const std::vector<std::string> listing = {"Gigrail Reply 2", "Gigrail 1"};
  EXPECT_EQ(resolve_windows_port_name(listing, "Gigrail"), "Gigrail 1");
  EXPECT_EQ(resolve_windows_port_name(listing, "Gigrail Reply"), "Gigrail Reply 2");
  struct Case {
    std::vector<std::string> listing;
    const char* base;
    std::optional<std::string> expected;
  };
  // One trailing group of a space and digits is dropped from the listed name, and the rest must
  // equal the base. "Gigrail 1 2" therefore becomes "Gigrail 1", which does not match "Gigrail".
  const Case cases[] = {
      {{"Gigrail Reply 2"}, "Gigrail", std::nullopt},             // a prefix is no match
      {{"Gigrail2 3"}, "Gigrail", std::nullopt},                  // the index is set off by a space
      {{"Gigrail 12"}, "Gigrail", "Gigrail 12"},                  // indices of several digits
      {{"Gigrail 1 2"}, "Gigrail 1", "Gigrail 1 2"},              // only one group is removed
      {{"Gigrail 1 2"}, "Gigrail", std::nullopt},
      {{"Gigrail"}, "Gigrail", "Gigrail"},                        // a bare name stays as listed
      {{"gigrail 1"}, "Gigrail", std::nullopt},                   // exact, case included
      {{"Gigrail 3", "Gigrail 4"}, "Gigrail", "Gigrail 3"},       // the first match wins
      {{}, "Gigrail", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_windows_port_name(c.listing, c.base), c.expected) << c.base << " in " << c.listing.size();
}

// JACK lists "client:port" and the part after the colon is compared. ALSA also appends its
// numbers, so "Virtual:Gigrail Reply 130:0" reduces to "Gigrail Reply". On macOS the whole name
// counts, and a trailing " 1" is not removed.
TEST(MidiPortNames, OtherLayersByTheirPortPart) {
  struct Case {
    RtMidi::Api api;
    std::string listed;
    const char* base;
    bool matches;
  };
  const Case cases[] = {
      {RtMidi::UNIX_JACK, "loopback:Gigrail", "Gigrail", true},
      {RtMidi::UNIX_JACK, "Gigrail:Gigrail Reply", "Gigrail", false},
      {RtMidi::UNIX_JACK, "Gigrail-01:Gigrail Reply", "Gigrail Reply", true},
      {RtMidi::LINUX_ALSA, "Virtual:Gigrail Reply 130:0", "Gigrail Reply", true},
      {RtMidi::LINUX_ALSA, "Virtual:Gigrail Reply 130:0", "Gigrail", false},
      {RtMidi::MACOSX_CORE, "Gigrail", "Gigrail", true},
      {RtMidi::MACOSX_CORE, "Gigrail 1", "Gigrail", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_listed_port_name({c.listed}, c.base, c.api).has_value(), c.matches) << c.listed;
}

TEST(MidiPortWait, FindsAPortThatAppearsLater) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::atomic<int> listings = 0;
  // The port appears by the clock, not after a number of calls, so the time bounds below do not
  // depend on how often the loop lists.
  const auto appears_after_1s = [&] {
    ++listings;
    if (Clock::now() - start < std::chrono::seconds(1)) return std::vector<std::string>{"Other 0"};
    return std::vector<std::string>{"Other 0", "Gigrail 1"};
  };
  EXPECT_EQ(wait_for_listed_port(appears_after_1s, "Gigrail", RtMidi::WINDOWS_MM), "Gigrail 1");
  const double waited_s = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited_s, 1.0);
  // The upper bound leaves room for a slow machine yet stays below the three-second limit, so
  // success here cannot be a last look at the deadline.
  EXPECT_LT(waited_s, 2.5);
  EXPECT_GE(listings.load(), 4);  // every 0.2 s, not once at the end
}

TEST(MidiPortWait, GivesUpAfterThreeSecondsHavingListedAtLeastOnce) {
  using Clock = std::chrono::steady_clock;
  int listings = 0;
  const auto nothing = [&] {
    ++listings;
    return std::vector<std::string>{};
  };
  const auto start = Clock::now();
  EXPECT_EQ(wait_for_listed_port(nothing, "Gigrail", RtMidi::WINDOWS_MM), std::nullopt);
  const double waited_s = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited_s, 3.0);
  EXPECT_LT(waited_s, 4.5);
  // Three seconds at 0.2 s a step allow about 15 listings; asking for 10 tolerates late wake-ups.
  EXPECT_GE(listings, 10);

  // With a limit of zero the ports are still listed exactly once, so a port that is already there
  // can be found without any waiting.
  listings = 0;
  EXPECT_EQ(wait_for_listed_port(nothing, "Gigrail", RtMidi::WINDOWS_MM, 0.0), std::nullopt);
  EXPECT_EQ(listings, 1);
}

}  // namespace
}  // namespace gigrail::live
