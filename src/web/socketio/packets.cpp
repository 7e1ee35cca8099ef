/*
 * Converts between wire text and packets in both directions, holding no state between calls.
 * Incoming long-polling bodies are cut into packets, and the Socket.IO text after the message
 * character is decoded into type, namespace and JSON. Outgoing events and the handshake are built
 * as complete strings, Engine.IO type character included.
 */
#include "web/socketio/packets.hpp"

#include <cctype>

namespace gigrail::socketio {

// The returned views point into `body`, so its buffer must outlive them. "a", two separators, then
// "b" gives two packets.
std::vector<std::string_view> split_payload(std::string_view body) {
  std::vector<std::string_view> packets;
  while (!body.empty()) {
    const std::size_t sep = body.find(RECORD_SEPARATOR);
    const std::string_view piece = body.substr(0, sep);
    if (!piece.empty()) packets.push_back(piece);
    if (sep == std::string_view::npos) break;
    body.remove_prefix(sep + 1);
  }
  return packets;
}

std::optional<SioPacket> parse_sio_packet(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '6') return std::nullopt;
  SioPacket packet;
  packet.type = static_cast<SioType>(text.front() - '0');
  text.remove_prefix(1);
  // Binary types are refused because their attachments arrive as separate frames, which this
  // parser does not collect.
  if (packet.type == SioType::BINARY_EVENT || packet.type == SioType::BINARY_ACK) return std::nullopt;
  if (!text.empty() && text.front() == '/') {
    const std::size_t comma = text.find(',');
    packet.nsp = std::string(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  // An acknowledgement id may precede the JSON part; acks are not offered, so it is skipped.
  while (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // Malformed JSON also yields a discarded value, not nullopt, so callers must check
  // `is_discarded()` before reading `data`. For `2/x,17["a"]`, nsp is "/x" and `["a"]` is parsed.
  packet.data = text.empty() ? nlohmann::json(nlohmann::json::value_t::discarded)
                             : nlohmann::json::parse(text, nullptr, false);
  return packet;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode_event(std::string_view event, const nlohmann::json& data) {
  // Written piece by piece: building the two-element array first would copy the whole payload.
  const std::string name = dump_json(std::string(event));
  const std::string payload = dump_json(data);
  std::string packet;
  // The 5 covers `42[`, the comma and the closing bracket.
  packet.reserve(5 + name.size() + payload.size());
  packet += "42[";
  packet += name;
  packet += ',';
  packet += payload;
  packet += ']';
  return packet;
}

std::string encode_open(const std::string& sid, bool offer_websocket, long ping_interval_ms, long ping_timeout_ms,
                        std::size_t max_payload_bytes) {
  nlohmann::json open = {
      {"sid", sid},
      {"upgrades", offer_websocket ? nlohmann::json::array({"websocket"}) : nlohmann::json::array()},
      {"pingInterval", ping_interval_ms},
      {"pingTimeout", ping_timeout_ms},
      {"maxPayload", max_payload_bytes},
  };
  // Unlike dump_json, this plain dump throws on invalid UTF-8, so `sid` must be valid.
  return std::string(1, EIO_OPEN) + open.dump();
}

}  // namespace gigrail::socketio
