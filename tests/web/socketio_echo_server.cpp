// A Socket.IO server with a few test events, driven by the node protocol tests.
// Prints "LISTENING <port>" once serving and one "DISCONNECT <socket id> <reason>" line per ended socket.
// Admits a socket only when its cookie carries ticket=good. Ends when its standard input closes.
// Options: --port, --ping-interval-ms, --ping-timeout-ms, --max-queued-bytes, --unordered 1.

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "web/socketio/server.hpp"
#include "web/socketio/url_codec.hpp"

namespace sio = gigrail::socketio;

namespace {

std::mutex output_mutex;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

long option(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  sio::ServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = static_cast<unsigned short>(option(argc, argv, "--port", 0));
  options.ping_interval = std::chrono::milliseconds(option(argc, argv, "--ping-interval-ms", sio::DEFAULT_PING_INTERVAL_MS));
  options.ping_timeout = std::chrono::milliseconds(option(argc, argv, "--ping-timeout-ms", sio::DEFAULT_PING_TIMEOUT_MS));
  options.max_queued_bytes = static_cast<std::size_t>(option(argc, argv, "--max-queued-bytes", 4 << 20));
  options.ordered_events = option(argc, argv, "--unordered", 0) == 0;
  // Several network threads whatever the machine, so the tests meet WebSocket sessions on each of them.
  options.network_threads = 3;
  sio::Server* server_ptr = nullptr;
  std::mutex release_mutex;
  std::condition_variable released;
  bool release_seen = false;

  options.on_connect = [](const sio::ConnectRequest& request) {
    const auto cookie = request.headers.find("cookie");
    if (cookie == request.headers.end()) return false;
    const auto cookies = sio::parse_cookie_header(cookie->second);
    const auto ticket = cookies.find("ticket");
    return ticket != cookies.end() && ticket->second == "good";
  };
  options.on_connected = [&](const std::string& socket_id) {
    server_ptr->emit(socket_id, "welcome", {{"id", socket_id}});
  };
  options.on_event = [&](const std::string& socket_id, const std::string& event, const nlohmann::json& args) {
    const nlohmann::json payload = args.empty() ? nlohmann::json() : args[0];
    const int count = payload.is_object() ? payload.value("count", 0) : 0;
    if (event == "echo") {
      server_ptr->emit(socket_id, "echo", payload);
    } else if (event == "burst") {
      for (int i = 0; i < count; ++i) server_ptr->emit(socket_id, "seq", {{"i", i}});
    } else if (event == "broadcast") {
      server_ptr->emit_all("broadcast", payload);
    } else if (event == "mixed") {
      // Broadcasts and emits to this socket alternately: the socket must see them in call order.
      const int run = payload.value("run", 0);
      for (int i = 0; i < count; ++i) {
        const nlohmann::json data = {{"i", i}, {"run", run}};
        i % 2 == 0 ? server_ptr->emit_all("mixed", data) : server_ptr->emit(socket_id, "mixed", data);
      }
    } else if (event == "latest") {
      for (int i = 0; i < count; ++i) server_ptr->emit_all_latest("level", {{"i", i}}, "level");
      server_ptr->emit_all("latest_done", {{"count", count}});
    } else if (event == "big") {
      const std::string filler(static_cast<std::size_t>(payload.value("bytes", 1000)), 'x');
      const auto pause = std::chrono::milliseconds(payload.value("pause_ms", 0));
      for (int i = 0; i < count; ++i) {
        server_ptr->emit_all("big", {{"i", i}, {"filler", filler}});
        std::this_thread::sleep_for(pause);
      }
      server_ptr->emit_all("big_done", {{"count", count}});
    } else if (event == "wait_for_release") {
      // Answers whether a later "release" from the same socket arrived within two seconds.
      std::unique_lock lock(release_mutex);
      const bool seen = released.wait_for(lock, std::chrono::seconds(2), [&] { return release_seen; });
      release_seen = false;
      lock.unlock();
      server_ptr->emit(socket_id, "wait_result", {{"released", seen}});
    } else if (event == "release") {
      {
        std::lock_guard lock(release_mutex);
        release_seen = true;
      }
      released.notify_all();
    } else if (event == "kick") {
      server_ptr->disconnect(socket_id);
    }
  };
  options.on_disconnect = [](const std::string& socket_id, const std::string& reason) {
    say("DISCONNECT " + socket_id + " " + reason);
  };
  options.on_http = [](const sio::HttpRequest& request) {
    return sio::HttpResponse{200, {{"Content-Type", "text/plain"}}, "path=" + request.path};
  };

  sio::Server server(options);
  server_ptr = &server;
  if (!server.start()) {
    std::cerr << "start failed: " << server.last_error() << std::endl;
    return 1;
  }
  say("LISTENING " + std::to_string(server.bound_port()));
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  say("STOPPED");
  return 0;
}
