// The client against a real UDP peer on loopback, on the fixed ports (each case in its own network namespace).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "live/osc_addresses.hpp"
#include "live/osc_client.hpp"
#include "live_peer.hpp"

namespace gigrail::live {
namespace {

using namespace std::chrono_literals;
using test::LivePeer;
using test::port_is_free;

// The client sends to the first port and receives on the second; the peer does the reverse. The
// fixture builds its client without arguments, so these values must agree with the client's
// defaults.
constexpr std::uint16_t LIVE_PORT = 11000;
constexpr std::uint16_t REPLY_PORT = 11001;
constexpr double GENEROUS_TIMEOUT_S = 5.0;  // a reply that should come: the wait ends on it long before
constexpr double SHORT_TIMEOUT_S = 0.3;     // a reply that must not match: the wait ends on the time-out

// Counts the messages a listener saw, so a test can wait for the receiver without sleeping blindly.
class MessageCounter {
 public:
  // The listener runs on the receiver's thread while the test thread reads, hence the lock around
  // every access to the list.
  void attach(AbletonOSCClient& client, const std::string& address) {
    client.add_callback(address, [this](const OscArguments& arguments) {
      std::lock_guard lock(_mutex);
      _seen.push_back(arguments);
      _changed.notify_all();
    });
  }
  // The count is a total since attach, not a number of new messages, so messages that came before
  // this call count too. False means the limit passed first.
  bool wait_for(std::size_t count, std::chrono::seconds limit = 5s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return _seen.size() >= count; });
  }
  // Returns a copy made under the lock, because the receiver may append while the test is still
  // examining the result.
  std::vector<OscArguments> seen() {
    std::lock_guard lock(_mutex);
    return _seen;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<OscArguments> _seen;
};

// A missing reply, an empty one and a non-numeric first argument all become -1. The tests expect
// non-negative numbers, so a failure shows up as a plain mismatch instead of a dereferenced empty
// optional.
double first_number(const std::optional<OscArguments>& arguments) {
  if (!arguments || arguments->empty()) return -1.0;
  return osc_as_number(arguments->front()).value_or(-1.0);
}

class OscClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no case runs against a client
  // that failed to bind.
  void SetUp() override { ASSERT_TRUE(client.start_listening()) << client.last_error(); }

  // Runs a query on another thread and hands back the request the peer saw, so the test knows the
  // query has sent (and noted its send time) before it answers.
  std::future<std::optional<OscArguments>> query_async(std::string_view address, OscArguments arguments,
                                                       double timeout_s,
                                                       std::optional<OscValue> expect_first_arg = std::nullopt) {
    // The async policy is required: a deferred task would start only at get(), and the peer would
    // wait for a request nobody had sent. The arguments are copied into the task, but the address
    // is copied as a view, so its text must outlive the future.
    auto future = std::async(std::launch::async, [=, this] {
      return client.query(address, arguments, timeout_s, expect_first_arg);
    });
    auto request = peer.next_request();
    // ASSERT_ macros return without a value and cannot be used in a function that returns a
    // future, hence EXPECT_ and the separate check before the request is read.
    EXPECT_TRUE(request && request->address == address) << "the peer never saw " << address;
    if (request) {
      EXPECT_EQ(request->arguments.size(), arguments.size());
    }
    // The destructor of a future from std::async blocks until its task ends, so even a dropped
    // result waits for the query's reply or time-out.
    return future;
  }

  // Declared before the client, so the peer is built first and destroyed last.
  LivePeer peer{LIVE_PORT, REPLY_PORT};
  AbletonOSCClient client;
};

TEST_F(OscClientTest, QueryReturnsTheReplyAndSendsTheArgumentsTyped) {
  // The query is started by hand here because query_async consumes the request, whose argument
  // types this test has to inspect.
  auto future = std::async(std::launch::async, [this] {
    return client.query(TRACK_VOLUME_GET_ADDRESS, {std::int32_t{2}, 0.5f, std::string("x")}, GENEROUS_TIMEOUT_S);
  });
  auto request = peer.next_request();
  ASSERT_TRUE(request);
  ASSERT_EQ(request->arguments.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<std::int32_t>(request->arguments[0]));
  EXPECT_TRUE(std::holds_alternative<float>(request->arguments[1]));
  EXPECT_EQ(osc_as_text(request->arguments[2]), "x");
  peer.reply(TRACK_VOLUME_GET_ADDRESS, {std::int32_t{2}, 0.75f});
  auto reply = future.get();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_FLOAT_EQ(static_cast<float>(*osc_as_number((*reply)[1])), 0.75f);
  // Answering a query does not empty the slot: the same reply stays readable through get_last.
  EXPECT_EQ(client.get_last(TRACK_VOLUME_GET_ADDRESS), reply);
}

TEST_F(OscClientTest, ReplyReceivedBeforeTheSendNeverMatches) {
  MessageCounter counter;
  counter.attach(client, std::string(TEMPO_GET_ADDRESS));
  peer.reply(TEMPO_GET_ADDRESS, {120.0f});
  // Once the listener has fired, the reply is known to have arrived before the next query is sent.
  // The check after it relies on the slot being written before listeners run.
  ASSERT_TRUE(counter.wait_for(1));
  ASSERT_TRUE(client.get_last(TEMPO_GET_ADDRESS));

  // The straggler sits in the slot, yet a query sent now must not take it.
  auto unanswered = query_async(TEMPO_GET_ADDRESS, {}, SHORT_TIMEOUT_S);
  EXPECT_FALSE(unanswered.get());

  // The old 120 must not block a later match either: 128 arrives after this send and is the value
  // returned.
  auto answered = query_async(TEMPO_GET_ADDRESS, {}, GENEROUS_TIMEOUT_S);
  peer.reply(TEMPO_GET_ADDRESS, {128.0f});
  EXPECT_DOUBLE_EQ(first_number(answered.get()), 128.0);
}

TEST_F(OscClientTest, WaitForResponseHonoursAnExplicitAfterTime) {
  MessageCounter counter;
  counter.attach(client, std::string(IS_PLAYING_GET_ADDRESS));
  // Taken before the reply is sent, so its arrival is later than this instant and the first wait
  // accepts it. The second wait starts from its own call time and must refuse the very same
  // message.
  const auto before = OscClock::now();
  peer.reply(IS_PLAYING_GET_ADDRESS, {true});
  ASSERT_TRUE(counter.wait_for(1));
  EXPECT_TRUE(client.wait_for_response(IS_PLAYING_GET_ADDRESS, SHORT_TIMEOUT_S, before));
  EXPECT_FALSE(client.wait_for_response(IS_PLAYING_GET_ADDRESS, SHORT_TIMEOUT_S));  // after defaults to now
}

// An empty expected_volume means that none of the replies may match, so the query has to run into
// its time-out.
struct TrackMatchCase {
  const char* name;
  std::vector<OscArguments> replies;  // sent in this order after the request
  std::optional<double> expected_volume;
};
// googletest finds this overload by argument lookup, so it must stay in the struct's namespace;
// without it a failing case would print as raw bytes.
void PrintTo(const TrackMatchCase& c, std::ostream* os) { *os << c.name; }

class TrackMatchTest : public OscClientTest, public ::testing::WithParamInterface<TrackMatchCase> {};

TEST_P(TrackMatchTest, AnotherTracksReplyNeverSatisfiesTheWait) {
  const auto& param = GetParam();
  const double timeout_s = param.expected_volume ? GENEROUS_TIMEOUT_S : SHORT_TIMEOUT_S;
  const auto started = OscClock::now();
  auto future = query_async(TRACK_VOLUME_GET_ADDRESS, {std::int32_t{5}}, timeout_s, OscValue{std::int32_t{5}});
  for (const auto& reply : param.replies) peer.reply(TRACK_VOLUME_GET_ADDRESS, reply);
  auto reply = future.get();
  if (param.expected_volume) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(osc_as_integer(reply->front()), 5);
    EXPECT_NEAR(*osc_as_number((*reply)[1]), *param.expected_volume, 1e-6);
  } else {
    EXPECT_FALSE(reply);
    // The bound sits 50 ms under the 0.3 s time-out. A wrong reply that ended the wait early, even
    // with an empty result, would fail here.
    EXPECT_GE(OscClock::now() - started, 250ms);
  }
}

// The first argument is compared by numeric value, so 5.0f matches the integer 5, while the text
// "5" does not. A reply for track 3 is passed over and the wait goes on to the next one. The case
// names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackMatchTest,
    ::testing::Values(
        TrackMatchCase{"OtherTrackThenWanted", {{std::int32_t{3}, 0.25f}, {std::int32_t{5}, 0.5f}}, 0.5},
        TrackMatchCase{"OnlyOtherTrack", {{std::int32_t{3}, 0.25f}}, std::nullopt},
        TrackMatchCase{"IndexAsFloat", {{5.0f, 0.125f}}, 0.125},
        TrackMatchCase{"IndexAsText", {{std::string("5"), 0.25f}}, std::nullopt},
        TrackMatchCase{"NoArguments", {{}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OscClientTest, TwoWaitsOnOneAddressEachGetTheirOwnReply) {
  auto first = query_async(TRACK_NAME_GET_ADDRESS, {std::int32_t{1}}, GENEROUS_TIMEOUT_S, OscValue{std::int32_t{1}});
  // query_async returns after the peer has seen the request, so both queries have been sent before
  // any reply goes out.
  auto second = query_async(TRACK_NAME_GET_ADDRESS, {std::int32_t{2}}, GENEROUS_TIMEOUT_S, OscValue{std::int32_t{2}});
  peer.reply(TRACK_NAME_GET_ADDRESS, {std::int32_t{2}, std::string("Bass")});
  // One slot per address: the second reply only comes once the first waiter has taken its own.
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  // A zero wait merely polls: the reply for track 2 has woken its own waiter and left the query
  // for track 1 pending.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  peer.reply(TRACK_NAME_GET_ADDRESS, {std::int32_t{1}, std::string("Drums")});
  auto first_reply = first.get();
  auto second_reply = second.get();
  ASSERT_TRUE(first_reply && second_reply);
  EXPECT_EQ(osc_as_text(first_reply->at(1)), "Drums");
  EXPECT_EQ(osc_as_text(second_reply->at(1)), "Bass");
}

TEST_F(OscClientTest, ListenersSeeEveryMessageAndMalformedDatagramsAreDropped) {
  MessageCounter counter;
  counter.attach(client, std::string(BEAT_ADDRESS));
  // The first datagram has a valid padded address, but its type tags do not begin with the comma
  // OSC requires. The second is a bare bundle header. Both precede each beat, so a parser upset by
  // either would lose the beat that follows.
  const std::vector<std::uint8_t> garbage{'/', 'x', 0, 0, 'n', 'o', 't', 0};
  const std::vector<std::uint8_t> bundle{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
  for (int beat = 1; beat <= 4; ++beat) {
    peer.send_raw(garbage);
    peer.send_raw(bundle);
    peer.reply(BEAT_ADDRESS, {std::int32_t{beat}});
  }
  ASSERT_TRUE(counter.wait_for(4));
  const auto seen = counter.seen();
  ASSERT_EQ(seen.size(), 4u);
  // Beats must arrive in sending order, beat 1 at index 0. The slot, by contrast, keeps just the
  // latest, 4.
  for (int beat = 1; beat <= 4; ++beat) EXPECT_EQ(osc_as_integer(seen[beat - 1].front()), beat);
  EXPECT_EQ(first_number(client.get_last(BEAT_ADDRESS)), 4.0);
  EXPECT_FALSE(client.get_last("/x"));
}

TEST_F(OscClientTest, AThrowingListenerDoesNotStopTheReceiver) {
  // Registered before the counter, so the count of two shows that the exception skips neither the
  // remaining listeners nor the next message.
  client.add_callback(std::string(BEAT_ADDRESS), [](const OscArguments&) { throw std::runtime_error("boom"); });
  MessageCounter counter;
  counter.attach(client, std::string(BEAT_ADDRESS));
  peer.reply(BEAT_ADDRESS, {std::int32_t{1}});
  peer.reply(BEAT_ADDRESS, {std::int32_t{2}});
  EXPECT_TRUE(counter.wait_for(2));
  EXPECT_TRUE(client.receiver_diagnostics().receiver_alive);
  // Only the exception's own text is looked for, which leaves the wording around it free.
  EXPECT_NE(client.last_error().find("boom"), std::string::npos) << client.last_error();
}

TEST_F(OscClientTest, StopListeningFromAListenerIsRefusedWithoutHarm) {
  // The call comes from the receiver's own thread, which cannot wait for its own end. The client
  // must refuse and record an error, and the second message shows that reception goes on.
  client.add_callback(std::string(BEAT_ADDRESS), [this](const OscArguments&) { client.stop_listening(); });
  MessageCounter counter;
  counter.attach(client, std::string(BEAT_ADDRESS));
  peer.reply(BEAT_ADDRESS, {std::int32_t{1}});
  peer.reply(BEAT_ADDRESS, {std::int32_t{2}});
  EXPECT_TRUE(counter.wait_for(2));
  EXPECT_TRUE(client.is_listening());
  EXPECT_NE(client.last_error(), "");
}

TEST_F(OscClientTest, ReceiverDiagnosticsFollowTheReceiver) {
  auto diagnostics = client.receiver_diagnostics();
  EXPECT_TRUE(diagnostics.receiver_alive);
  // Before the first message the age is absent, not zero, so "nothing yet" stays distinct from
  // "just now".
  EXPECT_FALSE(diagnostics.seconds_since_last_message);
  MessageCounter counter;
  counter.attach(client, std::string(TEMPO_GET_ADDRESS));
  peer.reply(TEMPO_GET_ADDRESS, {120.0f});
  ASSERT_TRUE(counter.wait_for(1));
  diagnostics = client.receiver_diagnostics();
  ASSERT_TRUE(diagnostics.seconds_since_last_message);
  EXPECT_GE(*diagnostics.seconds_since_last_message, 0.0);
  EXPECT_LT(*diagnostics.seconds_since_last_message, 5.0);
  client.stop_listening();
  EXPECT_FALSE(client.receiver_diagnostics().receiver_alive);
  EXPECT_FALSE(client.is_listening());
}

TEST_F(OscClientTest, StartStopStartBindsAtOnceAndKeepsReceiving) {
  client.stop_listening();
  client.stop_listening();  // nothing when not listening
  // Checked straight after the stop, without a pause: stop_listening must have released the socket
  // by the time it returns.
  EXPECT_TRUE(port_is_free(REPLY_PORT));
  ASSERT_TRUE(client.start_listening()) << client.last_error();
  // A full round trip shows that both sending and receiving work again after the restart.
  auto future = query_async(TEMPO_GET_ADDRESS, {}, GENEROUS_TIMEOUT_S);
  peer.reply(TEMPO_GET_ADDRESS, {99.0f});
  EXPECT_DOUBLE_EQ(first_number(future.get()), 99.0);
}

TEST_F(OscClientTest, StartListeningTwiceBindsOnce) {
  // SetUp has already started the client, so this second call must succeed without doing anything
  // and without recording an error.
  EXPECT_TRUE(client.start_listening());
  EXPECT_EQ(client.last_error(), "");
  EXPECT_TRUE(client.is_listening());
  client.stop_listening();
  EXPECT_TRUE(port_is_free(REPLY_PORT));  // no second socket left behind
}

TEST_F(OscClientTest, ASecondClientOnTheSamePortFailsAndTheFirstKeepsEveryReply) {
  AbletonOSCClient second;
  // The fixture's client already holds the reply port. If the port could be shared, some replies
  // might reach the second client and be missing from the first.
  EXPECT_FALSE(second.start_listening());
  EXPECT_NE(second.last_error(), "");
  EXPECT_FALSE(second.is_listening());

  constexpr int REPLIES = 50;
  MessageCounter counter;
  counter.attach(client, std::string(TEMPO_GET_ADDRESS));
  for (int i = 0; i < REPLIES; ++i) peer.reply(TEMPO_GET_ADDRESS, {static_cast<float>(i)});
  ASSERT_TRUE(counter.wait_for(REPLIES));
  // The wait above is satisfied by 50 or more, so this equality also rules out duplicates.
  EXPECT_EQ(counter.seen().size(), static_cast<std::size_t>(REPLIES));
  EXPECT_FALSE(second.get_last(TEMPO_GET_ADDRESS));
}

// Built without the fixture, whose SetUp would have finished the start before the test could send
// anything.
TEST(OscClientStartTest, StartListeningForgetsWhatArrivedDuringItsGrace) {
  LivePeer peer{LIVE_PORT, REPLY_PORT};
  AbletonOSCClient client;
  MessageCounter counter;
  counter.attach(client, std::string(TEMPO_GET_ADDRESS));
  std::atomic<bool> started{false};
  // The table is emptied at least 0.3 s after this instant, whatever the scheduling.
  const auto before_start = OscClock::now();
  // start_listening blocks during its grace, so it runs on its own thread while this one sends.
  std::thread starter([&] { started = client.start_listening(); });
  // Keep sending until the receiver has stored one message, inside the grace.
  while (counter.seen().empty() && OscClock::now() - before_start < 5s) {
    peer.reply(TEMPO_GET_ADDRESS, {140.0f});
    std::this_thread::sleep_for(5ms);
  }
  const auto last_send = OscClock::now();
  starter.join();
  ASSERT_TRUE(started);
  // Listeners are called even during the grace; what gets forgotten is the stored reply.
  ASSERT_FALSE(counter.seen().empty());
  // Sends up to 200 ms leave at least 100 ms for delivery before the table is emptied. A later one
  // could arrive after the emptying and rightly remain, so the final check would prove nothing.
  if (last_send - before_start > 200ms) GTEST_SKIP() << "the machine was too busy to tell the grace apart";
  EXPECT_FALSE(client.get_last(TEMPO_GET_ADDRESS));
}

TEST(OscClientSenderTest, SendWithNobodyListeningIsSilentAndQueriesTimeOut) {
  AbletonOSCClient client;
  ASSERT_TRUE(client.start_listening());
  // UDP has no delivery guarantee, so sending to a port without a listener must not disturb the
  // client; the query after it still has to wait its full time.
  client.send(TRANSPORT_STOP_ADDRESS);
  const auto started = OscClock::now();
  EXPECT_FALSE(client.query(IS_PLAYING_GET_ADDRESS, {}, 0.12));
  // Allows 10 ms below the 0.12 s time-out, while a query that gave up at once would fail.
  EXPECT_GE(OscClock::now() - started, 110ms);
  EXPECT_FALSE(client.get_last(IS_PLAYING_GET_ADDRESS));
}

TEST(OscClientSenderTest, AnInvalidListenAddressFailsWithAReason) {
  // The third argument is the address to bind. Text that is no address must come back as false
  // with a reason, not as an exception.
  AbletonOSCClient client("127.0.0.1", LIVE_PORT, "not-an-address", REPLY_PORT);
  EXPECT_FALSE(client.start_listening());
  EXPECT_NE(client.last_error(), "");
}

}  // namespace
}  // namespace gigrail::live
