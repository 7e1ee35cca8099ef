/*
 * Checks the text handling beneath the Socket.IO server on fixed strings, without opening a
 * socket: percent decoding, splitting of queries and cookies, and the parsing and encoding of
 * packets. Many cases are malformed input, which shows up in different ways: as an empty optional,
 * as a pair left out, or as a packet whose data is discarded.
 */
#include <gtest/gtest.h>

#include "web/socketio/packets.hpp"
#include "web/socketio/url_codec.hpp"

namespace sio = gigrail::socketio;

TEST(UrlCodec, PercentDecodingAcceptsWellFormedAndRejectsBrokenEscapes) {
  struct Case {
    std::string input;
    bool plus_is_space;
    std::optional<std::string> expected;
  };
  // One broken escape fails the whole string, and a plus turns into a space only when the flag
  // asks for it.
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"},     {"a+b", true, "a b"},   {"a+b", false, "a+b"},
      {"%2e%2E%2f", false, "../"}, {"%", false, std::nullopt}, {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt}, {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sio::percent_decode(c.input, c.plus_is_space), c.expected) << c.input;
}

TEST(UrlCodec, QueriesAndCookiesSplitIntoPairs) {
  // A repeated key keeps its first value, so EIO is 4 and not 3. A pair with a broken escape is
  // left out alone, and a bare name gets an empty value.
  const auto query = sio::parse_query("EIO=4&transport=polling&t=N%2Bx&broken=%zz&EIO=3&&flag");
  EXPECT_EQ(query.at("EIO"), "4");
  EXPECT_EQ(query.at("transport"), "polling");
  EXPECT_EQ(query.at("t"), "N+x");
  EXPECT_EQ(query.at("flag"), "");
  EXPECT_FALSE(query.contains("broken"));

  // Blanks around names and values are trimmed. Of the five parts, junk has no equals sign and =v
  // has no name, so three remain.
  const auto cookies = sio::parse_cookie_header(" a=1; session=xyz.abc ;junk; =v; b = 2");
  EXPECT_EQ(cookies.at("a"), "1");
  EXPECT_EQ(cookies.at("session"), "xyz.abc");
  EXPECT_EQ(cookies.at("b"), "2");
  EXPECT_EQ(cookies.size(), 3u);

  EXPECT_EQ(sio::split_target("/pin?autopin=1").first, "/pin");
  EXPECT_EQ(sio::split_target("/pin?autopin=1").second, "autopin=1");
  EXPECT_EQ(sio::split_target("/static/x").second, "");
}

TEST(Packets, PayloadSplitsOnRecordSeparator) {
  // The literal is broken after the separator because a hex escape takes in all hex digits that
  // follow, and 42 would become part of it. The doubled separator yields no empty packet.
  const auto packets = sio::split_payload("2\x1e" "42[\"a\",1]\x1e\x1e" "3");
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0], "2");
  EXPECT_EQ(packets[1], "42[\"a\",1]");
  EXPECT_EQ(packets[2], "3");
  EXPECT_TRUE(sio::split_payload("").empty());
}

TEST(Packets, SocketPacketsParseNamespaceAckIdAndData) {
  const auto connect = sio::parse_sio_packet("0{\"token\":\"x\"}");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->type, sio::SioType::CONNECT);
  EXPECT_EQ(connect->nsp, "/");
  EXPECT_EQ(connect->data["token"], "x");

  const auto bare = sio::parse_sio_packet("0");
  ASSERT_TRUE(bare);
  // Absent data and broken JSON, tested below, both leave a discarded value.
  EXPECT_TRUE(bare->data.is_discarded());

  const auto other = sio::parse_sio_packet("0/admin,{}");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->nsp, "/admin");

  // The first digit is the type, 2 for an event; the digits up to the bracket, 12, are the
  // acknowledgement id.
  const auto with_ack = sio::parse_sio_packet("212[\"ev\",{\"a\":1}]");
  ASSERT_TRUE(with_ack);
  EXPECT_EQ(with_ack->type, sio::SioType::EVENT);
  EXPECT_EQ(with_ack->data[0], "ev");

  const auto broken = sio::parse_sio_packet("2[\"ev\",");
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->data.is_discarded());

  EXPECT_FALSE(sio::parse_sio_packet(""));
  EXPECT_FALSE(sio::parse_sio_packet("9"));
  // Type 5 is a binary event in the Socket.IO protocol; it is refused just like the unknown type
  // 9.
  EXPECT_FALSE(sio::parse_sio_packet("51-[\"ev\",{\"_placeholder\":true}]"));
}

TEST(Packets, EventsEncodeAsJsonEvenWithInvalidUtf8) {
  EXPECT_EQ(sio::encode_event("tempo", {{"bpm", 120}}), "42[\"tempo\",{\"bpm\":120}]");
  const std::string broken_name = std::string("caf") + static_cast<char>(0xE9);  // Latin-1 byte, not UTF-8
  const auto packet = sio::encode_event("marker_active", {{"name", broken_name}});
  // By default nlohmann's dump throws on invalid UTF-8, so the encoder must deal with such bytes
  // itself. The substr skips the 42 prefix.
  EXPECT_TRUE(nlohmann::json::accept(packet.substr(2)));

  const auto open = nlohmann::json::parse(sio::encode_open("abc", true, 3000, 5000, 1000).substr(1));
  EXPECT_EQ(open["sid"], "abc");
  EXPECT_EQ(open["upgrades"], nlohmann::json::array({"websocket"}));
  EXPECT_EQ(open["pingInterval"], 3000);
  EXPECT_EQ(open["pingTimeout"], 5000);
  EXPECT_EQ(open["maxPayload"], 1000);
}
