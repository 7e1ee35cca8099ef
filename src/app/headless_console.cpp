#include "app/headless_console.hpp"

namespace gigrail {

void HeadlessConsole::handle_engine_event(const std::string& kind, const nlohmann::json& payload) {
  // Invalid UTF-8 from a peer is replaced rather than allowed to throw away the whole line.
  const std::string line =
      nlohmann::json{{"kind", kind}, {"payload", payload}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(_mutex);
  std::fputs(line.c_str(), _out);
  std::fputc('\n', _out);
  std::fflush(_out);
}

}  // namespace gigrail
