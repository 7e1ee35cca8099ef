/*
 * Runs one show session: it opens the OSC link to Ableton Live, checks the set for its end marker,
 * opens the tablet server and starts the engine thread, then takes all this down in a fixed order.
 * Events go into one queue, which a poll thread empties towards the session log, the tablet server
 * and the page. A start or stop holds the lifecycle mutex for its whole length; the state mutex is
 * held just long enough to copy or change shared values. Server callbacks reach the engine through
 * the tablet handlers, attached before the engine thread starts and detached once the server has
 * stopped.
 */
#include "app/app_api.hpp"

#include <filesystem>

#include "app/host_presets.hpp"
#include "app/host_texts.hpp"
#include "app/local_address.hpp"
#include "app/logo_data_url.hpp"
#include "app/pin.hpp"
#include "core/presets.hpp"
#include "core/session_log.hpp"
#include "core/settings.hpp"
#include "core/thread_name.hpp"
#include "core/version.hpp"
#include "core/wall_clock.hpp"
#include "engine/engine_constants.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail {

using nlohmann::json;

namespace {

// A missing key and a value of another type both read as empty text: {"venue": 5} gives "" for
// "venue".
std::string wizard_text(const json& values, const char* key) {
  auto it = values.find(key);
  return (it != values.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The fallback stands in for a missing key only. A stored value comes back whatever its type, null
// included, so callers that need a given type must check it themselves.
json setting_or(const json& settings, const char* key, json fallback) {
  auto it = settings.find(key);
  return it != settings.end() ? *it : fallback;
}

// Tolerates a damaged settings entry: anything but an array gives an empty list, and entries that
// are not text are skipped, so ["A", 3, "B"] gives A and B in that order.
std::vector<std::string> setting_texts(const json& settings, const char* key) {
  std::vector<std::string> texts;
  const json value = setting_or(settings, key, json::array());
  if (!value.is_array()) return texts;
  for (const auto& entry : value) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

// Entries without a text "name" are left out, so the result can be shorter than the marker list
// and its indexes need not match.
std::vector<std::string> marker_names(const json& markers) {
  std::vector<std::string> names;
  if (!markers.is_array()) return names;
  for (const auto& marker : markers) {
    if (marker.is_object() && marker.contains("name") && marker["name"].is_string()) {
      names.push_back(marker["name"].get<std::string>());
    }
  }
  return names;
}

}  // namespace

// The PIN is drawn once and is const, so it stays the same across engine restarts. The type of the
// saved language is checked before value() reads it, because value() throws on a type it cannot
// convert; a settings file holding a number there would otherwise stop the host from being built.
AppAPI::AppAPI() : _pin(generate_pin()) {
  const json settings = load_settings();
  const std::string saved_lang = setting_or(settings, "wizard_lang", "").is_string()
                                     ? settings.value("wizard_lang", std::string())
                                     : std::string();
  _wizard_lang = is_supported_lang(saved_lang) ? saved_lang : system_default_lang();
}

// Needed before the members go: destroying a std::thread that is still joinable ends the process,
// and stop_engine joins the poll thread.
AppAPI::~AppAPI() { stop_engine(); }

// _emit_to_js works on its own copy of the pointer, so the previous page can still be receiving an
// event when this returns.
void AppAPI::set_page(std::shared_ptr<EnginePage> page) {
  std::lock_guard lock(_page_mutex);
  _page = std::move(page);
}

json AppAPI::get_ready_info(int port) const {
  return {{"address", "http://" + local_ip_hint() + ":" + std::to_string(port)}, {"pin", _pin}};
}

// An unsupported code is held in memory but not saved, and the answer is still ok; _lang() then
// uses the fallback language for the failure texts.
json AppAPI::set_wizard_lang(const std::string& code) {
  {
    std::lock_guard lock(_state_mutex);
    _wizard_lang = code;
  }
  if (is_supported_lang(code)) update_settings([&](json& settings) { settings["wizard_lang"] = code; });
  return {{"ok", true}};
}

// Wizard values and language are copied under the lock; the settings and presets are loaded after
// it is released, so other threads do not wait for that.
json AppAPI::get_initial_state() const {
  json wizard_values;
  std::string lang;
  {
    std::lock_guard lock(_state_mutex);
    wizard_values = _wizard_values;
    lang = _wizard_lang;
  }
  const json settings = load_settings();
  json presets = json::array();
  const json saved_presets = load_presets();
  for (const auto& [name, preset] : saved_presets.items()) presets.push_back(name);  // object keys come sorted
  // The page gets the file name alone: "/shows/logo.png" becomes "logo.png".
  const std::string logo_path = wizard_text(wizard_values, "logo_path");
  return {
      {"lang", lang},
      {"status_text", host_text(lang, "status_not_started")},
      {"status_dot", "grey"},
      {"log_lines", json::array()},
      {"band_name", wizard_text(wizard_values, "band_name")},
      {"venue", wizard_text(wizard_values, "venue")},
      {"show_date", wizard_text(wizard_values, "show_date")},
      {"end_time", wizard_text(wizard_values, "end_time")},
      {"host", "0.0.0.0"},
      {"port", std::to_string(WEB_CONTROL_PORT)},
      {"address", local_ip_hint() + ":" + std::to_string(WEB_CONTROL_PORT)},
      {"pin", _pin},
      {"logo_filename", logo_path.empty() ? std::string() : std::filesystem::path(logo_path).filename().string()},
      {"presets", presets},
      {"participants_count", 0},
      {"markers_count", 0},
      {"tts_enabled", setting_or(settings, "tts_enabled", false)},
      {"tts_output_device", setting_or(settings, "tts_output_device", nullptr)},
      {"tts_output_channel", setting_or(settings, "tts_output_channel", nullptr)},
      {"ltc_enabled", setting_or(settings, "ltc_enabled", false)},
      {"ltc_input_device", setting_or(settings, "ltc_input_device", nullptr)},
      {"ltc_input_channel", setting_or(settings, "ltc_input_channel", 0)},
      {"ltc_peer_channel", setting_or(settings, "ltc_peer_channel", nullptr)},
      {"ltc_auto_resync", setting_or(settings, "ltc_auto_resync", false)},
      {"master_meter_enabled", setting_or(settings, "master_meter_enabled", false)},
      {"master_meter_input_device", setting_or(settings, "master_meter_input_device", nullptr)},
      {"master_meter_input_channel", setting_or(settings, "master_meter_input_channel", 0)},
  };
}

// Builds the run step by step, and each failure undoes the steps before it and answers a failure
// map. Called while an engine runs, it acts as a restart, since the first step ends the old run.
// The lifecycle mutex is held during the OSC query too, so a stop_engine call may wait for that
// query's timeout of 4 s.
json AppAPI::start_engine() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  // A listener left open by an earlier start (an engine that ended on its own) must not keep the reply port.
  _drop_osc_client();

  _osc_client = std::make_unique<live::AbletonOSCClient>();
  if (!_osc_client->start_listening()) {
    // Error text and port are copied first, because the client that holds them is destroyed before
    // the answer is built.
    const std::string detail = _osc_client->last_error();
    const int port = _osc_client->listen_port();
    _osc_client.reset();
    return _port_busy_response(port, detail.empty() ? "std::system_error" : detail);
  }

  // This query doubles as the connection test: no reply within the timeout means Live cannot be
  // reached, while an empty reply goes on to the marker check and fails there.
  const auto reply = _osc_client->query(live::CUE_POINTS_GET_ADDRESS, {}, START_CUE_POINTS_TIMEOUT_S);
  if (!reply) {
    _drop_osc_client();
    return _failure("dlg_conn_fail_title", "dlg_conn_fail_msg", {});
  }
  // Names sit at even indexes. For [Intro, 0, END_LIVE, 64] the loop looks at 0 and 2 and finds
  // the marker at 2. Writing the bound as i + 1 < size keeps an empty reply out of the loop, where
  // size - 1 would wrap around.
  bool has_end_marker = false;
  for (std::size_t i = 0; i + 1 < reply->size(); i += 2)  // name, position, ...; a trailing odd element is no name
    has_end_marker = has_end_marker || live::osc_as_text((*reply)[i]) == END_MARKER_NAME;
  if (!has_end_marker) {
    _drop_osc_client();
    return _failure("dlg_end_marker_missing_title", "dlg_end_marker_missing_msg",
                    {{"marker", std::string(END_MARKER_NAME)}});
  }

  _output_manager = std::make_unique<outputs::OutputManager>();

  // The configuration carries the address of the OSC client, so this server has to be stopped and
  // released before the client is destroyed.
  auto server = std::make_shared<WebControlServer>(_web_control_config(*_osc_client));
  if (!server->start()) {
    const std::string detail = server->last_error();
    // The server is still a local here, out of reach of _tear_down_run, so it is released by hand
    // before the client it points to.
    server.reset();
    _output_manager.reset();
    _drop_osc_client();
    return _port_busy_response(WEB_CONTROL_PORT, detail.empty() ? "std::system_error" : detail);
  }
  {
    // Published only after a successful start, so _current_web_server() does not hand out a server
    // that failed to open its port.
    std::lock_guard lock(_state_mutex);
    _web_server = server;
  }
  _server_bridge = std::make_unique<TabletServerBridge>(*server);

  _output_manager->add_target(std::make_shared<outputs::WebControlOutput>(*_server_bridge));
  // Goes through the queue, so the poll thread both logs the error and shows it on the page.
  _output_manager->set_error_callback([this](const std::string& name, const std::string& error) {
    _event_queue.put("log", "Erreur sortie " + name + " : " + error);
  });
  // The engine is given the output manager, queue, OSC client, bridge and timecode source by
  // reference or address; each must outlive it, which sets the order in _tear_down_run.
  _engine_thread = std::make_unique<engine::EngineThread>(*_output_manager, _event_queue, *_osc_client,
                                                          engine::AUTO_STOP_LEAD_BEATS, _server_bridge.get(),
                                                          &_ltc_position_source);
  // Attached before the thread starts, so the handlers already know the engine and server when its
  // first pass runs.
  _tablet_handlers.attach(_engine_thread.get(), server.get());
  _engine_thread->start();

  _append_session_log(std::string("=== Moteur démarré -- v") + std::string(PROGRAM_VERSION) + " ===");
  _start_poll_thread();
  // Set last, once the poll thread exists. A failed restart leaves it true from the earlier run,
  // so a later stop_engine still joins that thread; the null checks on the way cover the parts
  // already gone.
  _engine_started = true;
  return {{"success", true}};
}

// The engine is told to stop first, then server, engine and outputs are dropped, and the poll
// thread ends last so that it can still forward what they report. Without a started engine this
// does nothing, so a repeated call is harmless. The OSC client object itself stays, no longer
// listening, until the next start drops it.
void AppAPI::stop_engine() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  if (!_engine_started) return;
  _engine_started = false;
  _append_session_log("=== Moteur arrêté ===");
  _end_engine_thread();
  _tear_down_run();
  // The engine closes the listener on its way out; closing it here as well covers an engine that
  // already ended on its own (a failed first refresh), so the next start finds the reply port free.
  if (_osc_client) _osc_client->stop_listening();
  _stop_poll_thread();
}

// Called from the poll thread and, for alerts, straight from a server callback, so a page has to
// accept calls from more than one thread. The page is called with the mutex released: a slow page
// does not hold up set_page, and the copied pointer keeps it alive meanwhile.
void AppAPI::_emit_to_js(const std::string& kind, const json& payload) {
  if (_window_closing) return;
  std::shared_ptr<EnginePage> page;
  {
    std::lock_guard lock(_page_mutex);
    page = _page;
  }
  if (!page) return;
  try {
    page->handle_engine_event(kind, payload);
  } catch (...) {
    // A page that is gone or not ready loses the event; the show goes on.
  }
}

// Locks the state mutex, so it must not be called by code already holding it.
std::string AppAPI::_lang() const {
  std::lock_guard lock(_state_mutex);
  return is_supported_lang(_wizard_lang) ? _wizard_lang : std::string(FALLBACK_LANG);
}

// Title and message are looked up in the current language and filled from the same values, so one
// map must cover the placeholders of both.
json AppAPI::_failure(const std::string& title_key, const std::string& message_key,
                      const std::map<std::string, std::string>& values) const {
  const std::string lang = _lang();
  return {{"success", false},
          {"error_title", format_text(host_text(lang, title_key), values)},
          {"error_message", format_text(host_text(lang, message_key), values)}};
}

// Serves both ports a start needs, the OSC reply port and the tablet server's. The log line has a
// fixed wording; only the dialog follows the chosen language.
json AppAPI::_port_busy_response(int port, const std::string& detail) {
  const std::map<std::string, std::string> values = {{"port", std::to_string(port)}, {"detail", detail}};
  _event_queue.put("log", format_text("Port {port} indisponible : {detail}", values));
  return _failure("dlg_port_busy_title", "dlg_port_busy_msg", values);
}

// The wait is bounded by ENGINE_STOP_WAIT_S, so the thread may still be inside a pass when the
// outputs close; the real join comes when _tear_down_run destroys the engine. The null checks
// allow calls on a run that was only partly built.
void AppAPI::_end_engine_thread() {
  if (_engine_thread) {
    _engine_thread->stop();
    _engine_thread->wait_until_finished(ENGINE_STOP_WAIT_S);
  }
  if (_output_manager) _output_manager->close_all();
}

// Expects _end_engine_thread to have run, since the calibration join below counts on the engine's
// stop flag. Both callers do so.
void AppAPI::_tear_down_run() {
  std::shared_ptr<WebControlServer> server;
  {
    std::lock_guard lock(_state_mutex);
    // From here _current_web_server() answers null, while a copy already taken stays usable. The
    // server is stopped with the lock released, because its callbacks, such as update_show_info,
    // take this same mutex and could otherwise never finish. The local reference also keeps the
    // server alive until the bridge built on it is gone.
    server = std::move(_web_server);
  }
  // The handlers run on server threads: once the server has stopped none is left to reach the engine.
  if (server) server->stop();
  _tablet_handlers.attach(nullptr, nullptr);
  // Joined before the engine is destroyed, because the calibration was handed that engine.
  _latency_calibration.join();  // ends early on the engine's stop flag
  _engine_thread.reset();  // joins an engine thread still inside a pass: it holds the OSC client
  _server_bridge.reset();
  _output_manager.reset();
}

// The client goes last, since the engine and the server both point to it. On a first start there
// is nothing to end and the call passes straight through.
void AppAPI::_drop_osc_client() {
  // An engine that ended on its own still holds the client until it is destroyed.
  _end_engine_thread();
  _tear_down_run();
  if (!_osc_client) return;
  _osc_client->stop_listening();
  _osc_client.reset();
}

void AppAPI::_start_poll_thread() {
  // A restart without a stop in between finds the thread still running and keeps it; assigning
  // over a joinable std::thread would end the process.
  if (_poll_thread.joinable()) return;
  // The last stop left this flag true; a new loop would end at once without the reset.
  _poll_stop = false;
  _poll_thread = std::thread([this] {
    set_current_thread_name("EventPoll");
    _poll_loop();
  });
}

// The caller holds the lifecycle mutex while it joins, so a page must not call start_engine or
// stop_engine from within an event that the poll thread delivers: the two would wait for each
// other.
void AppAPI::_stop_poll_thread() {
  _poll_stop = true;
  if (_poll_thread.joinable()) _poll_thread.join();
}

void AppAPI::_poll_loop() {
  while (!_poll_stop) {
    // The bounded wait lets an idle loop see the stop flag within about 200 ms; an empty result
    // means only that no event came.
    auto event = _event_queue.wait_pop(POLL_WAIT);
    if (!event) continue;
    // An exception leaving a thread function ends the process. One bad event, such as text with
    // invalid UTF-8 that dump() refuses, therefore costs just that event.
    try {
      _forward_event(*event);
    } catch (const std::exception& error) {
      _append_session_log(std::string("⚠️ Événement ") + event->kind + " non transmis : " + error.what());
    }
  }
}

// Decides by kind who hears of an event: session log and page for "log" and "status", tablet
// server and page for markers, the page alone for the other known kinds.
void AppAPI::_forward_event(const Event& event) {
  if (event.kind == "log") {
    _append_session_log(event.payload.is_string() ? event.payload.get<std::string>() : event.payload.dump());
    _emit_to_js(event.kind, event.payload);
  } else if (event.kind == "status") {
    _append_session_log("[statut] " + (event.payload.is_string() ? event.payload.get<std::string>() : event.payload.dump()));
    _emit_to_js(event.kind, event.payload);
  } else if (event.kind == "markers_updated") {
    // The server gets the names, the page just a count. The count takes in entries without a name:
    // three markers, one of them nameless, give two names and a count of 3.
    if (const auto server = _current_web_server()) server->update_markers(marker_names(event.payload));
    _emit_to_js(event.kind, {{"count", event.payload.is_array() ? event.payload.size() : 0}});
  } else if (event.kind == "ableton_link" || event.kind == "calibration_start" ||
             event.kind == "calibration_progress" || event.kind == "calibration_done" ||
             event.kind == "participants_updated") {
    _emit_to_js(event.kind, event.payload);
  }
  // Any other kind is consumed and dropped.
}

}  // namespace gigrail

namespace gigrail {

// Hands out a shared copy, so the caller can use the server without the lock even while
// stop_engine lets it go. Null when no server is published.
std::shared_ptr<WebControlServer> AppAPI::_current_web_server() {
  std::lock_guard lock(_state_mutex);
  return _web_server;
}

// Collects what the server needs at its start: wizard values, saved settings and the callbacks.
// The callbacks refer to this object and its handlers, so the server must be stopped before either
// is destroyed.
WebControlConfig AppAPI::_web_control_config(live::AbletonOSCClient& osc_client) {
  WebControlConfig config;
  config.osc_client = &osc_client;
  // Listens on all IPv4 interfaces, so that tablets on the local network can connect.
  config.host = "0.0.0.0";
  config.port = WEB_CONTROL_PORT;
  config.pin = _pin;
  std::string logo_path;
  {
    std::lock_guard lock(_state_mutex);
    config.band_name = wizard_text(_wizard_values, "band_name");
    config.venue = wizard_text(_wizard_values, "venue");
    config.show_date = wizard_text(_wizard_values, "show_date");
    config.end_time = wizard_text(_wizard_values, "end_time");
    const std::string time_format = wizard_text(_wizard_values, "time_format");
    config.default_time_format = time_format.empty() ? "24h" : time_format;
    // Read directly: _lang() would lock the state mutex a second time on this thread, which
    // std::mutex does not allow.
    config.default_lang = _wizard_lang;
    logo_path = wizard_text(_wizard_values, "logo_path");
  }
  config.logo_data_url = logo_data_url(logo_path);  // read outside the lock: the file may be large
  const json settings = load_settings();
  config.initial_visible_order = setting_texts(settings, "visible_order");
  config.initial_chain_next = setting_texts(settings, "chain_markers");
  // Checked for its type because setting_or returns whatever is stored; a list saved under this
  // key becomes an empty object.
  const json plans = setting_or(settings, "loop_plans", json::object());
  config.initial_loop_plans = plans.is_object() ? plans : json::object();
  config.initial_song_loop_songs = setting_texts(settings, "song_loop_songs");
  config.initial_mixer_pinned_tracks = setting_texts(settings, "mixer_pinned_tracks");

  // A reference to a member, so the lambdas capturing it stay valid after this function returns.
  // The alias c serves only to fill the table and must not be captured.
  auto& handlers = _tablet_handlers;
  auto& c = config.callbacks;
  c.on_order_changed = [&handlers](const auto& order) { handlers.on_visible_order_changed(order); };
  c.on_chain_flags_changed = [&handlers](const auto& names) { handlers.on_chain_flags_changed(names); };
  c.on_loop_plan_changed = [&handlers](const json& plans) { handlers.on_loop_plan_changed(plans); };
  c.on_song_loop_changed = [&handlers](const auto& names) { handlers.on_song_loop_changed(names); };
  c.on_mixer_pinned_tracks_changed = [&handlers](const auto& names) { handlers.on_mixer_pinned_tracks_changed(names); };
  c.on_section_cue_changed = [&handlers](const json& cues) { handlers.on_web_section_cue_changed(cues); };
  // Asked anew on each call, so a change of peer role takes effect without a server restart.
  c.on_section_cue_allowed = [&handlers] { return handlers.peer_role() != PEER_ROLE_STANDBY; };

  // Presets and show information take the same methods as the window, so these must cope with
  // calls from server threads.
  c.on_list_presets = [this] { return list_presets(); };
  c.on_save_preset = [this](const std::optional<std::string>& name) { return save_preset(name); };
  c.on_load_preset = [this](const std::string& name) { return load_preset(name); };
  c.on_delete_preset = [this](const std::string& name) { return delete_preset(name); };
  c.on_update_show_info = [this](const std::string& band, const std::string& venue, const std::string& date,
                                 const std::string& end_time) { return update_show_info(band, venue, date, end_time); };

  c.on_manual_trigger = [&handlers](const std::string& name) { handlers.on_web_manual_trigger(name); };
  c.on_play_requested = [&handlers] { handlers.on_web_play_requested(); };
  c.on_stop_requested = [&handlers] { handlers.on_web_stop_requested(); };
  c.on_loop_cycle = [&handlers](const std::optional<std::string>& section, std::optional<double> position,
                                bool direct_infinite) { handlers.on_web_loop_cycle(section, position, direct_infinite); };
  c.on_loop_release = [&handlers] { handlers.on_web_loop_release(); };
  c.on_song_loop_toggle = [&handlers](const std::string& name) { handlers.on_web_song_loop_toggle(name); };
  c.on_metronome_toggle = [&handlers](bool enabled) { return handlers.on_web_metronome_toggle(enabled); };
  c.on_preroll_measures_changed = [&handlers](int measures) { handlers.on_web_preroll_measures_changed(measures); };

  c.on_track_mute_toggle = [&handlers](int index, bool muted) { return handlers.on_web_track_mute_toggle(index, muted); };
  c.on_track_solo_toggle = [&handlers](int index, bool soloed) {
    return handlers.on_web_track_solo_toggle(index, soloed);
  };
  c.on_track_routing_set = [&handlers](int index, const std::string& direction, const std::string& field,
                                       const std::string& value) {
    return handlers.on_web_track_routing_set(index, direction, field, value);
  };
  c.on_track_volume_set = [&handlers](int index, double volume) { return handlers.on_web_track_volume_set(index, volume); };
  c.on_master_volume_set = [&handlers](double volume) { return handlers.on_web_master_volume_set(volume); };
  c.on_master_cue_volume_set = [&handlers](double volume) { return handlers.on_web_master_cue_volume_set(volume); };
  c.on_master_routing_set = [&handlers](const std::string& field, const std::string& value) {
    return handlers.on_web_master_routing_set(field, value);
  };

  c.on_track_meter_subscribe = [&handlers](int index) { handlers.on_web_track_meter_subscribe(index); };
  c.on_track_meter_unsubscribe = [&handlers](int index) { handlers.on_web_track_meter_unsubscribe(index); };
  // The mixer's reads: the empty answer without an engine.
  const auto read = [&handlers](auto query, json empty) {
    // Wraps an engine query as a server callback. Asking for the inputs and outputs of track 3
    // runs query(*engine, 3), or answers {} when no engine is attached. The engine is looked up at
    // each call, not at set-up, since it does not exist yet when this table is filled. query and
    // empty are captured by copy because they are gone once read returns.
    return [&handlers, query, empty](auto... arguments) {
      const auto engine = handlers.attached_engine();
      return engine ? json(query(*engine, arguments...)) : empty;
    };
  };
  c.on_tracks_requested = read([](engine::EngineThread& e) { return e.get_tracks_state(); }, json::array());
  c.on_track_io_requested = read([](engine::EngineThread& e, int index) { return e.get_track_io_info(index); },
                                 json::object());
  c.on_track_channels_requested = read([](engine::EngineThread& e, int index, const std::string& direction) {
    return e.get_track_available_channels(index, direction);
  }, json::array());
  c.on_master_io_requested = read([](engine::EngineThread& e) { return e.get_master_io_info(); }, json::object());
  c.on_master_channels_requested =
      read([](engine::EngineThread& e) { return e.get_master_available_channels(); }, json::array());
  // The volume reads are written out because they answer a plain number, which read() would turn
  // into JSON; without an engine they give 0.0.
  c.on_track_volume_requested = [&handlers](int index) {
    const auto engine = handlers.attached_engine();
    return engine ? engine->get_track_volume(index) : 0.0;
  };
  c.on_master_volume_requested = [&handlers] {
    const auto engine = handlers.attached_engine();
    return engine ? engine->get_master_volume() : 0.0;
  };
  c.on_master_cue_volume_requested = [&handlers] {
    const auto engine = handlers.attached_engine();
    return engine ? engine->get_master_cue_volume() : 0.0;
  };

  c.on_jump_mapping_refresh_requested = [&handlers] { handlers.on_web_jump_mapping_refresh(); };
  c.on_get_song_sections = [&handlers](const std::string& song) { return handlers.song_sections(song); };
  // No engine gives an empty optional, so an unknown tempo stays distinct from any number.
  c.on_get_song_tempo = [&handlers](const std::string& song) {
    const auto engine = handlers.attached_engine();
    return engine ? engine->surveyed_tempo(song) : std::nullopt;
  };

  // The server is fetched when the callback runs: this table is filled before the server exists.
  c.on_first_client_connected = [this] {
    _latency_calibration.trigger(_tablet_handlers.attached_engine(), _current_web_server());
  };
  // Alerts skip the queue and so reach the page without waiting behind other events; they are not
  // written to the session log here.
  c.on_alert = [this](const std::string& name) {
    _emit_to_js("device_alert", {{"name", name}, {"at", wall_clock_seconds()}});
  };
  // Log lines and participant changes are queued instead, which leaves the file writing and the
  // page call to the poll thread.
  c.on_action_log = [this](const std::string& line) { _event_queue.put("log", line); };
  c.on_participants_changed = [this](const json& participants) { _event_queue.put("participants_updated", participants); };
  c.on_peer_pin_requested = [&handlers] { return handlers.peer_pin(); };
  c.on_role_requested = [&handlers] { return handlers.peer_role(); };
  return config;
}

// The values are stored even with no server running, and the next start puts them into its
// configuration. The lock is released before _current_web_server(), which takes the same mutex.
json AppAPI::update_show_info(const std::string& band_name, const std::string& venue, const std::string& show_date,
                              const std::string& end_time) {
  {
    std::lock_guard lock(_state_mutex);
    _wizard_values["band_name"] = band_name;
    _wizard_values["venue"] = venue;
    _wizard_values["show_date"] = show_date;
    _wizard_values["end_time"] = end_time;
  }
  if (const auto server = _current_web_server()) {
    server->set_show_info(band_name, venue, show_date);
    server->set_end_time(end_time);
  }
  return {{"ok", true}};
}

// The gigrail:: prefix here and in the preset methods below picks the free function; without it
// the name would find the member itself.
std::vector<std::string> AppAPI::list_presets() const { return gigrail::list_presets(); }

json AppAPI::save_preset(const std::optional<std::string>& name) { return gigrail::save_preset(name); }

json AppAPI::load_preset(const std::string& name) {
  const auto server = _current_web_server();
  PresetApplier apply;
  if (server) {
    // The captured copy keeps the server alive until the preset has been applied, even if
    // stop_engine runs meanwhile. With no server, apply stays empty.
    apply = [server](const std::vector<std::string>& order, const std::vector<std::string>& chain, const json& plans,
                     const std::vector<std::string>& song_loops) { server->apply_preset(order, chain, plans, song_loops); };
  }
  return gigrail::load_preset(name, apply);
}

json AppAPI::delete_preset(const std::string& name) { return gigrail::delete_preset(name); }

void AppAPI::set_peer_relay(std::shared_ptr<PeerRelayPort> relay) { _tablet_handlers.set_peer_relay(std::move(relay)); }

}  // namespace gigrail
