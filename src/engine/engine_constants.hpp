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

// Play and stop.
inline constexpr double PREROLL_ANNOUNCE_SECONDS = 2.0;  // the tablets show the song name, then count
inline constexpr double PLAY_START_WAIT_MARGIN_S = 3.0;  // a prepared PLAY waits this much beyond the pre-roll
inline constexpr double PLAY_VERIFY_WINDOW_S = 0.45;
inline constexpr double STOP_VERIFY_DELAY_S = 0.5;
inline constexpr int STOP_VERIFY_MAX_RETRIES = 2;
inline constexpr double STOP_VERIFY_RETRY_SETTLE_S = 0.3;
inline constexpr double STOP_VERIFY_LOCK_TIMEOUT_S = 1.0;
inline constexpr double PLAY_ALREADY_CORRECT_BEATS = 0.8;
inline constexpr double PLAY_FAR_READING_BEATS = 5.0;
inline constexpr double PLAY_CONVERGED_BEATS = 0.5;
inline constexpr double PLAY_LONG_BUDGET_AFTER_BEATS = 300.0;  // songs this far in take longer to land on
inline constexpr double PLAY_REPOSITION_BUDGET_S = 0.5;
inline constexpr double PLAY_LONG_REPOSITION_BUDGET_S = 1.5;
inline constexpr double CONTINUE_SETTLE_S = 0.08;  // between continuing and positioning
inline constexpr double DOUBLE_STOP_TOLERANCE_BEATS = 0.6;
inline constexpr double POLLED_POSITION_TIMEOUT_S = 0.12;

// Jumps and repositioning.
inline constexpr int MIDI_JUMP_MAX_SLOTS = 720;
inline constexpr bool REPOSITION_REPAIR_ENABLED = true;
inline constexpr double REPOSITION_REPAIR_BARRIER_S = 0.6;
inline constexpr double REPOSITION_POSITION_SETTLE_S = 0.02;  // between the position and the STOP
inline constexpr double REPOSITION_STOP_CONFIRM_BUDGET_S = 0.3;
inline constexpr double REPAIR_BAND_BELOW_BEATS = 0.5;
inline constexpr double REPAIR_BAND_ABOVE_BEATS = 1.5;
inline constexpr double REPAIR_RISING_BEATS = 0.001;
inline constexpr double REPAIR_READING_PAUSE_S = 0.01;
inline constexpr double REPAIR_STOP_SPACING_S = 0.21;  // just past the send point's de-duplication
inline constexpr double RECENT_MIDI_CONFIRM_WINDOW_S = 0.5;
inline constexpr double DESTINATION_CONFIRM_BUDGET_S = 1.5;
inline constexpr double DESTINATION_PLAYING_TIMEOUT_S = 0.15;
inline constexpr double NUDGE_LOCK_TIMEOUT_S = 0.2;

}  // namespace gigrail::engine
