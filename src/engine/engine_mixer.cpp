// The tablets' mixer: Live's tracks, master and metronome, read on demand and written without confirmation.
#include <mutex>

#include "engine/engine_thread.hpp"
#include "engine/log_format.hpp"
#include "engine/mixer_values.hpp"
#include "live/osc_addresses.hpp"

namespace gigrail::engine {

using nlohmann::json;

namespace {

constexpr double TRACK_COUNT_TIMEOUT_S = 1.0;
// Applies to each query, not to a whole read: a track whose four queries all go unanswered costs 4
// x 0.5 = 2 s in get_tracks_state.
constexpr double MIXER_QUERY_TIMEOUT_S = 0.5;

// An empty vector becomes an empty JSON array, not null, so the tablets get a list in either case.
json text_list(const std::vector<std::string>& names) { return json(names); }

// Keeps a missing reply, "None", apart from a reply that came without values, "[]". The log of the
// master volume relies on that difference.
std::string reply_text(const std::optional<live::OscArguments>& reply) {
  if (!reply) return "None";
  std::string text = "[";
  for (std::size_t i = 0; i < reply->size(); ++i) text += (i ? ", " : "") + osc_value_text((*reply)[i]);
  return text + "]";
}

}  // namespace

// ---- Queries ----

// Per-track replies repeat the index first, so two tablets reading two tracks at once each get their own.
std::optional<live::OscValue> EngineThread::_query_track_value(std::string_view address, int track_index) {
  // The last argument is the index expected at the front of the reply. The value itself is
  // therefore at position 1, and a reply with fewer than two items counts as no answer.
  const auto reply = _osc_client.query(address, {std::int32_t(track_index)}, MIXER_QUERY_TIMEOUT_S,
                                       live::OscValue(std::int32_t(track_index)));
  if (!reply || reply->size() < 2) return std::nullopt;
  return (*reply)[1];
}

// Skips position 0, the repeated index, and turns the rest into text. A timeout and a track with
// nothing to list both give an empty vector, so callers cannot tell them apart.
std::vector<std::string> EngineThread::_query_track_list(std::string_view address, int track_index) {
  const auto reply = _osc_client.query(address, {std::int32_t(track_index)}, MIXER_QUERY_TIMEOUT_S,
                                       live::OscValue(std::int32_t(track_index)));
  std::vector<std::string> names;
  if (!reply) return names;
  for (std::size_t i = 1; i < reply->size(); ++i) names.push_back(osc_value_text((*reply)[i]));
  return names;
}

// Master replies carry no index, so the value is at the front, unlike in _query_track_value.
std::optional<live::OscValue> EngineThread::_query_master_value(std::string_view address) {
  const auto reply = _osc_client.query(address, {}, MIXER_QUERY_TIMEOUT_S);
  if (!reply || reply->empty()) return std::nullopt;
  return reply->front();
}

// With no index to skip, the whole reply is the list. As for tracks, a timeout gives an empty
// vector.
std::vector<std::string> EngineThread::_query_master_list(std::string_view address) {
  const auto reply = _osc_client.query(address, {}, MIXER_QUERY_TIMEOUT_S);
  std::vector<std::string> names;
  if (!reply) return names;
  for (const auto& value : *reply) names.push_back(osc_value_text(value));
  return names;
}

// ---- Tracks ----

// Without the transport lock: on a large set this takes seconds and must not hold up the loop.
json EngineThread::get_tracks_state() {
  json tracks = json::array();
  if (!marker_engine()) return tracks;
  const auto count_reply = _osc_client.query(live::NUM_TRACKS_GET_ADDRESS, {}, TRACK_COUNT_TIMEOUT_S);
  const auto count = count_reply && !count_reply->empty() ? whole_number(count_reply->front()) : std::nullopt;
  // No usable count gives the same empty array as an engine that is not started.
  if (!count) return tracks;
  // Each track is read with four queries, one after the other, so 40 tracks take 160 queries
  // besides the count. Tracks added or removed meanwhile do not change the number of rounds.
  for (int index = 0; index < *count; ++index) {
    const auto name = _query_track_value(live::TRACK_NAME_GET_ADDRESS, index);
    const auto mute = _query_track_value(live::TRACK_MUTE_GET_ADDRESS, index);
    const auto solo = _query_track_value(live::TRACK_SOLO_GET_ADDRESS, index);
    const auto colour = _query_track_value(live::TRACK_COLOR_GET_ADDRESS, index);
    const auto name_text = name ? live::osc_as_text(*name) : std::nullopt;
    const auto colour_number = colour ? live::osc_as_integer(*colour) : std::nullopt;
    // A missing answer does not drop the track. If all four time out, the entry still has its
    // index, the fallback name, muted and soloed false, and a null colour.
    tracks.push_back({{"index", index},
                      {"name", name_text ? *name_text : fallback_track_name(index)},
                      {"muted", mute && live::osc_is_true(*mute)},
                      {"soloed", solo && live::osc_is_true(*solo)},
                      {"color", colour_number ? json(track_colour_text(*colour_number)) : json()}});
  }
  return tracks;
}

// Takes the transport lock, so it waits for a PLAY, STOP or tap in progress; the solo below does
// not. True means the message was sent, not that Live applied it.
bool EngineThread::handle_track_mute_toggle(int track_index, bool muted) {
  if (!marker_engine()) return false;
  std::lock_guard lock(_transport_lock);
  _osc_client.send(live::TRACK_MUTE_SET_ADDRESS, {std::int32_t(track_index), std::int32_t(muted ? 1 : 0)});
  return true;
}

// The wanted state is sent as 1 or 0 rather than as a flip, so repeating the same request does no
// harm.
bool EngineThread::handle_track_solo_toggle(int track_index, bool soloed) {
  if (!marker_engine()) return false;
  _osc_client.send(live::TRACK_SOLO_SET_ADDRESS, {std::int32_t(track_index), std::int32_t(soloed ? 1 : 0)});
  return true;
}

// Makes eight queries in a row, so a silent Live can hold the caller for about 8 x 0.5 = 4 s. A
// routing that was not answered shows as "?", a list as empty.
json EngineThread::get_track_io_info(int track_index) {
  if (!marker_engine()) return json::object();
  const auto value_text = [&](std::string_view address) {
    const auto value = _query_track_value(address, track_index);
    return value ? osc_value_text(*value) : std::string("?");
  };
  json info = {{"index", track_index}};
  info["input_type"] = value_text(live::TRACK_INPUT_ROUTING_TYPE_GET_ADDRESS);
  info["input_channel"] = value_text(live::TRACK_INPUT_ROUTING_CHANNEL_GET_ADDRESS);
  info["output_type"] = value_text(live::TRACK_OUTPUT_ROUTING_TYPE_GET_ADDRESS);
  info["output_channel"] = value_text(live::TRACK_OUTPUT_ROUTING_CHANNEL_GET_ADDRESS);
  info["available_input_types"] = text_list(_query_track_list(live::TRACK_AVAILABLE_INPUT_TYPES_ADDRESS, track_index));
  info["available_input_channels"] =
      text_list(_query_track_list(live::TRACK_AVAILABLE_INPUT_CHANNELS_ADDRESS, track_index));
  info["available_output_types"] =
      text_list(_query_track_list(live::TRACK_AVAILABLE_OUTPUT_TYPES_ADDRESS, track_index));
  info["available_output_channels"] =
      text_list(_query_track_list(live::TRACK_AVAILABLE_OUTPUT_CHANNELS_ADDRESS, track_index));
  return info;
}

bool EngineThread::handle_track_routing_set(int track_index, const std::string& direction, const std::string& field,
                                            const std::string& value) {
  if (!marker_engine()) return false;
  // The pair of direction and field chooses the address; a pair without one is refused before
  // anything is sent. The value goes out as the text received, without being compared with the
  // available routings.
  const auto address = track_routing_set_address(direction, field);
  if (!address) return false;
  _osc_client.send(*address, {std::int32_t(track_index), value});
  return true;
}

json EngineThread::get_track_available_channels(int track_index, const std::string& direction) {
  if (!marker_engine()) return json::array();
  // Any direction other than "input" is read as output, with no error for an unknown word.
  const auto address = direction == "input" ? live::TRACK_AVAILABLE_INPUT_CHANNELS_ADDRESS
                                            : live::TRACK_AVAILABLE_OUTPUT_CHANNELS_ADDRESS;
  return text_list(_query_track_list(address, track_index));
}

// 0.0 stands for a fader at the bottom, but also for no engine, no reply or an unusable value.
double EngineThread::get_track_volume(int track_index) {
  if (!marker_engine()) return 0.0;
  const auto value = _query_track_value(live::TRACK_VOLUME_GET_ADDRESS, track_index);
  const auto volume = value ? clamped_level(*value) : std::nullopt;
  return volume.value_or(0.0);
}

// Shared by the track, master and cue faders. The presence of track_index decides the shape of the
// message: index then level for a track, level alone for the others. A volume that clamped_volume
// refuses sends nothing and returns false.
bool EngineThread::_send_clamped_volume(std::string_view address, std::optional<int> track_index, double volume) {
  const auto clamped = clamped_volume(volume);
  if (!clamped) return false;
  if (track_index)
    _osc_client.send(address, {std::int32_t(*track_index), float(*clamped)});
  else
    _osc_client.send(address, {float(*clamped)});
  return true;
}

bool EngineThread::handle_track_volume_set(int track_index, double volume) {
  if (!marker_engine()) return false;
  return _send_clamped_volume(live::TRACK_VOLUME_SET_ADDRESS, track_index, volume);
}

// ---- Master and metronome ----

double EngineThread::_read_master_volume(std::string_view address) {
  // A timeout, an empty reply or an unusable value all end as 0.0.
  const auto reply = _osc_client.query(address, {}, MIXER_QUERY_TIMEOUT_S);
  const auto volume = reply && !reply->empty() ? clamped_level(reply->front()) : std::nullopt;
  return volume.value_or(0.0);
}

double EngineThread::get_master_volume() {
  if (!marker_engine()) return 0.0;
  const auto reply = _osc_client.query(live::MASTER_VOLUME_GET_ADDRESS, {}, MIXER_QUERY_TIMEOUT_S);
  const auto volume = (reply && !reply->empty() ? clamped_level(reply->front()) : std::nullopt).value_or(0.0);
  // The raw reply is logged beside the result because 0.000 alone would not tell a lowered fader
  // from a timeout, which shows as "None".
  _log("[diag][Master] " + std::string(live::MASTER_VOLUME_GET_ADDRESS) + " -> " + fixed(volume, 3) +
       " (réponse brute: " + reply_text(reply) + ")");
  return volume;
}

bool EngineThread::handle_master_volume_set(double volume) {
  if (!marker_engine()) {
    _log("[diag][Master] Moteur non démarré : demande de volume master ignorée.");
    return false;
  }
  // Clamped before the log line so that the log shows the level passed on, not the one requested.
  const auto clamped = clamped_volume(volume);
  if (!clamped) return false;
  _log("[diag][Master] Envoi " + std::string(live::MASTER_VOLUME_SET_ADDRESS) + " volume=" + fixed(*clamped, 3));
  return _send_clamped_volume(live::MASTER_VOLUME_SET_ADDRESS, std::nullopt, *clamped);
}

double EngineThread::get_master_cue_volume() {
  if (!marker_engine()) return 0.0;
  return _read_master_volume(live::MASTER_CUE_VOLUME_GET_ADDRESS);
}

bool EngineThread::handle_master_cue_volume_set(double volume) {
  if (!marker_engine()) return false;
  return _send_clamped_volume(live::MASTER_CUE_VOLUME_SET_ADDRESS, std::nullopt, volume);
}

// Same conventions as get_track_io_info, "?" for an unanswered value and an empty list for an
// unanswered list, but for outputs only and with four queries.
json EngineThread::get_master_io_info() {
  if (!marker_engine()) return json::object();
  const auto value_text = [&](std::string_view address) {
    const auto value = _query_master_value(address);
    return value ? osc_value_text(*value) : std::string("?");
  };
  json info = json::object();
  info["output_type"] = value_text(live::MASTER_OUTPUT_ROUTING_TYPE_GET_ADDRESS);
  info["output_channel"] = value_text(live::MASTER_OUTPUT_ROUTING_CHANNEL_GET_ADDRESS);
  info["available_output_types"] = text_list(_query_master_list(live::MASTER_AVAILABLE_OUTPUT_TYPES_ADDRESS));
  info["available_output_channels"] = text_list(_query_master_list(live::MASTER_AVAILABLE_OUTPUT_CHANNELS_ADDRESS));
  return info;
}

// Returns false without sending when the field has no address; otherwise true as soon as the
// message is sent.
bool EngineThread::handle_master_routing_set(const std::string& field, const std::string& value) {
  if (!marker_engine()) return false;
  const auto address = master_routing_set_address(field);
  if (!address) return false;
  _osc_client.send(*address, {value});
  return true;
}

// Reads just the channel list, one query instead of the four of get_master_io_info.
json EngineThread::get_master_available_channels() {
  if (!marker_engine()) return json::array();
  return text_list(_query_master_list(live::MASTER_AVAILABLE_OUTPUT_CHANNELS_ADDRESS));
}

// Sends the wanted state as 1 or 0, without the transport lock and without reading it back.
bool EngineThread::handle_metronome_toggle(bool enabled) {
  if (!marker_engine()) return false;
  _osc_client.send(live::METRONOME_SET_ADDRESS, {std::int32_t(enabled ? 1 : 0)});
  return true;
}

}  // namespace gigrail::engine
