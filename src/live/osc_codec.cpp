/*
 * Translates between variant-based OSC arguments and the bytes of one datagram, leaving the wire
 * format to liblo. Encoding fills a liblo message argument by argument and serialises it; decoding
 * lets liblo parse a copy, then rebuilds the variants from the type tags. Both directions are all
 * or nothing: one argument that cannot be converted discards the whole message. The value readers
 * build on the number conversion, which the integer, truth and equality tests share. No state is
 * kept between calls.
 */
#include "live/osc_codec.hpp"

#include <lo/lo_lowlevel.h>

#include <cmath>
#include <memory>

namespace gigrail::live {

namespace {

// Ties the liblo message to scope, so the early returns in the encoder and decoder free it too.
struct MessageDeleter {
  void operator()(lo_message m) const { lo_message_free(m); }
};
using MessagePtr = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageDeleter>;

bool add_argument(lo_message message, const OscValue& value) {
  struct Adder {
    lo_message m;
    int operator()(std::monostate) const { return lo_message_add_nil(m); }
    int operator()(bool v) const { return v ? lo_message_add_true(m) : lo_message_add_false(m); }
    int operator()(std::int32_t v) const { return lo_message_add_int32(m, v); }
    int operator()(std::int64_t v) const { return lo_message_add_int64(m, v); }
    int operator()(float v) const { return lo_message_add_float(m, v); }
    int operator()(double v) const { return lo_message_add_double(m, v); }
    int operator()(const std::string& v) const { return lo_message_add_string(m, v.c_str()); }
  };
  // liblo's add functions return 0 on success, hence the comparison that turns the result into
  // true for "added".
  return std::visit(Adder{message}, value) == 0;
}

// True, false and nil carry no data bytes, so their value comes from the tag alone and arg is not
// read for them.
std::optional<OscValue> read_argument(char type, const lo_arg* arg) {
  switch (type) {
    case LO_INT32: return OscValue{static_cast<std::int32_t>(arg->i)};
    case LO_INT64: return OscValue{static_cast<std::int64_t>(arg->h)};
    case LO_FLOAT: return OscValue{arg->f};
    case LO_DOUBLE: return OscValue{arg->d};
    // liblo declares the text member as a single char that marks where the zero-terminated text
    // begins, so its address is the C string.
    case LO_STRING: return OscValue{std::string(&arg->s)};
    case LO_SYMBOL: return OscValue{std::string(&arg->S)};
    case LO_TRUE: return OscValue{true};
    case LO_FALSE: return OscValue{false};
    case LO_NIL: return OscValue{std::monostate{}};
    default: return std::nullopt;  // blobs, MIDI, time tags: AbletonOSC never sends them
  }
}

}  // namespace

std::vector<std::uint8_t> encode_osc_message(std::string_view address, const OscArguments& arguments) {
  MessagePtr message(lo_message_new());
  if (!message) return {};
  for (const auto& value : arguments)
    if (!add_argument(message.get(), value)) return {};
  // A string_view need not end in a zero byte, which liblo's path parameter requires.
  const std::string path(address);
  // The length covers path, type tags and data, each padded to four bytes: "/a" with one int32
  // takes 4 + 4 + 4 = 12.
  std::size_t size = lo_message_length(message.get(), path.c_str());
  std::vector<std::uint8_t> bytes(size);
  if (!lo_message_serialise(message.get(), path.c_str(), bytes.data(), &size)) return {};
  bytes.resize(size);
  return bytes;
}

std::optional<OscMessage> decode_osc_message(std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram[0] != '/') return std::nullopt;  // bundles start with '#'
  // liblo reads the buffer in place and may touch the padding: work on a private copy.
  std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
  int result = 0;
  MessagePtr message(lo_message_deserialise(copy.data(), copy.size(), &result));
  if (!message || result != 0) return std::nullopt;
  const char* path = lo_get_path(copy.data(), static_cast<ssize_t>(copy.size()));
  if (!path) return std::nullopt;
  // The path pointer refers to the local copy; OscMessage takes its own string, so the result
  // outlives that buffer.
  OscMessage decoded{path, {}};
  const char* types = lo_message_get_types(message.get());
  lo_arg** argv = lo_message_get_argv(message.get());
  const int argc = lo_message_get_argc(message.get());
  decoded.arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    auto value = read_argument(types[i], argv[i]);
    // Skipping an unsupported argument would shift the later ones to wrong positions, so the whole
    // message is refused.
    if (!value) return std::nullopt;
    decoded.arguments.push_back(std::move(*value));
  }
  return decoded;
}

std::optional<double> osc_as_number(const OscValue& value) {
  struct Reader {
    std::optional<double> operator()(std::monostate) const { return std::nullopt; }
    std::optional<double> operator()(bool v) const { return v ? 1.0 : 0.0; }
    std::optional<double> operator()(std::int32_t v) const { return v; }
    std::optional<double> operator()(std::int64_t v) const { return static_cast<double>(v); }
    std::optional<double> operator()(float v) const { return v; }
    std::optional<double> operator()(double v) const { return v; }
    std::optional<double> operator()(const std::string&) const { return std::nullopt; }
  };
  return std::visit(Reader{}, value);
}

// NaN and infinities are refused before the cast, which has no defined result for them. -2.7 gives
// -2.
std::optional<std::int64_t> osc_as_integer(const OscValue& value) {
  auto number = osc_as_number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*number));
}

std::optional<std::string> osc_as_text(const OscValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// Text is tested first because it has no numeric reading here: "0" is true, "" is false. Nil
// yields no number and so is false.
bool osc_is_true(const OscValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return !text->empty();
  auto number = osc_as_number(value);
  return number && *number != 0.0;
}

// Text equals only text, so "3" does not match 3, while true matches 1 because bools read as
// numbers.
bool osc_values_equal(const OscValue& a, const OscValue& b) {
  auto text_a = osc_as_text(a), text_b = osc_as_text(b);
  if (text_a || text_b) return text_a && text_b && *text_a == *text_b;
  auto number_a = osc_as_number(a), number_b = osc_as_number(b);
  if (number_a && number_b) return *number_a == *number_b;
  // At least one side is nil here; nil against 0 differs in index and is unequal.
  return a.index() == b.index();  // both nil
}

}  // namespace gigrail::live
