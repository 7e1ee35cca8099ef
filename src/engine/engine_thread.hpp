#pragma once
// The show engine: one background thread per engine start that follows Live's playhead, checks each reading,
// stops Live at the end of every song, detects song changes and hands each new active song to the outputs.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/event_queue.hpp"
#include "engine/engine_web_control.hpp"
#include "engine/play_start_gate.hpp"
#include "engine/position_checks.hpp"
#include "engine/reading_cadence.hpp"
#include "live/midi_client.hpp"
#include "live/midi_confirmation_listener.hpp"
#include "live/osc_client.hpp"
#include "ltc/ltc_fallback_shadow.hpp"
#include "ltc/ltc_position_source.hpp"
#include "outputs/output_manager.hpp"
#include "show/auto_stop_controller.hpp"
#include "show/marker_engine.hpp"

namespace gigrail::engine {

// A section as the timed features key it: song, section name, start.
using SectionKey = std::tuple<std::string, std::string, double>;

class EngineThread {
 public:
  // Nothing runs until start(). The references and pointers must outlive the engine; `web_control_server`
  // and `ltc_position_source` may be null. Without `auto_stop_lead_beats` there is no automatic stop.
  EngineThread(outputs::OutputManager& output_manager, EventQueue& event_queue, live::AbletonOSCClient& osc_client,
               std::optional<double> auto_stop_lead_beats = std::nullopt,
               EngineWebControl* web_control_server = nullptr,
               ltc::LTCPositionSource* ltc_position_source = nullptr);
  ~EngineThread();  // stops and waits for every thread the engine started
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;
  EngineThread(EngineThread&&) = delete;
  EngineThread& operator=(EngineThread&&) = delete;

  // Runs the engine on its own thread. Once per object. Any thread.
  void start();
  // Sets the stop flag: the loop ends after its current pass. Any thread.
  void stop();
  // Waits for the engine thread to end, at most `timeout_s`; true when it has ended. Any thread.
  bool wait_until_finished(double timeout_s);

  // The show model, null until the engine thread has created it. Any thread.
  std::shared_ptr<show::MarkerEngine> marker_engine() const;

  // Operator actions (tablets, host window, controller, peer link). Each blocks for its whole sequence under
  // the transport lock and never throws. Any thread but the engine's.
  //
  // PLAY: the pre-roll on the tablets, then Live continues, then the playhead is proven on the active song.
  // On a standby `start_gate` replaces the pre-roll sleep; `on_start` runs just before the PLAY leaves,
  // `on_abort` when the sequence ends without sending it (both given together, or neither).
  void handle_play_request(bool skip_preroll = false, PlayStartGate* start_gate = nullptr,
                           const std::function<void()>& on_start = nullptr,
                           const std::function<void()>& on_abort = nullptr);
  // STOP while playing; while stopped (a double stop) the playhead goes to the first song.
  void handle_stop_request();
  // A tap on a song: jump to it while playing, reposition onto it while stopped.
  void notify_manual_trigger(const std::string& song_name);
  // The pre-roll bar count; any value (a value that is not a whole number counts as 0). Sends nothing.
  void handle_preroll_measures(const nlohmann::json& measures);
  // A relative jump of `seconds` at the live tempo while the engine plays; the beats sent, or null when
  // nothing was sent (not playing, no tempo, a transport sequence busy for 0.2 s). Any thread.
  std::optional<double> nudge_playback_seconds(double seconds);
  // Asks the remote script to rebuild its slot mapping (the tablets locked their grid again). Any thread.
  void request_jump_mapping_refresh();

  // Latency calibrations (engine_calibration.cpp), run once per process one after the other on the host's
  // background thread. Each blocks, first waits for Live stopped and the engine idle (a playing show is never
  // stopped or moved), and never throws.
  void _calibrate_stop_latency();
  void _calibrate_midi_stop_latency();
  // STOP and jumps go through the MIDI link this engine start. Any thread.
  bool midi_stop_mode_active() const { return _midi_stop_test_mode; }
  // The tempo the start-up survey read at the song's start; null before the survey or when it failed there.
  // Any thread.
  std::optional<double> surveyed_tempo(const std::string& song_name) const;
  // The stop flag is set: the engine is ending. Any thread.
  bool stop_requested() const { return _stop_flag.load(); }

  // The tablets' mixer (engine_mixer.cpp, engine_meters.cpp). Before the run has created the show model each
  // does nothing and answers its empty value. Reads query Live on the calling thread, one reply at a time;
  // writes are sent once, unconfirmed, and answer whether they were sent. Never throw. Any thread.
  nlohmann::json get_tracks_state();  // list of {index, name, muted, soloed, color}
  bool handle_track_mute_toggle(int track_index, bool muted);  // waits for a transport sequence in progress
  bool handle_track_solo_toggle(int track_index, bool soloed);
  bool handle_metronome_toggle(bool enabled);
  nlohmann::json get_track_io_info(int track_index);
  bool handle_track_routing_set(int track_index, const std::string& direction, const std::string& field,
                                const std::string& value);
  nlohmann::json get_track_available_channels(int track_index, const std::string& direction);
  double get_track_volume(int track_index);
  bool handle_track_volume_set(int track_index, double volume);  // clamped to 0..1; NaN sends nothing
  double get_master_volume();
  bool handle_master_volume_set(double volume);
  double get_master_cue_volume();
  bool handle_master_cue_volume_set(double volume);
  nlohmann::json get_master_io_info();
  bool handle_master_routing_set(const std::string& field, const std::string& value);
  nlohmann::json get_master_available_channels();
  // One watcher more or less of a track's output meter; its level is pushed to the tablets while watched.
  void handle_track_meter_subscribe(int track_index);
  void handle_track_meter_unsubscribe(int track_index);

 private:
  // Lets the OSC receiver thread reach the beat event and the server only while the engine lives.
  struct BeatSignal {
    EngineWebControl* server = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    bool beat = false;
    bool stop = false;
  };
  struct PendingCueJump {
    double target_beats = 0.0;
    double sent_at = 0.0;  // steady seconds
  };
  enum class PositionCommandRoute { absorbed, osc, midi };
  struct MarkerSurvey {
    std::map<std::string, double> tempos;
    std::map<std::string, int> numerators;
    std::map<std::string, int> denominators;
  };
  struct LiveLoopReading {
    bool on = false;
    std::optional<double> start;  // null when unreadable
    std::optional<double> end;
  };
  // What the last trusted pass saw, for the precise-stop thread (which never takes the transport lock).
  struct PreciseStopDecision {
    std::string song;
    bool stop_wanted = false;  // neither chained nor held by a loop
    double position_beats = 0.0;
    double read_at = 0.0;  // steady seconds
    std::optional<double> tempo;
    std::optional<show::ActiveLoop> active_loop;
  };
  enum class PreciseWaitOutcome {
    due,                       // the send instant has come
    no_position,               // nothing to anchor the coarse estimate on
    no_beat,                   // no beat pushed in time
    superseded_before_anchor,  // a newer action while waiting for the beat
    no_estimate,               // no estimate at the beat's arrival
    already_passed,            // the target lies before the anchored beat
    over_budget,               // the computed wait exceeds the safety budget
    ending,                    // the engine is ending
  };
  struct PreciseWait {
    PreciseWaitOutcome outcome = PreciseWaitOutcome::due;
    double anchored_beat = 0.0;
    double wait_s = 0.0;
  };
  // Lets the OSC receiver thread reach the meter replies only while the engine lives.
  struct MeterLink {
    explicit MeterLink(EngineThread* owner) : engine(owner) {}
    std::mutex mutex;
    EngineThread* engine;  // null once the engine is being destroyed
  };
  struct StopConfirmation {
    bool superseded = false;
    std::optional<double> delay_ms;  // null: not confirmed within the budget
  };

  // Thread body and its parts (engine_thread.cpp).
  void run();
  bool _start_up();  // false when the first marker refresh failed
  void _run_end_steps();
  void _release_live();  // quantization back, beat pushes off, reply port and MIDI link closed
  void _wait(double seconds);  // cut short by a beat push or the stop flag
  bool _stopping() const { return _stop_flag.load(); }

  // One pass (engine_loop.cpp).
  void _run_pass();
  void _decide_under_lock();
  void _check_deferred_startup_survey(double now);
  std::optional<double> _apply_cue_jump_mask(std::optional<double> t, double now);
  void _check_midi_position_confirmation();
  void _follow_without_position(double now);
  void _follow_position(double t, double now);
  void _leave_suppression(double& t);  // may replace t by a fresh reading
  void _follow_stopped_playhead();
  double _next_poll_interval();

  // Automatic stop (engine_auto_stop.cpp).
  bool _run_auto_stop_decision(double t);
  void _consider_precise_midi_stop(const show::MarkerPtr& current, double t, double lead);
  void _publish_precise_stop_decision(const show::MarkerPtr& current, double t, bool stop_wanted);
  double _lead_covering_precise_stop(double lead);
  double _reading_step_lead_beats(const show::MarkerPtr& song) const;
  void _stop_for_tablet_successor(const show::MarkerPtr& current, const show::MarkerPtr& destination, double t,
                                  double lead);
  void _end_of_set(const show::MarkerPtr& current, double t);
  void _log_final_position_later(const std::string& song, double threshold_beats);
  std::string _calibrated_latency_text() const;

  // Link state and timecode fallback (engine_link_state.cpp).
  void _mark_ableton_unresponsive();
  void _mark_ableton_responsive();
  void _observe_ltc_fallback_accuracy(double position_beats, std::optional<double> tempo,
                                      const show::MarkerPtr& marker);
  std::optional<double> _tempo_for(const show::MarkerPtr& marker) const;

  // Active song and trusted position (engine_thread.cpp).
  void _set_active_marker(const show::MarkerPtr& marker);
  void _mark_trusted_position(double t);
  bool _is_plausible_position(double t, double tolerance_beats = 20.0) const;
  void _dispatch(const show::MarkerPtr& marker);
  void _log(const std::string& line);
  std::optional<bool> _query_is_playing(double timeout_s);
  void _start_background(const std::string& name, std::function<void()> body);

  // Play, stop and tap (engine_play_stop.cpp).
  bool _play_under_lock(const show::MarkerPtr& current, bool skip_preroll, PlayStartGate* start_gate,
                        const std::function<void()>& on_start);  // true once PLAY was sent
  bool _light_play_check(double starting_t);
  void _reposition_after_continue(const show::MarkerPtr& song, double continued_at);
  void _stop_under_lock();
  void _trigger_under_lock(const show::MarkerPtr& song);
  long _next_trigger_generation();
  bool _sleep_unless_stopping(double seconds);  // false when the engine is ending

  // The STOP send point and its verification (engine_transport.cpp, engine_stop_verification.cpp).
  bool _send_stop_command();
  double _stop_lead_beats_for(const show::MarkerPtr& song) const;
  void _record_midi_position_latency_sample(double delay_ms);

  // Precise stop (engine_precise_stop.cpp).
  double _record_midi_latency_sample(double delay_ms);  // the new median; any thread
  void _schedule_precise_midi_stop(double target_beats, double tempo, long generation,
                                   double safety_timeout_s = 6.0);
  std::optional<double> _estimate_position_beats_at(double steady_instant) const;  // any thread
  bool _precise_stop_decision_holds(const std::string& song) const;               // any thread
  // Both precise schedulers: anchor on Live's next beat, then sleep to the instant of `target_beats`.
  PreciseWait _wait_for_precise_instant(double target_beats, double tempo, long generation, double safety_timeout_s);

  // Precise section-cue jump (engine_precise_cue.cpp).
  double _position_jump_lead_beats_for(std::optional<double> tempo) const;
  show::SubMarkerPtr _section_at(const show::MarkerPtr& song, double t) const;  // null between sections
  std::optional<std::string> _next_section_name_in_song(const show::MarkerPtr& song, double end_beats) const;
  void _consider_precise_cue_jump(const show::MarkerPtr& song, double t);  // the loop's live-view half
  void _schedule_precise_cue_jump(double send_at_beats, double tempo, SectionKey section_key, long generation,
                                  double safety_timeout_s = 6.0);
  bool _precise_cue_decision_holds(const SectionKey& section_key) const;  // any thread

  // Calibrations (engine_calibration.cpp).
  // Locked on true; false when the engine ends or Live has not answered for 5 s.
  bool _wait_until_show_idle(std::unique_lock<std::timed_mutex>& transport);
  bool _confirm_silent_zone(const show::MarkerPtr& end);                      // under the transport lock
  std::vector<double> _run_midi_stop_cycles(double duration_s);               // under the transport lock
  std::optional<bool> _ensure_transport_stopped(std::optional<long> generation, const std::string& context,
                                                bool holding_lock, std::optional<double> play_request_baseline);
  void _schedule_stop_verification(const std::string& context);

  // The MIDI transport link (engine_midi_link.cpp).
  bool _enable_midi_stop_at_startup();
  void _refresh_jump_mapping();
  bool _midi_link_open() const;
  bool _midi_confirmations_heard() const;  // MIDI stop mode with its reply listener
  double _last_stop_confirmation() const;  // wall-clock seconds, 0 before any
  void _close_midi_link();

  // Jumps and repositioning (engine_jumps.cpp, engine_reposition.cpp).
  void _send_jump_command(const show::MarkerPtr& marker);
  bool _jump_goes_by_midi(const show::MarkerPtr& marker);
  std::optional<int> _chronological_index_of(const show::MarkerPtr& marker);
  bool _send_section_cue_jump(double target_beats);
  void _record_section_cue_jump(double target_beats, PositionCommandRoute route, double sent_at,
                                double sent_at_wall);  // under the transport lock
  PositionCommandRoute _send_position_command(double target_beats);
  void _send_position_set(double target_beats);
  bool _reposition_while_stopped(const show::MarkerPtr& song, std::optional<long> generation);
  bool _reposition_while_stopped_via_playback(const show::MarkerPtr& song, std::optional<long> generation);
  bool _repair_unproven_reposition(const show::MarkerPtr& song, std::optional<long> generation,
                                   std::optional<double> first_landing);
  bool _repair_steps(const show::MarkerPtr& song, std::optional<long> generation,
                     std::optional<double> first_landing);
  void _continue_playing_and_settle(double settle_s);
  StopConfirmation _wait_for_stop_confirmation(double stopped_at_wall, std::optional<long> generation);
  bool _superseded(std::optional<long> generation) const;
  void _finalize_destination_after_stop(const show::MarkerPtr& destination, long generation);
  bool _destination_stop_confirmed(long generation, bool& superseded);

  // Operations whose full form is built with their own features (engine_seams.cpp).
  void _force_countin_muted();
  void _cut_announcement();
  void _preload_announcements();
  void _resync_countin_mute_state(double t);
  void _push_ltc_live_view_and_tts(const show::MarkerPtr& marker, double ltc_t);
  void _run_live_view_pass(double pass_start);

  // Housekeeping and start-up survey (engine_housekeeping.cpp, engine_live_loop_checks.cpp,
  // engine_startup_survey.cpp).
  void _housekeeping_loop();
  bool _near_stop_threshold();
  void _check_cue_point_changes();
  void _read_tempo_and_signature(std::optional<double>& last_pushed_tempo);
  void _push_song_information(bool near_threshold, std::optional<double> pushed_tempo);
  std::optional<double> _music_remaining_seconds(const show::MarkerPtr& current, double position,
                                                 double pushed_tempo);
  std::optional<LiveLoopReading> _read_live_loop();
  void _clear_stale_live_loop_at_startup();
  void _check_foreign_loop();
  void _run_deferred_startup_survey(const show::MarkerPtr& first_marker);
  MarkerSurvey _survey_marker_tempos();
  std::map<std::string, double> _compute_marker_durations();

  // Mixer and meters (engine_mixer.cpp, engine_meters.cpp).
  std::optional<live::OscValue> _query_track_value(std::string_view address, int track_index);
  std::vector<std::string> _query_track_list(std::string_view address, int track_index);
  std::optional<live::OscValue> _query_master_value(std::string_view address);
  std::vector<std::string> _query_master_list(std::string_view address);
  double _read_master_volume(std::string_view address);
  bool _send_clamped_volume(std::string_view address, std::optional<int> track_index, double volume);
  void _meter_poll_loop();
  void _on_meter_response(const live::OscArguments& arguments);

  // --- Construction arguments.
  outputs::OutputManager& _output_manager;
  EventQueue& _event_queue;
  live::AbletonOSCClient& _osc_client;
  EngineWebControl* const _web_control_server;
  ltc::LTCPositionSource* const _ltc_position_source;

  // --- Main loop.
  std::atomic<bool> _stop_flag{false};
  std::shared_ptr<BeatSignal> _beat_signal = std::make_shared<BeatSignal>();
  mutable std::mutex _engine_mutex;  // publishes `_engine` to other threads
  std::shared_ptr<show::MarkerEngine> _engine;
  std::optional<show::AutoStopController> _auto_stop;
  std::timed_mutex _transport_lock;  // every transport sequence and the decision part of each pass; not reentrant
  std::mutex _auto_stop_diag_lock;
  std::optional<TrustedPosition> _last_trusted_position;
  std::optional<double> _last_known_position_beats;
  double _last_known_position_at = 0.0;
  double _last_osc_success_at;  // steady seconds
  double _last_osc_success_wall;
  bool _ableton_unresponsive = false;
  std::optional<live::OscValue> _saved_quantization;
  ManualMoveStreak _manual_move_streak;
  ReadingCadence _reading_cadence;
  RejectedReadingStreak _rejected_reading_streak;
  std::optional<std::string> _precise_stop_scheduled_for;
  mutable std::mutex _precise_decision_lock;
  std::optional<PreciseStopDecision> _precise_decision;
  // The target of the last precise STOP that actually left, and when (steady seconds).
  struct PreciseStopSent {
    double target_beats = 0.0;
    double sent_at = 0.0;
  };
  std::optional<PreciseStopSent> _precise_stop_sent;  // under _precise_decision_lock

  // --- Play, stop and trigger generation.
  std::mutex _trigger_lock;  // increments of the generation
  std::atomic<long> _trigger_generation{0};
  std::atomic<bool> _transport_is_playing{false};
  std::atomic<bool> _suppress_until_playing{false};
  std::atomic<double> _play_request_time{0.0};  // steady seconds; 0 lets the first playing check run at once
  std::atomic<double> _last_stop_sent_at{0.0};  // steady seconds
  std::atomic<double> _last_cue_jump_sent_at{0.0};  // steady seconds
  double _last_manual_trigger_at = 0.0;
  std::atomic<int> _preroll_measures{1};

  // --- Jumps and repositioning.
  std::optional<PendingCueJump> _cue_jump_pending;
  std::optional<double> _midi_position_confirm_pending;  // send time, wall-clock seconds
  std::optional<bool> _last_reposition_proven;
  bool _last_reposition_playback_never_started = false;
  std::mutex _destination_correction_lock;

  // --- Precise stop, MIDI link and latency.
  std::atomic<bool> _midi_stop_test_mode{false};
  std::unique_ptr<live::MidiTransportClient> _midi_test_client;  // set once at start-up, before the loop
  std::unique_ptr<live::MidiConfirmationListener> _midi_confirm_listener;
  mutable std::mutex _midi_confirm_lock;  // the two arrival times below (written on the MIDI layer's thread)
  double _last_midi_confirm_at = 0.0;           // wall-clock seconds
  double _last_midi_position_confirm_at = 0.0;  // wall-clock seconds
  std::optional<double> _midi_stop_latency_ms;
  std::vector<double> _midi_stop_latency_samples_ms;
  mutable std::mutex _midi_latency_lock;  // the window above and its median (calibration and precise-stop threads)
  std::vector<double> _midi_position_latency_samples_ms;
  std::optional<double> _midi_position_latency_ms;
  std::optional<double> _stop_latency_ms;
  double _stop_latency_offset_ms = 0.0;
  std::atomic<bool> _calibration_in_progress{false};  // the OSC probe runs; the housekeeping pauses

  // --- Loops, section cues and count-in muting.
  std::optional<show::ActiveLoop> _active_loop;
  std::atomic<bool> _countin_muted{true};
  std::optional<SectionKey> _last_ticked_section;
  std::optional<SectionKey> _precise_cue_scheduled_for;
  std::optional<SectionKey> _announcement_fired_for;
  std::set<SectionKey> _auto_armed_sections;

  // --- Housekeeping and start-up survey.
  int _foreign_loop_reads = 0;
  bool _foreign_loop_flagged = false;
  bool _startup_survey_pending = true;
  std::optional<double> _startup_survey_deadline;
  double _startup_survey_last_check = 0.0;
  mutable std::mutex _survey_lock;  // the three surveyed maps, written by the survey, read by the housekeeping
  std::map<std::string, double> _marker_tempos;
  std::map<std::string, int> _marker_signature_numerators;
  std::map<std::string, int> _marker_signature_denominators;
  std::optional<double> _last_known_tempo;
  std::optional<std::string> _last_known_tempo_song;
  std::optional<int> _live_signature_numerator;
  std::optional<int> _live_signature_denominator;
  std::optional<std::string> _live_signature_song;

  // --- Voice announcements.
  bool _tts_enabled = false;

  // --- Timecode fallback.
  std::unique_ptr<ltc::LTCFallbackShadow> _ltc_fallback_shadow;
  int _ltc_fallback_shadow_failures = 0;

  // --- Mixer and meters.
  std::map<int, int> _meter_subscribers;  // track index -> subscriber count
  std::mutex _meter_lock;
  bool _meter_thread_running = false;
  bool _meter_listener_registered = false;
  int _meter_response_count = 0;
  std::shared_ptr<MeterLink> _meter_link = std::make_shared<MeterLink>(this);

  // --- Threads.
  std::thread _thread;
  std::thread _housekeeping_thread;
  std::mutex _finished_mutex;
  std::condition_variable _finished_changed;
  bool _finished = false;
  std::mutex _background_mutex;
  std::vector<std::thread> _background_threads;  // short-lived helpers, joined on destruction
};

}  // namespace gigrail::engine
