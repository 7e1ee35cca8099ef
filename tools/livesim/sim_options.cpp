/*
 * Turns the command line into a SimOptions, or into nothing plus a reason. Options that take a
 * value are looked up in a map of setters writing straight into the result, while plain switches
 * are compared by name. Checks that concern ranges, and the two forms of the silence option, wait
 * until all arguments are read. The first argument that cannot be used ends the parsing.
 */
#include "sim_options.hpp"

#include <charconv>
#include <functional>
#include <map>

namespace livesim {

const char* const USAGE_TEXT = R"(usage: gigrail-livesim [options]
  --set FILE               the Live set to load (JSON, see README.md)
  --trace FILE             write the event trace (one JSON object per line)
  --osc-port N             AbletonOSC command port (11000)
  --reply-port N           port the replies go to on the sender's address (11001)
  --control-port N         the control channel's UDP port on 127.0.0.1 (11010)
  --tick-ms MS             AbletonOSC's processing period (100)
  --tick-jitter-ms MS      each tick late by a random 0..MS (0)
  --beat-delay-ms MS       beat pushes leave MS after the beat (0)
  --beat-jitter-ms MS      plus a random 0..MS (0)
  --seed N                 random seed (tick phase, jitter, loss); default from the clock
  --no-midi                no MIDI side at all
  --exit-with-parent       end when the process that started it ends (tests: no simulator outlives a crash)
faults:
  --reply-loss RATE        drop each outgoing OSC message with probability RATE (0..1)
  --reply-latency-ms MS    extra delay on every OSC reply
  --silence-s S            answer nothing for S seconds from start ("until_told" for ever)
  --ignore-stops N         ignore the next N STOPs (MIDI or OSC)
  --midi-unwired           MIDI ports open, notes ignored, no confirmations
  --confirmation-delay-ms MS  hold MIDI confirmations back MS
  --frozen                 the audio engine hangs: playing, but the playhead does not move
)";

namespace {

// Accepts the text only if all of it is the number: "100" passes and "100ms" fails, because just 3
// of its 5 characters are used. stod reports empty or out-of-range text by throwing, from_chars by
// an error code, and both become false. For a 16-bit port, 70000 is therefore refused rather than
// wrapped.
template <typename T>
bool parse_number(const std::string& text, T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    try {
      std::size_t used = 0;
      value = static_cast<T>(std::stod(text, &used));
      return used == text.size();
    } catch (const std::exception&) {
      return false;
    }
  } else {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
  }
}

}  // namespace

// An empty result has two meanings: with help set the usage was asked for and error is untouched,
// otherwise error says what was wrong.
std::optional<SimOptions> parse_sim_options(int argc, char** argv, std::string& error, bool& help) {
  SimOptions options;
  help = false;
  bool silence_set = false;
  std::string silence;
  using Setter = std::function<bool(const std::string&)>;
  // Makes a setter for a numeric field of whatever type it has, which selects the matching branch
  // of parse_number. The setter holds a reference into options, so it must not outlive this call.
  const auto number = [](auto& field) { return Setter([&field](const std::string& text) { return parse_number(text, field); }); };
  const std::map<std::string, Setter> valued = {
      {"--set", [&](const std::string& v) { options.set_path = v; return true; }},
      {"--trace", [&](const std::string& v) { options.trace_path = v; return true; }},
      {"--osc-port", number(options.osc.command_port)},
      {"--reply-port", number(options.osc.reply_port)},
      {"--control-port", number(options.control_port)},
      {"--tick-ms", number(options.osc.tick_period_ms)},
      {"--tick-jitter-ms", number(options.osc.tick_jitter_ms)},
      {"--beat-delay-ms", number(options.osc.beat_delay_ms)},
      {"--beat-jitter-ms", number(options.osc.beat_jitter_ms)},
      {"--seed", number(options.seed)},
      {"--reply-loss", number(options.faults.reply_loss_rate)},
      {"--reply-latency-ms", number(options.faults.reply_latency_ms)},
      {"--silence-s", [&](const std::string& v) { silence = v; silence_set = true; return true; }},
      {"--ignore-stops", number(options.faults.ignore_stops)},
      {"--confirmation-delay-ms", number(options.faults.confirmation_delay_ms)},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      help = true;
      return std::nullopt;
    }
    if (argument == "--no-midi") {
      options.midi = false;
    } else if (argument == "--exit-with-parent") {
      options.exit_with_parent = true;
    } else if (argument == "--midi-unwired") {
      options.faults.midi_unwired = true;
    } else if (argument == "--frozen") {
      options.faults.frozen = true;
    } else if (const auto found = valued.find(argument); found != valued.end()) {
      // The bound is tested first, so an option standing last without its value is reported and
      // argv is not read past its end.
      if (i + 1 >= argc || !found->second(argv[i + 1])) {
        error = "bad or missing value for " + argument;
        return std::nullopt;
      }
      // Steps over the value just used, so it is not taken for an option itself. An option given
      // twice keeps its last value.
      ++i;
    } else {
      error = "unknown option " + argument;
      return std::nullopt;
    }
  }
  // The text is interpreted only here because it may be a word or a number of seconds; "2.5"
  // becomes 2500000 microseconds, still counted from the start rather than from the clock's
  // origin.
  if (silence_set) {
    double seconds = 0.0;
    if (silence == "until_told")
      options.faults.silent_until_told = true;
    else if (parse_number(silence, seconds) && seconds >= 0.0)
      options.faults.silent_until_us = static_cast<std::int64_t>(seconds * 1e6);  // relative; made absolute at start
    else {
      error = "bad value for --silence-s";
      return std::nullopt;
    }
  }
  // The tick period may not be zero, since the tick loop advances by it; zero is fine for jitter
  // and beat delay, where it means none. Both ends of the loss range are allowed: 0 loses nothing
  // and 1 everything.
  if (options.osc.tick_period_ms <= 0.0 || options.osc.tick_jitter_ms < 0.0 || options.osc.beat_delay_ms < 0.0 ||
      options.osc.beat_jitter_ms < 0.0 || options.faults.reply_loss_rate < 0.0 || options.faults.reply_loss_rate > 1.0) {
    error = "timing values must be positive and the loss rate within 0..1";
    return std::nullopt;
  }
  return options;
}

}  // namespace livesim
