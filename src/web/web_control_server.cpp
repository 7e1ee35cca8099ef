/*
 * Serves the tablets' pages over HTTP and accepts their sockets on the same server, both behind
 * one PIN. A right PIN earns a signed cookie, and that cookie is checked again when the tablet
 * page loads and when its socket connects. An accepted socket is registered in _participants under
 * its connection id, which later permission checks, alerts and disconnects use as their key. Show
 * data is shared between threads under _show_mutex and is copied out before anything is sent. The
 * port opens in start(), and stop() winds down in a fixed order.
 */
#include "web/web_control_server.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/paths.hpp"
#include "core/wall_clock.hpp"
#include "web/access_pin.hpp"
#include "web/pin_page.hpp"
#include "web/socketio/url_codec.hpp"
#include "web/static_files.hpp"
#include "web/tablet_page.hpp"
#include "web/text_escaping.hpp"
#include "web/web_texts.hpp"

namespace gigrail {

namespace {

constexpr const char* NO_STORE = "no-store, no-cache, must-revalidate";

std::string trim(std::string_view text) {
  // An explicit ASCII set, so the result does not depend on the locale. Bytes of multi-byte UTF-8
  // characters are 0x80 or above and never match, so an accented letter at either end stays whole.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The first `limit` characters (UTF-8 code points) of `text`.
std::string cut_to_characters(const std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) fail the first test and so never reach the counter. With limit
    // 1 and the bytes C3 A9 31 ("é1"), C3 raises the count to 1, A9 is skipped, and 31 finds the
    // count equal to the limit, so the first two bytes are returned and no character is split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) return text.substr(0, i);
  }
  return text;
}

// Browsers follow a 302 answer to a POST with a GET, so an accepted PIN form ends on the tablet
// page and reloading it does not send the form again.
socketio::HttpResponse redirect(const std::string& location, const std::string& set_cookie = {}) {
  socketio::HttpResponse response{302, {{"Location", location}, {"Cache-Control", NO_STORE}}, {}};
  if (!set_cookie.empty()) response.headers.emplace_back("Set-Cookie", set_cookie);
  return response;
}

socketio::HttpResponse page(std::string html) {
  return {200,
          {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", NO_STORE}, {"X-Content-Type-Options", "nosniff"}},
          std::move(html)};
}

socketio::HttpResponse not_found() { return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not found"}; }

std::vector<std::filesystem::path> default_static_folders() {
  return {_resource_path({"static"}), std::filesystem::path(GIGRAIL_GENERATED_STATIC_DIR)};
}

// Gathers the settings and callbacks into one value, so that _sockets can be built directly in the
// constructor's initializer list.
socketio::ServerOptions socket_options(const WebControlConfig& config,
                                       std::function<bool(const socketio::ConnectRequest&)> on_connect,
                                       std::function<void(const std::string&)> on_connected,
                                       std::function<void(const std::string&, const std::string&, const nlohmann::json&)> on_event,
                                       std::function<void(const std::string&, const std::string&)> on_disconnect,
                                       std::function<socketio::HttpResponse(const socketio::HttpRequest&)> on_http) {
  socketio::ServerOptions options;
  options.bind_address = config.host;
  options.port = config.port;
  options.thread_name = "WebControlServer";
  options.ping_interval = config.ping_interval;
  options.ping_timeout = config.ping_timeout;
  options.on_connect = std::move(on_connect);
  options.on_connected = std::move(on_connected);
  options.on_event = std::move(on_event);
  options.on_disconnect = std::move(on_disconnect);
  options.on_http = std::move(on_http);
  return options;
}

}  // namespace

// Members are initialized in the order the class declares them, and several read earlier ones:
// _guest_label needs _lang, _participants needs _guest_label, and all the settings come from
// _config. Moving a declaration can therefore make an initializer read a member that does not
// exist yet. The callbacks capture this, so the object must keep its address, which the deleted
// copy and move operations ensure.
WebControlServer::WebControlServer(WebControlConfig config)
    : _config(std::move(config)),
      _pin(_config.pin.empty() ? generate_access_pin() : _config.pin),
      _lang(normalize_language(_config.default_lang)),
      _guest_label(guest_label(_lang)),
      _signer(_config.cookie_secret.empty() ? process_cookie_secret() : _config.cookie_secret),
      _static_folders(_config.static_folders.empty() ? default_static_folders() : _config.static_folders),
      _participants(_guest_label),
      _sockets(socket_options(
          _config, [this](const socketio::ConnectRequest& request) { return admit_socket(request); },
          [this](const std::string& sid) { on_socket_connected(sid); },
          [this](const std::string& sid, const std::string& event, const nlohmann::json& args) {
            // Handlers see only the first argument of an event, or null when there is none:
            // arguments [{"a":1}, 2] arrive as {"a":1}.
            on_socket_event(sid, event, args.empty() ? nlohmann::json() : args[0]);
          },
          [this](const std::string& sid, const std::string&) { on_socket_disconnected(sid); },
          [this](const socketio::HttpRequest& request) { return handle_http(request); })),
      _emit_worker([this](const std::string& event, const nlohmann::json& payload, const std::string& key) {
        _sockets.emit_all_latest(event, payload, key);
      }) {
  // No lock is needed here: the port opens only in start(), so no browser can reach _show yet.
  _show.band_name = _config.band_name;
  _show.show_date = _config.show_date;
  _show.venue = _config.venue;
  _show.end_time = _config.end_time;
  _show.setlist = SetlistState(_config.initial_visible_order, _config.initial_chain_next,
                               loop_plans_from_json(_config.initial_loop_plans), _config.initial_song_loop_songs,
                               _config.initial_mixer_pinned_tracks);
}

WebControlServer::~WebControlServer() { stop(); }

bool WebControlServer::start() { return _sockets.start(); }

void WebControlServer::stop() {
  // Sockets stop first so that tablets can start no further play calls while the running ones are
  // joined. The destructor calls stop() again after an explicit stop, so all three steps must
  // tolerate being repeated.
  _sockets.stop();
  _play_calls.join_all();
  _emit_worker.stop(WEB_CONTROL_JOIN_TIMEOUT_S);
}

std::string WebControlServer::last_error() const { return _sockets.last_error(); }
unsigned short WebControlServer::bound_port() const { return _sockets.bound_port(); }

// Admissions, PIN attempts and alerts all take their time from here, so a clock given in the
// configuration moves them together.
double WebControlServer::now() const { return _config.clock ? _config.clock() : wall_clock_seconds(); }

// ---- HTTP ----

socketio::HttpResponse WebControlServer::handle_http(const socketio::HttpRequest& request) {
  // Paths are compared exactly, so "/pin/" is a 404. A wrong method on the two pages gives 405,
  // while under /static/ it falls through to 404.
  if (request.path == "/") {
    return request.method == "GET" ? handle_tablet_page(request) : socketio::HttpResponse{405, {}, {}};
  }
  if (request.path == "/pin") {
    return request.method == "GET" || request.method == "POST" ? handle_pin_page(request)
                                                                : socketio::HttpResponse{405, {}, {}};
  }
  if (request.path.rfind("/static/", 0) == 0 && request.method == "GET") return handle_static(request);
  return not_found();
}

// Gives nothing when the header, the cookie or a decodable value is absent. The map lookup is
// case-sensitive, so header names must arrive in lower case. A decoded session is not yet a right
// of entry: callers must also check its PIN proof.
std::optional<BrowserSession> WebControlServer::session_of(const std::map<std::string, std::string>& headers) const {
  const auto cookie_header = headers.find("cookie");
  if (cookie_header == headers.end()) return std::nullopt;
  const auto cookies = socketio::parse_cookie_header(cookie_header->second);
  const auto cookie = cookies.find(std::string(SESSION_COOKIE_NAME));
  if (cookie == cookies.end()) return std::nullopt;
  return _signer.decode(cookie->second);
}

socketio::HttpResponse WebControlServer::handle_tablet_page(const socketio::HttpRequest& request) {
  const auto session = session_of(request.headers);
  if (!session || !_signer.proves_pin(*session, _pin)) return redirect("/pin");
  // Clients without a known address share one placeholder, so they are blocked and have their PIN
  // attempts judged together.
  const std::string ip = request.remote_ip.empty() ? std::string(UNKNOWN_IP) : request.remote_ip;
  if (_participants.is_blocked(ip)) {
    // The new cookie keeps the display name but has an empty proof, so the PIN must be entered
    // again even after the address is unblocked.
    return redirect("/pin", _signer.set_cookie_header(BrowserSession{{}, session->display_name}));
  }
  nlohmann::json values;
  {
    // These four fields can change during the show and are copied together under the lock, so the
    // page does not mix old and new values. The file read, the host callback and the rendering
    // below run after the lock is released.
    std::lock_guard lock(_show_mutex);
    values = {{"band_name", _show.band_name}, {"show_date", _show.show_date}, {"venue", _show.venue},
              {"end_time", _show.end_time}};
  }
  values["logo_data_url"] = _config.logo_data_url;
  values["pin"] = _pin;
  values["default_lang"] = _lang;
  values["default_time_format"] = normalize_time_format(_config.default_time_format);
  values["peer_address"] = peer_address();
#ifdef _WIN32
  values["manual_os_query"] = "?os=win";
#else
  values["manual_os_query"] = "";
#endif
  return page(render_tablet_page(values));
}

socketio::HttpResponse WebControlServer::handle_pin_page(const socketio::HttpRequest& request) {
  const auto autopin = request.query.find("autopin");
  const bool is_post = request.method == "POST";
  PinPageValues values{_lang, {}, {}, _config.logo_data_url};
  // Merely opening the form returns before judge(), so loading or reloading it does not count as
  // an attempt.
  if (!is_post && autopin == request.query.end()) return page(render_pin_page(values));

  const auto form = is_post ? socketio::parse_query(request.body) : std::map<std::string, std::string>{};
  if (is_post) {
    if (const auto name = form.find("name"); name != form.end()) {
      // Trimming comes first so that leading blanks do not use up the 40 characters. The name is
      // stored before the PIN is judged, so it is still available when the page is rendered again
      // with an error.
      values.name = cut_to_characters(trim(name->second), PIN_PAGE_NAME_MAX_CHARS);
    }
  }
  const std::string ip = request.remote_ip.empty() ? std::string(UNKNOWN_IP) : request.remote_ip;
  // Checked before the PIN, so a blocked address is refused even with the right one and its
  // attempt is not judged.
  if (_participants.is_blocked(ip)) {
    values.error_key = "err_blocked";
  } else {
    std::string submitted;
    // A pin field in the form wins over autopin in the address, even when the field is empty. If a
    // POST has neither, the empty text is still compared and judged as an attempt.
    if (const auto pin = form.find("pin"); pin != form.end()) {
      submitted = pin->second;
    } else if (autopin != request.query.end()) {
      submitted = autopin->second;
    }
    // Blanks around a pasted PIN are ignored, so " 123456 " counts as "123456". The constant-time
    // comparison keeps the response time from showing how much of a guess was right.
    const bool matches = texts_equal_constant_time(trim(submitted), _pin);
    switch (_pin_attempts.judge(ip, now(), matches)) {
      case PinVerdict::RATE_LIMITED:
        values.error_key = "err_rate_limited";
        break;
      case PinVerdict::WRONG:
        values.error_key = "err_wrong_pin";
        break;
      case PinVerdict::ACCEPTED: {
        // A GET with autopin carries no form and so gets the guest label as its name. The redirect
        // also takes the PIN out of the browser's address bar.
        const BrowserSession session{_signer.proof_for_pin(_pin), values.name.empty() ? _guest_label : values.name};
        return redirect("/", _signer.set_cookie_header(session));
      }
    }
  }
  return page(render_pin_page(values));
}

socketio::HttpResponse WebControlServer::handle_static(const socketio::HttpRequest& request) const {
  // handle_http has already matched the prefix, so cutting its 8 characters cannot run past the
  // end: "/static/css/a.css" becomes "css/a.css", and "/static/" alone becomes an empty name.
  auto file = read_static_file(_static_folders, std::string_view(request.path).substr(std::string_view("/static/").size()));
  if (!file) return not_found();
  // Unlike the pages, these files may be kept by the browser, but no-cache makes it ask again
  // before reusing them.
  return {200,
          {{"Content-Type", file->content_type}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(file->body)};
}

// ---- Socket.IO connections ----

bool WebControlServer::admit_socket(const socketio::ConnectRequest& request) {
  // The socket handshake is a separate request that need not follow a page load, so the cookie and
  // its proof are checked here as well. Returning false refuses the connection.
  const auto session = session_of(request.headers);
  if (!session || !_signer.proves_pin(*session, _pin)) return false;
  const std::string ip = request.remote_ip.empty() ? std::string(UNKNOWN_IP) : request.remote_ip;
  const std::string name = session->display_name.empty() ? _guest_label : session->display_name;
  return _participants.admit(request.socket_id, ip, name, now()).has_value();
}

void WebControlServer::on_socket_connected(const std::string& sid) {
  notify_participants_changed();
  broadcast_state();
  _sockets.emit(sid, "permission_changed", {{"permission", _participants.permission_of(sid)}});
  std::optional<double> tempo;
  nlohmann::json live_view, ltc, durations;
  {
    // Everything is copied in one locked step and sent afterwards, so neither the sends nor the
    // host callback run while other threads wait for _show_mutex.
    std::lock_guard lock(_show_mutex);
    tempo = _show.tempo;
    live_view = _show.live_view_state;
    ltc = {{"timecode", _show.ltc_timecode ? nlohmann::json(*_show.ltc_timecode) : nlohmann::json()},
           {"receiving", _show.ltc_receiving}};
    durations = _show.song_durations;
  }
  // Tempo goes to every page, the values below only to the new one. Unknown values are skipped,
  // except the timecode, which is sent as null so that the page still learns the receiving flag.
  if (tempo) _sockets.emit_all("tempo", {{"bpm", *tempo}});
  if (!live_view.is_null()) _sockets.emit(sid, "live_view_state", live_view);
  _sockets.emit(sid, "ltc_timecode", ltc);
  if (!durations.empty()) _sockets.emit(sid, "marker_durations", {{"durations", durations}});
  // Runs at the end of every connection, however many pages are already open.
  if (_config.callbacks.on_first_client_connected) _config.callbacks.on_first_client_connected();
}

void WebControlServer::on_socket_disconnected(const std::string& sid) {
  // Removal comes before the notification, so the list the host receives no longer contains this
  // connection.
  _participants.remove(sid);
  notify_participants_changed();
  release_meters(sid);
}

bool WebControlServer::require_full_access(const std::string& sid) const {
  return _participants.permission_of(sid) == "full";
}

void WebControlServer::handle_send_alert(const std::string& sid) {
  // Access is checked before accept_alert(), so a read-only tablet cannot start the alert
  // cool-down.
  if (!require_full_access(sid)) return;
  const auto name = _participants.accept_alert(sid, now());
  if (name && _config.callbacks.on_alert) _config.callbacks.on_alert(*name);
}

// ---- Access operations ----

nlohmann::json WebControlServer::get_participants() const { return _participants.list(); }

void WebControlServer::notify_participants_changed() {
  if (_config.callbacks.on_participants_changed) _config.callbacks.on_participants_changed(_participants.list());
}

void WebControlServer::set_permission_for_ip(const std::string& ip, const std::string& permission) {
  // Validation comes before any change, so a bad value leaves permissions untouched and notifies
  // nobody.
  if (permission != "full" && permission != "readonly") {
    throw std::invalid_argument("droit inconnu : '" + permission + "'");
  }
  const auto sids = _participants.set_permission(ip, permission);
  // The notice key is sent only when an operator changes the permission; the message sent on
  // connection has none.
  const nlohmann::json payload = {
      {"permission", permission},
      {"notice_key", permission == "full" ? "admin_notice_full" : "admin_notice_readonly"}};
  for (const auto& sid : sids) _sockets.emit(sid, "permission_changed", payload);
  notify_participants_changed();
}

void WebControlServer::block_ip(const std::string& ip) {
  // The block is recorded before the loop starts, so a page that reconnects during the waits
  // already meets it.
  const auto sids = _participants.block(ip);
  for (const auto& sid : sids) {
    _sockets.emit(sid, "you_are_blocked", {{"notice_key", "admin_notice_blocked"}});
    // Gives the notice time to leave before the connection closes. The wait is repeated for each
    // connection: three tablets behind one address at 0.1 s hold the caller for about 0.3 s.
    std::this_thread::sleep_for(std::chrono::duration<double>(_config.block_notice_delay_s));
    _sockets.disconnect(sid);
  }
  notify_participants_changed();
}

void WebControlServer::unblock_ip(const std::string& ip) {
  if (_participants.unblock(ip)) notify_participants_changed();
}

void WebControlServer::send_message_to_ip(const std::string& ip, const std::string& text) {
  for (const auto& sid : _participants.sessions_of(ip)) _sockets.emit(sid, "admin_message", {{"text", text}});
}

void WebControlServer::send_message_to_all(const std::string& text) {
  _sockets.emit_all("admin_message", {{"text", text}});
}

void WebControlServer::send_quick_message_to_ip(const std::string& ip, const std::string& key) {
  // Uses the same event as a free message, with "key" in place of "text", so the page tells them
  // apart by the field present. An address with no open connection receives nothing.
  for (const auto& sid : _participants.sessions_of(ip)) _sockets.emit(sid, "admin_message", {{"key", key}});
}

void WebControlServer::send_quick_message_to_all(const std::string& key) {
  _sockets.emit_all("admin_message", {{"key", key}});
}

void WebControlServer::broadcast_alert_dismissed() { _sockets.emit_all("alert_dismissed", nlohmann::json::object()); }

void WebControlServer::log_tablet_action(const std::string& sid, const std::string& text) {
  if (!_config.callbacks.on_action_log) return;
  try {
    // The participant's name can come from a browser form, so both parts are reduced to a single
    // line to keep one action on one log line.
    _config.callbacks.on_action_log("[tablette] " + single_line(text) + " par " + single_line(_participants.who(sid)));
  } catch (...) {
    // A failing log must never stop the action it records.
  }
}

// ---- Peer and role ----

nlohmann::json WebControlServer::peer_address() const {
  // The file is read at each call, so a changed pairing shows on the next page load without a
  // restart.
  const auto file = _config.peer_state_file.empty() ? _app_support_dir() / "gigrail_peer.json" : _config.peer_state_file;
  std::ifstream in(file);
  if (!in) return nullptr;
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so ends in null like a missing file.
  const auto state = nlohmann::json::parse(in, nullptr, false);
  if (!state.is_object()) return nullptr;
  // A JSON default lets a value of the wrong type come back as it is, to be rejected by the
  // is_string() tests. A string default would make value() throw on it.
  const auto secret = state.value("shared_secret", nlohmann::json());
  const auto host = state.value("peer_host", nlohmann::json());
  // The secret only shows that a pairing exists; it is not part of the result, which goes into the
  // page.
  if (!secret.is_string() || secret.get<std::string>().empty() || !host.is_string() || host.get<std::string>().empty()) {
    return nullptr;
  }
  std::optional<std::string> peer_pin;
  if (_config.callbacks.on_peer_pin_requested) peer_pin = _config.callbacks.on_peer_pin_requested();
  // The port is the fixed constant, not this server's configured one: host "backup" gives
  // "backup:8765". If the peer's PIN is unavailable, the address is still returned with a null
  // pin.
  return {{"host_port", host.get<std::string>() + ":" + std::to_string(WEB_CONTROL_PORT)},
          {"pin", peer_pin ? nlohmann::json(*peer_pin) : nlohmann::json()}};
}

bool WebControlServer::is_standby() const {
  // Without a role callback the answer is false. The role is asked for at each call, so a change
  // takes effect at once.
  return _config.callbacks.on_role_requested && _config.callbacks.on_role_requested() == "standby";
}

}  // namespace gigrail
