/*
 * Turns the name a user knows into the exact string the MIDI layer lists for that port. Each
 * listed name is stripped of what its API adds and compared for equality with the bare name, but
 * the full listed string is returned, so a caller can find it again in a later listing. The
 * waiting variant repeats this on fresh listings until a name matches or the deadline passes.
 */
#include "live/midi_port_names.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

namespace gigrail::live {
namespace {

// "Gigrail Reply 2" becomes "Gigrail Reply". "Pad2" stays whole because no space precedes its
// digits, and so does a name made only of digits. The returned view points into the caller's
// string.
std::string_view without_index_suffix(std::string_view name) {
  const auto last_non_digit = name.find_last_not_of("0123456789");
  const bool has_digits = last_non_digit != std::string_view::npos && last_non_digit + 1 < name.size();
  if (!has_digits || name[last_non_digit] != ' ') return name;
  return name.substr(0, last_non_digit);
}

// Cuts at the first colon only, so "client:a:b" gives "a:b"; a name without a colon is returned
// unchanged.
std::string_view after_client_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// ALSA lists "client:port 128:0"; the numeric address after the last space is not part of the port's name.
std::string_view without_alsa_address(std::string_view name) {
  const auto space = name.rfind(' ');
  return space == std::string_view::npos ? name : name.substr(0, space);
}

std::string_view port_part(std::string_view listed, RtMidi::Api api) {
  switch (api) {
    case RtMidi::WINDOWS_MM: return without_index_suffix(listed);
    case RtMidi::UNIX_JACK: return after_client_name(listed);
    case RtMidi::LINUX_ALSA: return without_alsa_address(after_client_name(listed));
    default: return listed;
  }
}

}  // namespace

std::optional<std::string> resolve_windows_port_name(const std::vector<std::string>& listed,
                                                     const std::string& base_name) {
  return resolve_listed_port_name(listed, base_name, RtMidi::WINDOWS_MM);
}

std::optional<std::string> resolve_listed_port_name(const std::vector<std::string>& listed,
                                                    const std::string& base_name, RtMidi::Api api) {
  const auto found = std::find_if(listed.begin(), listed.end(),
                                  [&](const std::string& name) { return port_part(name, api) == base_name; });
  if (found == listed.end()) return std::nullopt;
  return *found;
}

std::optional<std::string> wait_for_listed_port(const PortLister& list_ports, const std::string& base_name,
                                                RtMidi::Api api, double timeout_s, double interval_s) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps a change of the system time from shortening or prolonging the wait.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  while (true) {
    if (auto resolved = resolve_listed_port_name(list_ports(), base_name, api)) return resolved;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // The last listing falls on the deadline rather than up to one interval after it.
    const auto pause = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_s));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
  }
}

}  // namespace gigrail::live
