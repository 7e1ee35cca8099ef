// The mixer's value rules: colours, fader clamps, fallback names, whole numbers and routing addresses.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/mixer_values.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {
namespace {

// Tables of inputs and expected results fix how raw mixer values become text, fader levels, whole
// numbers and OSC addresses. Colours and fallback names always give a text. The other conversions
// return an optional, empty when the input has no usable meaning, so a caller can tell a refusal
// from a real zero.
TEST(MixerValues, ColoursKeepOnlyTheLow24Bits) {
  // The upper bits are dropped, so 0x1ABCDEF gives #abcdef. Negative colours go by their two's
  // complement bits: -65536 ends in FF0000 and gives #ff0000.
  const struct {
    std::int64_t colour;
    const char* text;
  } cases[] = {
      {0xFF0000, "#ff0000"}, {0x00FF00, "#00ff00"}, {0x0000FF, "#0000ff"}, {0, "#000000"},
      {8421504, "#808080"},  {0x1ABCDEF, "#abcdef"}, {-1, "#ffffff"},     {-16777216, "#000000"},
      {-65536, "#ff0000"},   {0x7FFFFFFFLL, "#ffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(track_colour_text(c.colour), c.text) << c.colour;
}

TEST(MixerValues, VolumesClampToTheFaderRangeAndNaNIsRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double volume;
    double clamped;
  } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.0, 0.0}, {1.0, 1.0}, {0.85, 0.85}, {inf, 1.0}, {-inf, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(clamped_volume(c.volume), c.clamped) << c.volume;
  // NaN compares false with both limits, so a plain clamp would let it through; it needs a refusal
  // of its own.
  EXPECT_FALSE(clamped_volume(std::nan("")));
}

TEST(MixerValues, LevelsFromOscValues) {
  // 0.5 is exact in binary, so the float widens to a double without error and can be compared for
  // equality.
  EXPECT_EQ(clamped_level(live::OscValue(float(0.5f))), 0.5);
  EXPECT_EQ(clamped_level(live::OscValue(float(1.4f))), 1.0);
  EXPECT_EQ(clamped_level(live::OscValue(std::int32_t(-3))), 0.0);
  // Text is not parsed, even when it spells a valid level.
  EXPECT_FALSE(clamped_level(live::OscValue(std::string("0.5"))));
  EXPECT_FALSE(clamped_level(live::OscValue(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(clamped_level(live::OscValue()));
}

TEST(MixerValues, WholeNumbersOnly) {
  EXPECT_EQ(whole_number(live::OscValue(std::int32_t(12))), 12);
  // A float with no fraction counts as whole, but 2.5 is refused rather than rounded, and a
  // boolean is not taken for 1.
  EXPECT_EQ(whole_number(live::OscValue(3.0)), 3);
  EXPECT_FALSE(whole_number(live::OscValue(2.5)));
  EXPECT_FALSE(whole_number(live::OscValue(std::string("4"))));
  EXPECT_FALSE(whole_number(live::OscValue(true)));
  EXPECT_FALSE(whole_number(live::OscValue()));
}

// Track indexes start at 0, the names shown to people at 1.
TEST(MixerValues, FallbackNamesCountFromOne) {
  EXPECT_EQ(fallback_track_name(0), "Piste 1");
  EXPECT_EQ(fallback_track_name(11), "Piste 12");
}

// An unknown direction or field yields no address at all, so a mistaken request cannot be written
// to some other routing.
TEST(MixerValues, RoutingWriteAddresses) {
  const struct {
    const char* direction;
    const char* field;
    std::optional<std::string_view> address;
  } tracks[] = {
      {"input", "type", live::TRACK_INPUT_ROUTING_TYPE_SET_ADDRESS},
      {"input", "channel", live::TRACK_INPUT_ROUTING_CHANNEL_SET_ADDRESS},
      {"output", "type", live::TRACK_OUTPUT_ROUTING_TYPE_SET_ADDRESS},
      {"output", "channel", live::TRACK_OUTPUT_ROUTING_CHANNEL_SET_ADDRESS},
      {"input", "volume", std::nullopt},
      {"input", "", std::nullopt},
      {"sidechain", "type", std::nullopt},
  };
  for (const auto& c : tracks)
    EXPECT_EQ(track_routing_set_address(c.direction, c.field), c.address) << c.direction << " " << c.field;
  // The master takes no direction: the addresses are those of its output, and "input" is refused
  // as an unknown field.
  EXPECT_EQ(master_routing_set_address("type"), live::MASTER_OUTPUT_ROUTING_TYPE_SET_ADDRESS);
  EXPECT_EQ(master_routing_set_address("channel"), live::MASTER_OUTPUT_ROUTING_CHANNEL_SET_ADDRESS);
  EXPECT_FALSE(master_routing_set_address("input"));
}

}  // namespace
}  // namespace gigrail::engine
