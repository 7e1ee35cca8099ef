#pragma once
// How early a STOP or a position jump must leave, and where a precise send is anchored. Positions in beats.
#include <optional>
#include <vector>

namespace gigrail::engine {

// The stop anticipation in beats. MIDI mode: the measured median as is (none: 0). OSC mode: the measured
// round trip raised to the floor of a real stop, plus the offset (none measured: the fixed default). No
// usable tempo gives the mode's default. Never above one beat.
double stop_lead_beats(bool midi_mode, std::optional<double> midi_latency_ms, std::optional<double> osc_latency_ms,
                       double offset_ms, std::optional<double> tempo);

// The position-jump anticipation in beats: the slowest confirmation of the window (landing early is free,
// landing late repeats the section's last click), at most one beat; 0 without a tempo or a sample.
double position_jump_lead_beats(std::optional<double> tempo, const std::vector<double>& latency_window_ms);

// The whole beat nearest to an estimate; an exact half goes to the even neighbour.
double anchor_beat(double estimated_beats);

// Middle value, or the mean of the two middle values; the window must not be empty.
double latency_median(std::vector<double> window_ms);

// Appends a sample and drops the oldest beyond `kept`.
void push_latency_sample(std::vector<double>& window_ms, double sample_ms, int kept);

}  // namespace gigrail::engine
