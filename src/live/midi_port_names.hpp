#pragma once
// Finding an existing MIDI port by the name the user gave it, whatever decoration the MIDI layer adds.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <rtmidi/RtMidi.h>

namespace gigrail::live {

inline constexpr double _WINDOWS_PORT_WAIT_TIMEOUT_S = 3.0;
inline constexpr double _WINDOWS_PORT_WAIT_INTERVAL_S = 0.2;

// Windows: the driver layer appends " N" to every name while loopMIDI and Live show the bare name, so a listed
// name matches when it equals `base_name` once one trailing space-and-digits group is removed. A prefix test
// would be wrong: "Gigrail" is a prefix of "Gigrail Reply 2". The first match wins.
std::optional<std::string> resolve_windows_port_name(const std::vector<std::string>& listed,
                                                     const std::string& base_name);

// The same resolution for the names `api` lists: WinMM as above; JACK "client:port" and ALSA
// "client:port client-id:port-id" by their port part; CoreMIDI as listed.
std::optional<std::string> resolve_listed_port_name(const std::vector<std::string>& listed,
                                                    const std::string& base_name, RtMidi::Api api);

using PortLister = std::function<std::vector<std::string>()>;

// Lists and resolves until a name matches or `timeout_s` has passed since the call, pausing `interval_s`
// between listings; always lists at least once. Blocks the calling thread.
std::optional<std::string> wait_for_listed_port(const PortLister& list_ports, const std::string& base_name,
                                                RtMidi::Api api,
                                                double timeout_s = _WINDOWS_PORT_WAIT_TIMEOUT_S,
                                                double interval_s = _WINDOWS_PORT_WAIT_INTERVAL_S);

}  // namespace gigrail::live
