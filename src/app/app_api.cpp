#include "app/app_api.hpp"

#include <filesystem>

#include "app/host_texts.hpp"
#include "app/local_address.hpp"
#include "app/pin.hpp"
#include "core/presets.hpp"
#include "core/session_log.hpp"
#include "core/settings.hpp"
#include "core/thread_name.hpp"
#include "core/version.hpp"
#include "engine/engine_constants.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail {

using nlohmann::json;

namespace {

std::string wizard_text(const json& values, const char* key) {
  auto it = values.find(key);
  return (it != values.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

json setting_or(const json& settings, const char* key, json fallback) {
  auto it = settings.find(key);
  return it != settings.end() ? *it : fallback;
}

}  // namespace

AppAPI::AppAPI() : _pin(generate_pin()) {
  const json settings = load_settings();
  const std::string saved_lang = setting_or(settings, "wizard_lang", "").is_string()
                                     ? settings.value("wizard_lang", std::string())
                                     : std::string();
  _wizard_lang = is_supported_lang(saved_lang) ? saved_lang : system_default_lang();
}

AppAPI::~AppAPI() { stop_engine(); }

void AppAPI::set_page(std::shared_ptr<EnginePage> page) {
  std::lock_guard lock(_page_mutex);
  _page = std::move(page);
}

json AppAPI::get_ready_info(int port) const {
  return {{"address", "http://" + local_ip_hint() + ":" + std::to_string(port)}, {"pin", _pin}};
}

json AppAPI::set_wizard_lang(const std::string& code) {
  {
    std::lock_guard lock(_state_mutex);
    _wizard_lang = code;
  }
  if (is_supported_lang(code)) update_settings([&](json& settings) { settings["wizard_lang"] = code; });
  return {{"ok", true}};
}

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

json AppAPI::start_engine() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  // A listener left open by an earlier start (an engine that ended on its own) must not keep the reply port.
  _drop_osc_client();

  _osc_client = std::make_unique<live::AbletonOSCClient>();
  if (!_osc_client->start_listening()) {
    const std::string detail = _osc_client->last_error();
    const int port = _osc_client->listen_port();
    _osc_client.reset();
    return _port_busy_response(port, detail.empty() ? "std::system_error" : detail);
  }

  const auto reply = _osc_client->query(live::CUE_POINTS_GET_ADDRESS, {}, START_CUE_POINTS_TIMEOUT_S);
  if (!reply) {
    _drop_osc_client();
    return _failure("dlg_conn_fail_title", "dlg_conn_fail_msg", {});
  }
  bool has_end_marker = false;
  for (std::size_t i = 0; i + 1 < reply->size(); i += 2)  // name, position, ...; a trailing odd element is no name
    has_end_marker = has_end_marker || live::osc_as_text((*reply)[i]) == END_MARKER_NAME;
  if (!has_end_marker) {
    _drop_osc_client();
    return _failure("dlg_end_marker_missing_title", "dlg_end_marker_missing_msg",
                    {{"marker", std::string(END_MARKER_NAME)}});
  }

  _output_manager = std::make_unique<outputs::OutputManager>();
  _output_manager->set_error_callback([this](const std::string& name, const std::string& error) {
    _event_queue.put("log", "Erreur sortie " + name + " : " + error);
  });
  _engine_thread = std::make_unique<engine::EngineThread>(*_output_manager, _event_queue, *_osc_client,
                                                          engine::AUTO_STOP_LEAD_BEATS);
  _engine_thread->start();

  _append_session_log(std::string("=== Moteur démarré -- v") + std::string(PROGRAM_VERSION) + " ===");
  _start_poll_thread();
  _engine_started = true;
  return {{"success", true}};
}

void AppAPI::stop_engine() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  if (!_engine_started) return;
  _engine_started = false;
  _append_session_log("=== Moteur arrêté ===");
  _end_engine_thread();
  // The engine closes the listener on its way out; closing it here as well covers an engine that
  // already ended on its own (a failed first refresh), so the next start finds the reply port free.
  if (_osc_client) _osc_client->stop_listening();
  _stop_poll_thread();
}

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

std::string AppAPI::_lang() const {
  std::lock_guard lock(_state_mutex);
  return is_supported_lang(_wizard_lang) ? _wizard_lang : std::string(FALLBACK_LANG);
}

json AppAPI::_failure(const std::string& title_key, const std::string& message_key,
                      const std::map<std::string, std::string>& values) const {
  const std::string lang = _lang();
  return {{"success", false},
          {"error_title", format_text(host_text(lang, title_key), values)},
          {"error_message", format_text(host_text(lang, message_key), values)}};
}

json AppAPI::_port_busy_response(int port, const std::string& detail) {
  const std::map<std::string, std::string> values = {{"port", std::to_string(port)}, {"detail", detail}};
  _event_queue.put("log", format_text("Port {port} indisponible : {detail}", values));
  return _failure("dlg_port_busy_title", "dlg_port_busy_msg", values);
}

void AppAPI::_end_engine_thread() {
  if (_engine_thread) {
    _engine_thread->stop();
    // An engine still inside a pass after the wait is joined all the same: it holds the OSC client.
    _engine_thread->wait_until_finished(ENGINE_STOP_WAIT_S);
    _engine_thread.reset();
  }
  if (_output_manager) _output_manager->close_all();
  _output_manager.reset();
}

void AppAPI::_drop_osc_client() {
  _end_engine_thread();  // an engine that ended on its own still holds the client until it is destroyed
  if (!_osc_client) return;
  _osc_client->stop_listening();
  _osc_client.reset();
}

void AppAPI::_start_poll_thread() {
  if (_poll_thread.joinable()) return;
  _poll_stop = false;
  _poll_thread = std::thread([this] {
    set_current_thread_name("EventPoll");
    _poll_loop();
  });
}

void AppAPI::_stop_poll_thread() {
  _poll_stop = true;
  if (_poll_thread.joinable()) _poll_thread.join();
}

void AppAPI::_poll_loop() {
  while (!_poll_stop) {
    auto event = _event_queue.wait_pop(POLL_WAIT);
    if (!event) continue;
    try {
      _forward_event(*event);
    } catch (const std::exception& error) {
      _append_session_log(std::string("⚠️ Événement ") + event->kind + " non transmis : " + error.what());
    }
  }
}

void AppAPI::_forward_event(const Event& event) {
  if (event.kind == "log") {
    _append_session_log(event.payload.is_string() ? event.payload.get<std::string>() : event.payload.dump());
    _emit_to_js(event.kind, event.payload);
  } else if (event.kind == "status") {
    _append_session_log("[statut] " + (event.payload.is_string() ? event.payload.get<std::string>() : event.payload.dump()));
    _emit_to_js(event.kind, event.payload);
  } else if (event.kind == "markers_updated") {
    _emit_to_js(event.kind, {{"count", event.payload.is_array() ? event.payload.size() : 0}});
  } else if (event.kind == "ableton_link" || event.kind == "calibration_start" ||
             event.kind == "calibration_progress" || event.kind == "calibration_done" ||
             event.kind == "participants_updated") {
    _emit_to_js(event.kind, event.payload);
  }
  // Any other kind is consumed and dropped.
}

}  // namespace gigrail
