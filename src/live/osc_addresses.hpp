/*
 * Compile-time text constants for the OSC traffic with Live, one per property or action. The path
 * tells the use: "get" asks for a value, "set" writes one, "start_listen" and "stop_listen" switch
 * a push on and off, and the remaining paths act on the transport. A request and its reply share
 * one address, so the same constant serves to send a query and to find its answer.
 */
#pragma once
// Every AbletonOSC address the program uses. Per-track replies repeat the track index as their first
// argument (query them with expect_first_arg); master replies carry no index.

#include <string_view>

namespace gigrail::live {

// Song and transport.
inline constexpr std::string_view CUE_POINTS_GET_ADDRESS = "/live/song/get/cue_points";
// Measured in beats, not seconds, like the loop and clip times below.
inline constexpr std::string_view CURRENT_SONG_TIME_GET_ADDRESS = "/live/song/get/current_song_time";
inline constexpr std::string_view IS_PLAYING_GET_ADDRESS = "/live/song/get/is_playing";
inline constexpr std::string_view TEMPO_GET_ADDRESS = "/live/song/get/tempo";
inline constexpr std::string_view SIGNATURE_NUMERATOR_GET_ADDRESS = "/live/song/get/signature_numerator";
inline constexpr std::string_view SIGNATURE_DENOMINATOR_GET_ADDRESS = "/live/song/get/signature_denominator";
inline constexpr std::string_view METRONOME_GET_ADDRESS = "/live/song/get/metronome";
inline constexpr std::string_view METRONOME_SET_ADDRESS = "/live/song/set/metronome";
// Live's global launch quantization: while the transport runs, a cue jump waits for the next
// boundary this setting defines.
inline constexpr std::string_view QUANTIZATION_GET_ADDRESS = "/live/song/get/clip_trigger_quantization";
inline constexpr std::string_view QUANTIZATION_SET_ADDRESS = "/live/song/set/clip_trigger_quantization";
// With this value jumps and clip launches take effect at once instead of waiting for a boundary.
inline constexpr int QUANTIZATION_NONE = 0;
inline constexpr std::string_view TRANSPORT_PLAY_ADDRESS = "/live/song/start_playing";
// Resumes from the current playback position, whereas start_playing begins at the insert marker.
inline constexpr std::string_view TRANSPORT_CONTINUE_ADDRESS = "/live/song/continue_playing";
inline constexpr std::string_view TRANSPORT_STOP_ADDRESS = "/live/song/stop_playing";
inline constexpr std::string_view CUE_JUMP_ADDRESS = "/live/song/cue_point/jump";
// Takes an absolute position in beats; jump_by below takes a distance from the current position,
// negative to go back.
inline constexpr std::string_view CURRENT_SONG_TIME_SET_ADDRESS = "/live/song/set/current_song_time";
inline constexpr std::string_view SONG_JUMP_BY_ADDRESS = "/live/song/jump_by";
inline constexpr std::string_view LOOP_GET_ADDRESS = "/live/song/get/loop";
// The loop is held as start and length, not start and end: start 16 with length 8 loops from beat
// 16 to beat 24.
inline constexpr std::string_view LOOP_START_GET_ADDRESS = "/live/song/get/loop_start";
inline constexpr std::string_view LOOP_LENGTH_GET_ADDRESS = "/live/song/get/loop_length";
inline constexpr std::string_view LOOP_SET_ADDRESS = "/live/song/set/loop";
inline constexpr std::string_view LOOP_START_SET_ADDRESS = "/live/song/set/loop_start";
inline constexpr std::string_view LOOP_LENGTH_SET_ADDRESS = "/live/song/set/loop_length";
// Only switches the push on. The beats themselves arrive on BEAT_ADDRESS, so a listener has to be
// registered there and not on this address.
inline constexpr std::string_view BEAT_START_LISTEN_ADDRESS = "/live/song/start_listen/beat";
inline constexpr std::string_view BEAT_STOP_LISTEN_ADDRESS = "/live/song/stop_listen/beat";
inline constexpr std::string_view BEAT_ADDRESS = "/live/song/get/beat";  // pushed; 1 marks a downbeat

// Tracks and arrangement (track indexes from 0 in Live's track order).
inline constexpr std::string_view TRACK_NAMES_GET_ADDRESS = "/live/song/get/track_names";
// Names, lengths and start times of a track's arrangement clips come from three separate queries.
// The entries at the same place in each list describe the same clip, provided the arrangement did
// not change between the queries.
inline constexpr std::string_view TRACK_ARRANGEMENT_CLIPS_NAME_GET_ADDRESS = "/live/track/get/arrangement_clips/name";
inline constexpr std::string_view TRACK_ARRANGEMENT_CLIPS_LENGTH_GET_ADDRESS =
    "/live/track/get/arrangement_clips/length";
inline constexpr std::string_view TRACK_ARRANGEMENT_CLIPS_START_TIME_GET_ADDRESS =
    "/live/track/get/arrangement_clips/start_time";
inline constexpr std::string_view NUM_TRACKS_GET_ADDRESS = "/live/song/get/num_tracks";
// Asks for one track by index, while the song-level track_names query above returns many names in
// one reply.
inline constexpr std::string_view TRACK_NAME_GET_ADDRESS = "/live/track/get/name";
inline constexpr std::string_view TRACK_MUTE_GET_ADDRESS = "/live/track/get/mute";
inline constexpr std::string_view TRACK_MUTE_SET_ADDRESS = "/live/track/set/mute";
inline constexpr std::string_view TRACK_SOLO_GET_ADDRESS = "/live/track/get/solo";
inline constexpr std::string_view TRACK_SOLO_SET_ADDRESS = "/live/track/set/solo";
inline constexpr std::string_view TRACK_COLOR_GET_ADDRESS = "/live/track/get/color";  // low 24 bits: RGB
// The fader position on Live's own scale from 0 to 1, not a level in decibels.
inline constexpr std::string_view TRACK_VOLUME_GET_ADDRESS = "/live/track/get/volume";
inline constexpr std::string_view TRACK_VOLUME_SET_ADDRESS = "/live/track/set/volume";
// A momentary reading from 0 to 1, unrelated to the fader scale above.
inline constexpr std::string_view TRACK_OUTPUT_METER_GET_ADDRESS = "/live/track/get/output_meter_level";
// Live splits a routing in two: the type selects the source or destination, and the channel
// selects one of the inputs or outputs that it offers.
inline constexpr std::string_view TRACK_INPUT_ROUTING_TYPE_GET_ADDRESS = "/live/track/get/input_routing_type";
inline constexpr std::string_view TRACK_INPUT_ROUTING_CHANNEL_GET_ADDRESS = "/live/track/get/input_routing_channel";
inline constexpr std::string_view TRACK_OUTPUT_ROUTING_TYPE_GET_ADDRESS = "/live/track/get/output_routing_type";
inline constexpr std::string_view TRACK_OUTPUT_ROUTING_CHANNEL_GET_ADDRESS = "/live/track/get/output_routing_channel";
inline constexpr std::string_view TRACK_AVAILABLE_INPUT_TYPES_ADDRESS = "/live/track/get/available_input_routing_types";
// The channels on offer depend on the routing type currently set, so a list read before a change
// of type no longer applies after it.
inline constexpr std::string_view TRACK_AVAILABLE_INPUT_CHANNELS_ADDRESS =
    "/live/track/get/available_input_routing_channels";
inline constexpr std::string_view TRACK_AVAILABLE_OUTPUT_TYPES_ADDRESS =
    "/live/track/get/available_output_routing_types";
inline constexpr std::string_view TRACK_AVAILABLE_OUTPUT_CHANNELS_ADDRESS =
    "/live/track/get/available_output_routing_channels";
// When both parts change, set the type before the channel, since the channel is chosen from those
// of the current type.
inline constexpr std::string_view TRACK_INPUT_ROUTING_TYPE_SET_ADDRESS = "/live/track/set/input_routing_type";
inline constexpr std::string_view TRACK_INPUT_ROUTING_CHANNEL_SET_ADDRESS = "/live/track/set/input_routing_channel";
inline constexpr std::string_view TRACK_OUTPUT_ROUTING_TYPE_SET_ADDRESS = "/live/track/set/output_routing_type";
inline constexpr std::string_view TRACK_OUTPUT_ROUTING_CHANNEL_SET_ADDRESS = "/live/track/set/output_routing_channel";

// Master (replies carry no index).
inline constexpr std::string_view MASTER_VOLUME_GET_ADDRESS = "/live/song/get/master_volume";
inline constexpr std::string_view MASTER_VOLUME_SET_ADDRESS = "/live/song/set/master_volume";
// The level of the cue (preview) output, separate from the master fader.
inline constexpr std::string_view MASTER_CUE_VOLUME_GET_ADDRESS = "/live/song/get/master_cue_volume";
inline constexpr std::string_view MASTER_CUE_VOLUME_SET_ADDRESS = "/live/song/set/master_cue_volume";
inline constexpr std::string_view MASTER_OUTPUT_ROUTING_TYPE_GET_ADDRESS = "/live/song/get/master_output_routing_type";
inline constexpr std::string_view MASTER_OUTPUT_ROUTING_CHANNEL_GET_ADDRESS =
    "/live/song/get/master_output_routing_channel";
inline constexpr std::string_view MASTER_AVAILABLE_OUTPUT_TYPES_ADDRESS =
    "/live/song/get/master_available_output_routing_types";
inline constexpr std::string_view MASTER_AVAILABLE_OUTPUT_CHANNELS_ADDRESS =
    "/live/song/get/master_available_output_routing_channels";
// The same order holds as for tracks: type first, then channel.
inline constexpr std::string_view MASTER_OUTPUT_ROUTING_TYPE_SET_ADDRESS = "/live/song/set/master_output_routing_type";
inline constexpr std::string_view MASTER_OUTPUT_ROUTING_CHANNEL_SET_ADDRESS =
    "/live/song/set/master_output_routing_channel";

}  // namespace gigrail::live
