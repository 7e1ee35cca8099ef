// The MIDI transport link over real JACK MIDI (each case against a private jackd): this test plays the
// GigrailMIDI remote script's side with RtMidi ports of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/wall_clock.hpp"
#include "live/midi_client.hpp"
#include "live/midi_confirmation_listener.hpp"
#include "midi_script_side.hpp"

namespace gigrail::live {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::MidiScriptSide;

// Builds the raw MIDI messages and runs the transport client and the confirmation listener against
// a script side played by the test. Commands travel from the client to the script side,
// confirmations from the script side to the listener, whose callbacks store arrival times that the
// test thread waits on. The fixture opens the ports, connects them, proves both directions with
// pings and clears what those left behind, so that each test can count messages exactly. Tests of
// failing callbacks, port names and ports made by others set up their own objects instead.
Bytes on(int channel, int note, int velocity) {
  return {static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(note),
          static_cast<unsigned char>(velocity)};
}
// Commands release their note with a true note-off of velocity 0, and whole messages are compared
// byte by byte, so a note-on with velocity 0 would not match.
Bytes off(int channel, int note) {
  return {static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(note), 0};
}

// Confirmation times the listener reported, waited for without sleeping blindly.
class Confirmations {
 public:
  ConfirmationCallback recorder() {
    // Runs on JACK's process thread while the test waits on its own, hence the lock around the
    // list and the wake-up after every arrival.
    return [this](double arrived_at_s) {
      std::lock_guard lock(_mutex);
      _times.push_back(arrived_at_s);
      _changed.notify_all();
    };
  }
  // Returns a copy of everything received so far, which may be more than count, or less when the
  // limit runs out. With a limit of 0 ms it is a plain look at the current state.
  std::vector<double> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, limit, [&] { return _times.size() >= count; });
    return _times;
  }
  // Waits until nothing has arrived for `quiet`, then forgets everything received.
  void forget_once_quiet(std::chrono::milliseconds quiet) {
    std::unique_lock lock(_mutex);
    // Every arrival changes the size and starts a new quiet period; the loop ends once a whole
    // period passes with no change.
    for (auto seen = _times.size();; seen = _times.size()) {
      if (!_changed.wait_for(lock, quiet, [&] { return _times.size() != seen; })) break;
    }
    // The lock is still held from the last check, so no arrival can slip in between the end of the
    // quiet period and the clearing.
    _times.clear();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<double> _times;
};

class MidiLinkTest : public ::testing::Test {
 protected:
  // The client and the listener must open first, because the script side connects to the ports
  // they create.
  void SetUp() override {
    ASSERT_TRUE(client.open()) << client.last_error();
    ASSERT_TRUE(listener.open(stops.recorder(), positions.recorder())) << listener.last_error();
    script.connect();
    // A new JACK connection carries nothing until the server's graph takes it in, a cycle or more later:
    // ping each way until a message gets through, then start from a clean slate.
    ASSERT_TRUE(ping_until_heard([&] { client.send_stop(); }, [&] { return !script.wait_for(1, 100ms).empty(); }));
    ASSERT_TRUE(
        ping_until_heard([&] { script.send(on(0, 61, 127)); }, [&] { return !stops.wait_for(1, 100ms).empty(); }));
    script.forget_received_once_quiet(300ms);  // late copies of the pings
    stops.forget_once_quiet(300ms);
  }

  template <typename Send, typename Heard>
  static bool ping_until_heard(Send send, Heard heard) {
    // With the 100 ms waits used by its callers, 50 tries give a connection about 5 s before setup
    // fails.
    for (int attempt = 0; attempt < 50; ++attempt) {
      send();
      if (heard()) return true;
    }
    return false;
  }

  // What the script received up to a STOP sent as an end mark: a refused command must have sent nothing.
  std::vector<Bytes> received_up_to_end_mark(std::size_t expected_before_mark) {
    // The mark works because messages on one connection arrive in order: anything a refused
    // command had sent would stand before it.
    EXPECT_TRUE(client.send_stop()) << client.last_error();
    // The STOP adds two messages, a note-on and a note-off, to those expected before it.
    auto received = script.wait_for(expected_before_mark + 2);
    EXPECT_EQ(received.size(), expected_before_mark + 2);
    // The size is unsigned, so subtracting 2 from a shorter list would wrap around to a huge
    // index.
    if (received.size() >= 2) {
      EXPECT_EQ(received[received.size() - 2], on(0, 60, 127));
      received.resize(received.size() - 2);
    }
    return received;
  }

  MidiTransportClient client{DEFAULT_VIRTUAL_PORT_NAME, MidiPortMode::create_virtual};
  MidiConfirmationListener listener{DEFAULT_REPLY_PORT_NAME, MidiPortMode::create_virtual};
  Confirmations stops;
  Confirmations positions;
  MidiScriptSide script;
};

TEST_F(MidiLinkTest, StopRoundTripReachesTheListener) {
  const double sent_at = wall_clock_seconds();
  ASSERT_TRUE(client.send_stop()) << client.last_error();
  // One command is a press and a release: note 60 on channel 0 means STOP, and note 61 is the
  // script's answer to it.
  EXPECT_EQ(script.wait_for(2), (std::vector<Bytes>{on(0, 60, 127), off(0, 60)}));
  script.send(on(0, 61, 127));
  const auto confirmed = stops.wait_for(1);
  ASSERT_EQ(confirmed.size(), 1u);
  // Arrival times are compared with wall_clock_seconds(), so the listener has to stamp them from
  // the same clock.
  EXPECT_GE(confirmed[0], sent_at);
  EXPECT_LT(confirmed[0] - sent_at, 5.0);
  EXPECT_TRUE(positions.wait_for(1, 0ms).empty());
}

TEST_F(MidiLinkTest, ListenerTakesOnlyStruckConfirmationNotes) {
  script.send(on(0, 61, 0));    // a note-on with velocity 0 is a note-off
  script.send(off(0, 61));
  script.send(on(1, 61, 127));  // another channel
  script.send(on(0, 60, 127));  // another note
  script.send(on(7, 5, 127));   // the position confirmation
  // Sent last on purpose: once this one is reported, the listener has already handled all the
  // messages before it.
  script.send(on(0, 61, 1));    // the stop confirmation, any velocity above 0
  EXPECT_EQ(positions.wait_for(1).size(), 1u);
  EXPECT_EQ(stops.wait_for(1).size(), 1u);
  std::this_thread::sleep_for(100ms);  // room for a wrong extra confirmation to show
  EXPECT_EQ(stops.wait_for(2, 0ms).size(), 1u);
  EXPECT_EQ(positions.wait_for(2, 0ms).size(), 1u);
}

TEST_F(MidiLinkTest, RefreshAndJumpSlotsOnTheirChannelsAndNotes) {
  ASSERT_TRUE(client.send_refresh_jump_mapping());
  // A channel carries 120 slots, starting at channel 1: index 119 is its last note, 120 opens
  // channel 2, and 719 = 5 x 120 + 119 is note 119 on channel 6.
  for (int index : {0, 119, 120, 719}) ASSERT_TRUE(client.send_jump_to_index(index)) << index;
  // Five commands of two messages each make the ten awaited here.
  EXPECT_EQ(script.wait_for(10), (std::vector<Bytes>{on(0, 62, 127), off(0, 62), on(1, 0, 127), off(1, 0),
                                                     on(1, 119, 127), off(1, 119), on(2, 0, 127), off(2, 0),
                                                     on(6, 119, 127), off(6, 119)}));
}

TEST_F(MidiLinkTest, JumpSlotsOutsideTheMappingSendNothing) {
  // Six channels of 120 slots end at 719, so 720 is the first index without a note.
  EXPECT_FALSE(client.send_jump_to_index(720));
  EXPECT_EQ(client.last_error(), "index 720 hors de la plage Jump mappée (0-719).");
  EXPECT_FALSE(client.send_jump_to_index(-1));
  EXPECT_EQ(client.last_error(), "index -1 hors de la plage Jump mappée (0-719).");
  EXPECT_TRUE(received_up_to_end_mark(0).empty());
}

TEST_F(MidiLinkTest, PositionJumpsSendFourDigitsThenTheCommit) {
  ASSERT_TRUE(client.send_position_jump(0.0));
  ASSERT_TRUE(client.send_position_jump(12.34));
  ASSERT_TRUE(client.send_position_jump(2601446.40));
  // Channel 7 carries a position as notes 0 to 3, one base-127 digit each with the lowest first,
  // and note 4 commits it. Digits are sent as velocity + 1, since a note-on with velocity 0 would
  // read as a note-off.
  const auto block = [](int v0, int v1, int v2, int v3) {
    return std::vector<Bytes>{on(7, 0, v0), off(7, 0), on(7, 1, v1), off(7, 1), on(7, 2, v2),
                              off(7, 2),    on(7, 3, v3), off(7, 3), on(7, 4, 127), off(7, 4)};
  };
  std::vector<Bytes> expected;
  // Positions count hundredths of a beat: 12.34 is 1234 = 9 x 127 + 91, which sends 92, 10, 1, 1.
  // The last value is 260144640 = 127^4 - 1, the largest that four digits can hold.
  for (const auto& part : {block(1, 1, 1, 1), block(92, 10, 1, 1), block(127, 127, 127, 127)})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(script.wait_for(30), expected);
}

TEST_F(MidiLinkTest, UnencodablePositionsSendNothing) {
  // One hundredth above the maximum is 127^4, which would need a fifth digit.
  EXPECT_FALSE(client.send_position_jump(2601446.41));
  EXPECT_FALSE(client.send_position_jump(-0.01));
  EXPECT_EQ(client.last_error(), "position en beats négative (-0.01) -- jamais valide.");
  EXPECT_TRUE(received_up_to_end_mark(0).empty());
}

// Two threads share one client. If their messages mixed, the script would put together a position
// that nobody asked for, so each jump's ten messages must stay in one block.
TEST_F(MidiLinkTest, ConcurrentPositionJumpsNeverInterleave) {
  constexpr int JUMPS_PER_THREAD = 40;
  // Atomic because both sender threads may write it.
  std::atomic<bool> all_sent = true;
  const auto sender = [&](double first_beats) {
    for (int i = 0; i < JUMPS_PER_THREAD; ++i)
      if (!client.send_position_jump(first_beats + i)) all_sent = false;
  };
  // The two ranges, 1000 to 1039 and 500000 to 500039, do not overlap, so every decoded position
  // can be traced back to one jump.
  std::thread a(sender, 1000.0);
  std::thread b(sender, 500000.0);
  a.join();
  b.join();
  ASSERT_TRUE(all_sent) << client.last_error();
  const auto received = script.wait_for(2 * JUMPS_PER_THREAD * 10);
  ASSERT_EQ(received.size(), 2u * JUMPS_PER_THREAD * 10);
  std::vector<std::int64_t> positions_received;
  for (std::size_t start = 0; start < received.size(); start += 10) {
    std::int64_t units = 0;
    // Starts with the highest digit, note 3, and multiplies up. The step of 2 in the index passes
    // over the note-offs between the digits.
    for (int digit = 3; digit >= 0; --digit) {
      const auto& message = received[start + 2 * digit];
      // 0x97 is a note-on on channel 7.
      ASSERT_EQ(message[0], 0x97);
      ASSERT_EQ(message[1], digit) << "digits of two jumps mixed at message " << start + 2 * digit;
      units = units * 127 + (message[2] - 1);
    }
    ASSERT_EQ(received[start + 8], on(7, 4, 127)) << "commit out of place at message " << start + 8;
    positions_received.push_back(units);
  }
  // Which thread goes first is not fixed, so the decoded list is sorted; the expected one is built
  // in ascending order already.
  std::sort(positions_received.begin(), positions_received.end());
  std::vector<std::int64_t> expected;
  for (int i = 0; i < JUMPS_PER_THREAD; ++i) expected.push_back((1000 + i) * 100);
  for (int i = 0; i < JUMPS_PER_THREAD; ++i) expected.push_back((500000 + i) * 100);
  EXPECT_EQ(positions_received, expected);
}

TEST_F(MidiLinkTest, ClosedObjectsRefuseAndCloseTwiceIsHarmless) {
  EXPECT_TRUE(client.open());  // already open: nothing changes
  client.close();
  client.close();
  EXPECT_FALSE(client.is_open());
  EXPECT_FALSE(client.send_stop());
  EXPECT_EQ(client.last_error(), "Le port MIDI n'est pas ouvert -- appelle open() ou utilise 'with'.");
  EXPECT_FALSE(client.send_position_jump(1.0));

  listener.close();
  listener.close();
  EXPECT_FALSE(listener.is_open());
  // The script side still sends, but after close() nothing may reach the callback. The fixture
  // emptied the list beforehand, so any entry would be a new arrival.
  script.send(on(0, 61, 127));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stops.wait_for(1, 0ms).empty());
}

// The callbacks run on JACK's process thread: whatever they throw stays there, and delivery goes on.
TEST(MidiListenerCallbacks, ThrowingCallbackNeitherEscapesNorStopsDelivery) {
  MidiTransportClient client{DEFAULT_VIRTUAL_PORT_NAME, MidiPortMode::create_virtual};
  MidiConfirmationListener listener{DEFAULT_REPLY_PORT_NAME, MidiPortMode::create_virtual};
  Confirmations stops;
  const auto record = stops.recorder();
  ASSERT_TRUE(client.open()) << client.last_error();
  ASSERT_TRUE(listener.open([&](double arrived_at_s) {  // no position callback: those are ignored
    // Recorded before the throw, so every delivery is counted although the callback never returns
    // normally.
    record(arrived_at_s);
    throw std::runtime_error("callback failed");
  })) << listener.last_error();
  MidiScriptSide script;
  script.connect();
  // The connection is new, so both notes are repeated until one stop confirmation gets through.
  // The position note goes first to show that ignoring it does not hold up the next message.
  for (int attempt = 0; attempt < 50 && stops.wait_for(1, 0ms).empty(); ++attempt) {
    script.send(on(7, 5, 127));
    script.send(on(0, 61, 127));
    stops.wait_for(1, 100ms);
  }
  // Several pings may have arrived by now, so the next check asks for one more than the current
  // count instead of a fixed number.
  const auto before = stops.wait_for(1, 0ms).size();
  ASSERT_GE(before, 1u);
  script.send(on(0, 61, 127));
  EXPECT_GE(stops.wait_for(before + 1).size(), before + 1);
  // The exception's text is kept as the listener's last error, which is how a failing callback can
  // be noticed from outside.
  EXPECT_EQ(listener.last_error(), "callback failed");
}

TEST(MidiPorts, ListedUnderTheProgramsClientName) {
  MidiTransportClient client{DEFAULT_VIRTUAL_PORT_NAME, MidiPortMode::create_virtual};
  MidiConfirmationListener listener{DEFAULT_REPLY_PORT_NAME, MidiPortMode::create_virtual};
  ASSERT_TRUE(client.open()) << client.last_error();
  ASSERT_TRUE(listener.open([](double) {})) << listener.last_error();
  // The program's output is a source others read from, its reply port a destination they write to.
  const auto sources = list_existing_input_ports();
  const auto destinations = list_existing_output_ports();
  // JACK lists a port as client name, colon, port name, and here both names are Gigrail.
  EXPECT_NE(std::find(sources.begin(), sources.end(), "Gigrail:Gigrail"), sources.end());
  // The lookup takes the bare port name and must match it against the full listed name.
  EXPECT_TRUE(resolve_listed_port_name(destinations, "Gigrail Reply", RtMidi::UNIX_JACK)) << destinations.size();
  client.close();
  // Closing has to remove the port from JACK's list as well, or a later run could find a port with
  // nobody behind it.
  EXPECT_FALSE(resolve_listed_port_name(list_existing_input_ports(), "Gigrail", RtMidi::UNIX_JACK));
}

TEST(MidiPorts, ListenerRefusesToOpenWithoutCallback) {
  MidiConfirmationListener listener{DEFAULT_REPLY_PORT_NAME, MidiPortMode::create_virtual};
  EXPECT_FALSE(listener.open(nullptr));
  EXPECT_EQ(listener.last_error(),
            "MidiConfirmationListener nécessite un callback -- utilise open(on_confirmed) explicitement, pas 'with'.");
  // Opening without a callback is a wrong call, not an absent port, so the typed failure must stay
  // unset for callers that react to it.
  EXPECT_FALSE(listener.port_missing());
  EXPECT_FALSE(listener.is_open());
}

// Windows' way (ports made beforehand by loopMIDI), exercised on JACK: a port that never appears is the typed
// missing-port failure after the wait; one that appears during the wait is found and carries commands.
TEST(MidiExistingPorts, MissingPortIsTheTypedFailureAfterTheWait) {
  MidiTransportClient client{DEFAULT_VIRTUAL_PORT_NAME, MidiPortMode::open_existing};
  MidiConfirmationListener listener{DEFAULT_REPLY_PORT_NAME, MidiPortMode::open_existing};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.open());
  const double waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The client keeps looking for the port for at least 3 s before giving up, which gives a port
  // made late a chance to appear.
  EXPECT_GE(waited_s, 3.0);
  EXPECT_LT(waited_s, 8.0);
  ASSERT_TRUE(client.port_missing());
  EXPECT_EQ(client.port_missing()->port_name, "Gigrail");
  EXPECT_EQ(client.last_error(),
            "le port MIDI \"Gigrail\" n'existe pas -- sur Windows, crée-le au préalable avec loopMIDI "
            "(https://www.tobias-erichsen.de/software/loopmidi.html), nommé EXACTEMENT \"Gigrail\" (une seule fois "
            "par machine).");
  EXPECT_FALSE(client.is_open());

  // The listener follows the same rule with its own port name, and its last error repeats the
  // message of the typed failure.
  EXPECT_FALSE(listener.open([](double) {}));
  ASSERT_TRUE(listener.port_missing());
  EXPECT_EQ(listener.port_missing()->port_name, "Gigrail Reply");
  EXPECT_EQ(listener.last_error(), listener.port_missing()->message);
}

TEST(MidiExistingPorts, PortAppearingDuringTheWaitIsFoundAndUsed) {
  // The stand-in for loopMIDI's port: a JACK destination named "Gigrail" that appears 1 s after open starts.
  struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Bytes> messages;
    // RtMidi takes a plain function pointer, so the function is static and gets its object back
    // through the user data pointer.
    static void record(double, std::vector<unsigned char>* message, void* self_pointer) {
      auto* self = static_cast<Inbox*>(self_pointer);
      std::lock_guard lock(self->mutex);
      self->messages.push_back(*message);
      self->arrived.notify_all();
    }
  } inbox;
  // Declared after the inbox, so it is destroyed first and its callback cannot reach an inbox that
  // is gone.
  RtMidiIn loopback(RtMidi::UNIX_JACK, "loopback");
  loopback.setCallback(&Inbox::record, &inbox);
  std::thread appear([&] {
    std::this_thread::sleep_for(1s);
    loopback.openVirtualPort("Gigrail");
  });
  MidiTransportClient client{DEFAULT_VIRTUAL_PORT_NAME, MidiPortMode::open_existing};
  const auto start = std::chrono::steady_clock::now();
  const bool opened = client.open();
  const double waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Joined before the first ASSERT: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the whole program.
  appear.join();
  ASSERT_TRUE(opened) << client.last_error();
  EXPECT_FALSE(client.port_missing());
  // The clock starts a little after the thread does, so the measured wait may fall just short of
  // the thread's 1 s sleep.
  EXPECT_GE(waited_s, 0.9);
  EXPECT_LT(waited_s, 3.0);
  // The connection is new: re-send until the graph carries it (see MidiLinkTest::SetUp).
  std::unique_lock lock(inbox.mutex);
  for (int attempt = 0; attempt < 50 && inbox.messages.empty(); ++attempt) {
    // The inbox callback takes the same mutex on JACK's thread, so the lock is given up while
    // sending and taken back for the wait.
    lock.unlock();
    ASSERT_TRUE(client.send_stop()) << client.last_error();
    lock.lock();
    // Waits for the note-on and the note-off of one STOP; after 100 ms without them the loop looks
    // at what arrived and sends again if there was nothing.
    inbox.arrived.wait_for(lock, 100ms, [&] { return inbox.messages.size() >= 2; });
  }
  ASSERT_FALSE(inbox.messages.empty());
  EXPECT_NE(std::find(inbox.messages.begin(), inbox.messages.end(), on(0, 60, 127)), inbox.messages.end());
  // Re-sent copies are allowed in any number, but nothing other than the STOP's press and release
  // may arrive.
  for (const auto& message : inbox.messages)
    EXPECT_TRUE(message == on(0, 60, 127) || message == off(0, 60)) << "unexpected message";
}

}  // namespace
}  // namespace gigrail::live
