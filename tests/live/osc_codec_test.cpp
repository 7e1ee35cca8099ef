// OSC 1.0 encoding and decoding of every argument type AbletonOSC uses, and refusal of malformed datagrams.

#include <gtest/gtest.h>

#include <cstring>

#include "live/osc_codec.hpp"

namespace gigrail::live {
namespace {

// A value to encode and the OSC tag expected for it; the round-trip test compares the tag with
// byte 13 of the datagram.
struct CodecCase {
  const char* name;
  OscValue value;
  char type_tag;
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing case prints its name
// instead of the object's raw bytes.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class CodecRoundTripTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecRoundTripTest, EncodesWithItsTagAndDecodesToTheSameValue) {
  const auto& param = GetParam();
  // The second argument guards the length of the first: if the tested value were written or read
  // with the wrong size, "after" would be decoded from the wrong offset.
  const auto bytes = encode_osc_message("/live/test", {param.value, std::string("after")});
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(bytes.size() % 4, 0u);  // OSC pads every field to four bytes
  // Address "/live/test" (10 bytes + padding = 12), then the tag string ",<tag>s".
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(bytes[12], ',');
  EXPECT_EQ(static_cast<char>(bytes[13]), param.type_tag);
  EXPECT_EQ(bytes[14], 's');

  const auto decoded = decode_osc_message(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->address, "/live/test");
  ASSERT_EQ(decoded->arguments.size(), 2u);
  // Variant equality includes the index, but checking it separately shows whether a failure is a
  // wrong type or just a wrong value.
  EXPECT_EQ(decoded->arguments[0].index(), param.value.index());
  EXPECT_EQ(decoded->arguments[0], param.value);
  EXPECT_EQ(osc_as_text(decoded->arguments[1]), "after");
}

// The values are picked to expose lossy paths: 1 << 40 does not fit in 32 bits, and 0.1 as a
// double changes if it passes through a float. True, False and Nil live in the tag alone, so the
// bytes of "after" follow the tag string directly.
INSTANTIATE_TEST_SUITE_P(
    Types, CodecRoundTripTest,
    ::testing::Values(CodecCase{"Int32", std::int32_t{-7}, 'i'},
                      CodecCase{"Int32Max", std::int32_t{2147483647}, 'i'},
                      CodecCase{"Int64", std::int64_t{1} << 40, 'h'},
                      CodecCase{"Float", 0.25f, 'f'},
                      CodecCase{"Double", 0.1, 'd'},
                      CodecCase{"Text", std::string("Verse 1 +EXIT"), 's'},
                      CodecCase{"EmptyText", std::string(), 's'},
                      CodecCase{"UnicodeText", std::string("Refrain \xc3\xa9t\xc3\xa9"), 's'},
                      CodecCase{"True", true, 'T'},
                      CodecCase{"False", false, 'F'},
                      CodecCase{"Nil", std::monostate{}, 'N'}),
    [](const auto& info) { return std::string(info.param.name); });

// The address is 20 characters, already a multiple of four, so four zero bytes must follow to
// terminate it, giving 24.
TEST(CodecTest, MessageWithoutArguments) {
  const auto bytes = encode_osc_message("/live/song/get/tempo", {});
  const auto decoded = decode_osc_message(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->address, "/live/song/get/tempo");
  EXPECT_TRUE(decoded->arguments.empty());
}

// The size is passed explicitly because the literals contain zero bytes, where a C string would
// end. It must not exceed the literal's own length.
std::vector<std::uint8_t> bytes_of(const char* text, std::size_t size) {
  return {reinterpret_cast<const std::uint8_t*>(text), reinterpret_cast<const std::uint8_t*>(text) + size};
}

// The full message is 24 bytes of address, 4 of tags (",fi") and 8 of arguments. Cutting 4 leaves
// 32, still a multiple of four, so the length alone does not give the missing integer away.
std::vector<std::uint8_t> truncated_valid_message() {
  auto bytes = encode_osc_message("/live/song/get/tempo", {120.0f, std::int32_t{4}});
  bytes.resize(bytes.size() - 4);
  return bytes;
}

std::vector<std::uint8_t> blob_message() {
  // "/b" padded, ",b" padded, blob of size 4.
  return bytes_of("/b\0\0,b\0\0\0\0\0\x04" "abcd", 16);
}

struct MalformedCase {
  const char* name;
  std::vector<std::uint8_t> datagram;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedDatagramTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDatagramTest, IsRefused) { EXPECT_FALSE(decode_osc_message(GetParam().datagram)); }

// Each datagram breaks one expectation and is otherwise plausible. "UnpaddedLength" stops one byte
// short of its int32, at 11 instead of 12. "Bundle" and "Blob" are legal OSC 1.0, yet the decoder
// is expected to refuse them as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDatagramTest,
    ::testing::Values(MalformedCase{"Empty", {}},
                      MalformedCase{"Bundle", bytes_of("#bundle\0\0\0\0\0\0\0\0\x01", 16)},
                      MalformedCase{"NoLeadingSlash", bytes_of("live\0\0\0\0,\0\0\0", 12)},
                      MalformedCase{"UnterminatedAddress", bytes_of("/live/so", 8)},
                      MalformedCase{"MissingArgumentBytes", truncated_valid_message()},
                      MalformedCase{"UnpaddedLength", bytes_of("/a\0\0,i\0\0\0\0\0", 11)},
                      MalformedCase{"Blob", blob_message()},
                      MalformedCase{"Noise", bytes_of("/\xff\xfe\x01\x02\x03\x04\x05", 8)}),
    [](const auto& info) { return std::string(info.param.name); });

struct EqualityCase {
  const char* name;
  OscValue a;
  OscValue b;
  bool equal;
};
void PrintTo(const EqualityCase& c, std::ostream* os) { *os << c.name; }

class ValuesEqualTest : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(ValuesEqualTest, ComparesAsReplyMatchingNeeds) {
  // Both orders are checked, since the comparison has to be symmetric even when the two types
  // differ.
  EXPECT_EQ(osc_values_equal(GetParam().a, GetParam().b), GetParam().equal);
  EXPECT_EQ(osc_values_equal(GetParam().b, GetParam().a), GetParam().equal);
}

// Numbers compare by value across types, so int 3 equals float 3.0. Text is not converted to a
// number, and nil differs from zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValuesEqualTest,
    ::testing::Values(EqualityCase{"SameInt", std::int32_t{3}, std::int32_t{3}, true},
                      EqualityCase{"IntAndFloat", std::int32_t{3}, 3.0f, true},
                      EqualityCase{"IntAndInt64", std::int32_t{3}, std::int64_t{3}, true},
                      EqualityCase{"OtherTrack", std::int32_t{3}, std::int32_t{5}, false},
                      EqualityCase{"TextAndNumber", std::string("3"), std::int32_t{3}, false},
                      EqualityCase{"SameText", std::string("Bass"), std::string("Bass"), true},
                      EqualityCase{"NilAndNil", std::monostate{}, std::monostate{}, true},
                      EqualityCase{"NilAndZero", std::monostate{}, std::int32_t{0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gigrail::live
