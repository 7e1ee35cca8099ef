#pragma once
// Timing figures of the show engine. Positions in beats, times in seconds.
namespace gigrail::engine {

inline constexpr double PLAYBACK_POLL_INTERVAL = 0.05;  // s, normal wait between passes
inline constexpr double TIGHT_POLL_INTERVAL = 0.015;    // s, wait near the automatic-stop threshold
inline constexpr double ADAPTIVE_POLL_APPROACH_BEATS = 1.5;  // threshold "near": distance in [0, this]
inline constexpr double ABLETON_UNRESPONSIVE_THRESHOLD_SECONDS = 3.0;
inline constexpr double AUTO_STOP_LEAD_BEATS = 0.5;
inline constexpr double CUE_JUMP_GRACE_S = 0.3;
inline constexpr double MIDI_POSITION_CONFIRM_GRACE_S = 1.0;
inline constexpr double PRECISE_STOP_SCHEDULE_WINDOW_S = 3.0;
inline constexpr double PRECISE_CUE_SCHEDULE_WINDOW_S = 3.0;
inline constexpr bool LTC_FALLBACK_SHADOW_ENABLED = true;
inline constexpr int LTC_FALLBACK_SHADOW_MAX_FAILURES = 5;
inline constexpr bool MIDI_JUMP_WHILE_PLAYING_ENABLED = true;
inline constexpr bool MIDI_POSITION_SET_ENABLED = true;

// Fixed figures of the loop.
inline constexpr double STARTUP_SETTLE_S = 0.2;            // lets the reply port settle before the first query
inline constexpr double STARTUP_SURVEY_WINDOW_S = 60.0;
inline constexpr double STARTUP_SURVEY_CHECK_INTERVAL_S = 2.0;
inline constexpr double PLAUSIBILITY_TOLERANCE_BEATS = 20.0;
inline constexpr double PLAY_REQUEST_GRACE_S = 0.35;       // Live reports playing a little after the request
inline constexpr double MANUAL_MOVE_TOLERANCE_BEATS = 0.25;
inline constexpr int MANUAL_MOVE_READINGS = 3;
inline constexpr double MANUAL_MOVE_MIN_DURATION_S = 0.4;
inline constexpr int STABILISED_READINGS = 2;
inline constexpr double STABILISED_MIN_DURATION_S = 0.5;
inline constexpr double CUE_JUMP_LANDING_TOLERANCE_BEATS = 1.0;
inline constexpr double POSITION_TIMEOUT_S = 1.0;
inline constexpr double STOPPED_POSITION_TIMEOUT_S = 0.3;
inline constexpr double PLAYING_STATE_TIMEOUT_S = 0.3;
inline constexpr double QUANTIZATION_TIMEOUT_S = 1.0;
inline constexpr double STOP_DEDUPLICATION_S = 0.2;        // a second STOP this soon is the same stop
inline constexpr double FINAL_POSITION_DELAY_S = 0.3;
inline constexpr double FINAL_POSITION_TIMEOUT_S = 0.3;
inline constexpr double OSC_STOP_LATENCY_FLOOR_MS = 96.0;  // below this the OSC stop is never faster in Live
inline constexpr double MAX_STOP_LEAD_BEATS = 1.0;
inline constexpr int LATENCY_SAMPLES_KEPT = 20;

}  // namespace gigrail::engine
