// STOP note to stop confirmation, through MidiTransportClient and MidiConfirmationListener, side by side with a
// bare RtMidi loop on the same JACK server. Each path has its own responder that plays the remote script: it
// answers a STOP note-on with the confirmation note from its MIDI callback, as fast as JACK lets it.
//
// Usage (a private jackd at period 64): scripts/isolated-test --jack -- midi_roundtrip_bench [rounds]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <rtmidi/RtMidi.h>

#include "core/wall_clock.hpp"
#include "live/midi_client.hpp"
#include "live/midi_confirmation_listener.hpp"
#include "live/midi_port_names.hpp"

namespace {

using namespace gigrail;
using namespace gigrail::live;

constexpr double CONFIRMATION_TIMEOUT_S = 0.5;

void open_listed(RtMidi& port, const std::string& name, const std::string& own_name) {
  const auto resolved = wait_for_listed_port(
      [&port] {
        std::vector<std::string> names;
        for (unsigned i = 0; i < port.getPortCount(); ++i) names.push_back(port.getPortName(i));
        return names;
      },
      name, RtMidi::UNIX_JACK);
  for (unsigned i = 0; resolved && i < port.getPortCount(); ++i) {
    if (port.getPortName(i) == *resolved) {
      port.openPort(i, own_name);
      return;
    }
  }
  std::fprintf(stderr, "no JACK port named %s\n", name.c_str());
  std::exit(2);
}

// The remote script's part: STOP in, confirmation out, from the MIDI callback.
class Responder {
 public:
  Responder(const std::string& commands_port, const std::string& reply_port)
      : _in(RtMidi::UNIX_JACK, "responder"), _out(RtMidi::UNIX_JACK, "responder") {
    _in.setCallback(&Responder::on_message, this);
    open_listed(_in, commands_port, "commands from " + commands_port);
    open_listed(_out, reply_port, "replies to " + reply_port);
  }
  // The input first: its callback sends on the output.
  ~Responder() { close_midi_ports({&_in, &_out}); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

 private:
  static void on_message(double, std::vector<unsigned char>* message, void* self_pointer) {
    const auto& m = *message;
    if (m.size() < 3 || m[0] != (NOTE_ON_STATUS | STOP_CHANNEL) || m[1] != STOP_NOTE || m[2] == 0) return;
    auto* self = static_cast<Responder*>(self_pointer);
    const MidiMessage on = note_on({CONFIRM_CHANNEL, CONFIRM_NOTE}, COMMAND_VELOCITY);
    const MidiMessage off = note_off({CONFIRM_CHANNEL, CONFIRM_NOTE});
    self->_out.sendMessage(on.data(), on.size());
    self->_out.sendMessage(off.data(), off.size());
  }

  RtMidiIn _in;
  RtMidiOut _out;
};

// The latest confirmation time, waited for by the measuring thread.
class Arrivals {
 public:
  void record(double arrived_at_s) {
    std::lock_guard lock(_mutex);
    _latest_s = arrived_at_s;
    _changed.notify_all();
  }
  std::optional<double> wait_after(double sent_at_s) {
    std::unique_lock lock(_mutex);
    const bool arrived = _changed.wait_for(lock, std::chrono::duration<double>(CONFIRMATION_TIMEOUT_S),
                                           [&] { return _latest_s >= sent_at_s; });
    if (!arrived) return std::nullopt;
    return _latest_s;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  double _latest_s = 0.0;
};

// The reference: RtMidi alone, the same two messages, the same kind of callback.
class BareLoop {
 public:
  BareLoop() : _out(RtMidi::UNIX_JACK, "bare"), _in(RtMidi::UNIX_JACK, "bare") {
    _in.setCallback(&BareLoop::on_message, this);
    _out.openVirtualPort("bare commands");
    _in.openVirtualPort("bare replies");
  }
  ~BareLoop() { close_midi_ports({&_in, &_out}); }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;
  bool send_stop() {
    const MidiMessage on = note_on({STOP_CHANNEL, STOP_NOTE}, COMMAND_VELOCITY);
    const MidiMessage off = note_off({STOP_CHANNEL, STOP_NOTE});
    _out.sendMessage(on.data(), on.size());
    _out.sendMessage(off.data(), off.size());
    return true;
  }
  Arrivals arrivals;

 private:
  static void on_message(double, std::vector<unsigned char>* message, void* self_pointer) {
    const double arrived_at_s = wall_clock_seconds();
    const auto& m = *message;
    if (m.size() >= 3 && m[0] == (NOTE_ON_STATUS | CONFIRM_CHANNEL) && m[1] == CONFIRM_NOTE && m[2] > 0)
      static_cast<BareLoop*>(self_pointer)->arrivals.record(arrived_at_s);
  }

  RtMidiOut _out;
  RtMidiIn _in;
};

struct Figures {
  double median_ms = 0.0;
  double p99_ms = 0.0;
};

Figures figures(std::vector<double> samples_ms) {
  std::sort(samples_ms.begin(), samples_ms.end());
  const auto at = [&](double share) {
    return samples_ms[std::min(samples_ms.size() - 1, static_cast<std::size_t>(share * samples_ms.size()))];
  };
  const std::size_t n = samples_ms.size();
  const double median = n % 2 ? samples_ms[n / 2] : (samples_ms[n / 2 - 1] + samples_ms[n / 2]) / 2.0;
  return {median, at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (midi_backend() != RtMidi::UNIX_JACK) {
    std::fprintf(stderr, "this benchmark compares JACK paths; this machine's MIDI layer is another\n");
    return 2;
  }

  MidiTransportClient client;
  Arrivals client_arrivals;
  MidiConfirmationListener listener;
  if (!client.open() || !listener.open([&](double at) { client_arrivals.record(at); })) {
    std::fprintf(stderr, "cannot open the program's ports: %s / %s\n", client.last_error().c_str(),
                 listener.last_error().c_str());
    return 2;
  }
  BareLoop bare;
  Responder client_responder(DEFAULT_VIRTUAL_PORT_NAME, DEFAULT_REPLY_PORT_NAME);
  Responder bare_responder("bare commands", "bare replies");

  // One measured round trip of either path; std::nullopt when the confirmation did not come.
  const auto round_trip_ms = [&](bool through_client) -> std::optional<double> {
    const double sent_at_s = wall_clock_seconds();
    const bool sent = through_client ? client.send_stop() : bare.send_stop();
    if (!sent) return std::nullopt;
    const auto arrived = (through_client ? client_arrivals : bare.arrivals).wait_after(sent_at_s);
    if (!arrived) return std::nullopt;
    return (*arrived - sent_at_s) * 1000.0;
  };
  // New JACK connections carry nothing until the server's graph takes them in: warm each path up first.
  for (const bool through_client : {true, false}) {
    int attempts = 0;
    while (!round_trip_ms(through_client)) {
      if (++attempts == 20) {
        std::fprintf(stderr, "the %s path never answered\n", through_client ? "client" : "bare");
        return 1;
      }
    }
  }

  std::vector<double> client_ms;
  std::vector<double> bare_ms;
  int client_lost = 0;
  int bare_lost = 0;
  std::mt19937 random(7);
  // A random pause between rounds spreads the sends over JACK's period, the same way for both paths.
  std::uniform_int_distribution<int> pause_us(0, 3000);
  for (int round = 0; round < rounds; ++round) {
    for (int path = 0; path < 2; ++path) {
      // Alternate which path goes first, so neither always follows the other's cycle.
      const bool through_client = (path == 0) == (round % 2 == 0);
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
      if (const auto ms = round_trip_ms(through_client))
        (through_client ? client_ms : bare_ms).push_back(*ms);
      else
        ++(through_client ? client_lost : bare_lost);
    }
  }
  if (client_ms.empty() || bare_ms.empty()) {
    std::fprintf(stderr, "no round trip completed\n");
    return 1;
  }
  const Figures through_client = figures(client_ms);
  const Figures reference = figures(bare_ms);
  // A lost round is a JACK cycle some client missed (an xrun): it hits both paths alike and is reported,
  // not measured.
  std::printf("STOP -> confirmation round trip over JACK MIDI, %d rounds per path\n", rounds);
  std::printf("  %-32s median %6.3f ms   p99 %6.3f ms   lost %d\n", "MidiTransportClient + listener",
              through_client.median_ms, through_client.p99_ms, client_lost);
  std::printf("  %-32s median %6.3f ms   p99 %6.3f ms   lost %d\n", "bare RtMidi (reference)", reference.median_ms,
              reference.p99_ms, bare_lost);
  std::printf("  ratio client / reference         median %6.3f      p99 %6.3f\n",
              through_client.median_ms / reference.median_ms, through_client.p99_ms / reference.p99_ms);
  return 0;
}
