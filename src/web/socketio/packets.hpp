#pragma once
// Text framing of Engine.IO v4 and Socket.IO v5 (namespace "/" only, no binary attachments, no acks sent).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gigrail::socketio {

// Engine.IO packet types, the first character of every packet.
constexpr char EIO_OPEN = '0';
constexpr char EIO_CLOSE = '1';
constexpr char EIO_PING = '2';
constexpr char EIO_PONG = '3';
constexpr char EIO_MESSAGE = '4';
constexpr char EIO_UPGRADE = '5';
constexpr char EIO_NOOP = '6';

// Long-polling bodies carry several packets separated by this character.
constexpr char RECORD_SEPARATOR = '\x1e';

// Socket.IO packet types, the character after EIO_MESSAGE.
enum class SioType { CONNECT = 0, DISCONNECT = 1, EVENT = 2, ACK = 3, CONNECT_ERROR = 4, BINARY_EVENT = 5, BINARY_ACK = 6 };

struct SioPacket {
  SioType type = SioType::EVENT;
  std::string nsp = "/";
  nlohmann::json data;  // discarded (is_discarded()) when the packet had no JSON part
};

// Splits a long-polling body into its packets (empty pieces dropped).
std::vector<std::string_view> split_payload(std::string_view body);

// Parses the Socket.IO part of a message packet (the text after EIO_MESSAGE). std::nullopt when malformed.
std::optional<SioPacket> parse_sio_packet(std::string_view text);

// JSON text with invalid UTF-8 replaced instead of throwing: payloads carry names typed by users.
std::string dump_json(const nlohmann::json& value);

// "42[event,data]": one EVENT on namespace "/", ready for either transport.
std::string encode_event(std::string_view event, const nlohmann::json& data);

// The Engine.IO open packet: session id, upgrades offered, timings in milliseconds, largest accepted payload.
std::string encode_open(const std::string& sid, bool offer_websocket, long ping_interval_ms, long ping_timeout_ms,
                        std::size_t max_payload_bytes);

}  // namespace gigrail::socketio
