/*
 * Drives a real Client against fake relays that run in the same process and speak TLS WebSockets
 * under certificates made for the test. The fixture owns the runtime, the certificates and a CA
 * file, and its tests build their clients and relays from it. Since the client works in the
 * background, tests wait on a condition with eventually() or on the notification stream with
 * next() before they assert. Together they cover address parsing, connection and certificate
 * failures, fetching, publishing, resubscribing, bad input, lost events and shutdown.
 */
#include "core/nostr/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/nostr/testing/fake_relay.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::nostr {
namespace {

using nostr::testing::FakeRelay;
using nostr::testing::TestCertificates;

constexpr const char* kPhrase = "leader monkey parrot ring guide accident before fence cannon height naive bean";

// Waits for `done` to hold, checking every few milliseconds, for at most 10 s.
template <class F>
bool eventually(F done) {
  // done is tried before the clock is read, so it runs at least once and a condition that already
  // holds costs no wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Threads of this process called `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  // Linux lists each thread of the process as a directory here, with its name in comm. A thread
  // that ends during the walk just fails to open or read and is not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) ++count;
  }
  return count;
}

// A hash of a numbered label gives 32 bytes that are the same in every run and differ from one i
// to the next.
std::array<std::uint8_t, 32> test_secret(int i) { return sha256(as_bytes("nostr test key " + std::to_string(i))); }

// A signed event that announcements() matches unless d is changed. The order of the tags matters:
// one test alters tags[1][1], which is the peer_id value, after signing.
Event announcement(int key, std::int64_t created_at, std::string d = "qrbl3") {
  return sign_event(test_secret(key), 10100, "", {{"d", std::move(d)}, {"peer_id", "peer" + std::to_string(key)}},
                    created_at)
      .value();
}

Filter announcements() {
  Filter filter;
  filter.kinds = {10100};
  filter.d_tags = {"qrbl3"};
  return filter;
}

// rt_ is declared first and therefore destroyed last, after the other members. Clients and relays
// are locals of the tests, so the tests let go of them before the fixture is taken down.
class NostrClientTest : public ::testing::Test {
 protected:
  NostrClientTest() {
    ca_file_ = (dir_ / "ca.pem").string();
    if (!write_file_atomic(ca_file_, as_bytes(certs_.ca_pem))) throw std::runtime_error("cannot write CA file");
  }

  ClientOptions options() const {
    ClientOptions o;
    o.ca_file = ca_file_;
    // Short pauses let a reconnect happen well inside the 10 s of eventually(): 20, 40, 80, 160
    // and then 200 ms, each with up to a quarter more.
    o.min_reconnect_delay = std::chrono::milliseconds(20);
    o.max_reconnect_delay = std::chrono::milliseconds(200);
    o.connect_timeout = std::chrono::seconds(5);
    o.publish_timeout = std::chrono::seconds(3);
    return o;
  }

  std::shared_ptr<Client> client(ClientOptions o) {
    return Client::create(rt_.executor(), identity::nostr_keys_from_mnemonic(kPhrase).value(), std::move(o)).value();
  }
  std::shared_ptr<Client> client() { return client(options()); }

  std::unique_ptr<FakeRelay> relay(const TestCertificates& certs) {
    auto r = std::make_unique<FakeRelay>(rt_.executor(), certs);
    EXPECT_TRUE(r->start());
    return r;
  }
  std::unique_ptr<FakeRelay> relay() { return relay(certs_); }

  std::optional<Notification> next(runtime::Receiver<Notification>& rx) {
    // A notification that does not come ends in nullopt after 10 s, so the calling test fails its
    // assertion instead of hanging.
    auto got = rt_.block_on(runtime::timeout(std::chrono::seconds(10), rx.recv()));
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  runtime::Runtime rt_{2, 2};
  quorbelle::testing::TempDir dir_;
  TestCertificates certs_ = nostr::testing::make_test_certificates();
  std::string ca_file_;
};

TEST(NostrRelayUrl, TakesSecureWebSocketAddressesOnly) {
  auto plain = parse_relay_url("wss://relay.example").value();
  EXPECT_EQ(plain.host, "relay.example");
  EXPECT_EQ(plain.port, 443);
  EXPECT_EQ(plain.target, "/");
  auto full = parse_relay_url("wss://[::1]:7447/nostr?x=1").value();
  EXPECT_EQ(full.host, "::1");
  EXPECT_EQ(full.port, 7447);
  EXPECT_EQ(full.target, "/nostr?x=1");
  // Each address breaks a rule, such as a port of 0 or 65536 just outside the range, a colon with
  // no port after it, or an IPv6 bracket left open.
  for (const char* bad : {"ws://relay.example", "https://relay.example", "wss://", "wss://:443", "wss://a:0",
                          "wss://a:65536", "wss://a:12x", "wss://user@a", "wss://a/#frag", "wss://a b",
                          "wss://[::1", "wss://[nonsense]", "wss://a:"}) {
    EXPECT_FALSE(parse_relay_url(bad)) << bad;
  }
}

TEST_F(NostrClientTest, ConnectsInTheBackgroundAndReportsEachRelay) {
  auto a = relay();
  auto b = relay();
  auto dead = relay();
  const std::string dead_url = dead->url();
  dead->stop();
  auto c = client();
  for (const auto& url : {a->url(), b->url(), dead_url}) ASSERT_TRUE(c->add_relay(url));
  EXPECT_EQ(c->relay_status(a->url()).value(), "Initialized");
  EXPECT_FALSE(c->add_relay("ws://127.0.0.1:1"));
  // Connecting from a task of the runtime, where a spawn may run at once.
  rt_.block_on([](std::shared_ptr<Client> client) -> runtime::Task<void> {
    client->connect();
    co_return;
  }(c));
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 2; }));
  EXPECT_EQ(c->relay_status(a->url()).value(), "Connected");
  EXPECT_EQ(c->relay_status(b->url()).value(), "Connected");
  // Resolving started no thread that outlives it (one would carry the name of
  // the worker that started it).
  EXPECT_EQ(threads_named("qb-worker"), rt_.thread_count());
  ASSERT_TRUE(eventually([&] { return !c->relay_last_error(dead_url).value().empty(); }));
  // The relay keeps being retried, so its status may be Connecting or Disconnected at this moment.
  // Neither holds the word with its capital C, which is what the search relies on.
  EXPECT_EQ(c->relay_status(dead_url).value().find("Connected"), std::string::npos);
  auto unknown = c->relay_status("wss://elsewhere.example");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), ErrorCode::kNotFound);
}

TEST_F(NostrClientTest, RefusesRelaysItCannotVerify) {
  auto good = relay();
  auto wrong_name = relay(nostr::testing::make_test_certificates({"relay.example"}));
  // Without the test authority the system store knows nothing of the relay.
  auto untrusting = client(ClientOptions{.connect_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(untrusting->add_relay(good->url()));
  untrusting->connect();
  auto trusting = client();
  ASSERT_TRUE(trusting->add_relay(wrong_name->url()));
  trusting->connect();
  ASSERT_TRUE(eventually([&] { return !untrusting->relay_last_error(good->url()).value().empty(); }));
  ASSERT_TRUE(eventually([&] { return !trusting->relay_last_error(wrong_name->url()).value().empty(); }));
  // The prefix shows that the name lookup and the TCP connection worked and that the TLS stage
  // refused the relay.
  EXPECT_NE(untrusting->relay_last_error(good->url()).value().find("TLS handshake failed"), std::string::npos);
  EXPECT_NE(trusting->relay_last_error(wrong_name->url()).value().find("TLS handshake failed"), std::string::npos);
  EXPECT_EQ(untrusting->connected_relays() + trusting->connected_relays(), 0u);
  EXPECT_FALSE(Client::create(rt_.executor(), identity::nostr_keys_from_mnemonic(kPhrase).value(),
                              ClientOptions{.ca_file = (dir_ / "missing.pem").string()}));
}

TEST_F(NostrClientTest, FetchesVerifiedMatchingEventsUntilEose) {
  auto a = relay();
  auto b = relay();
  for (int i = 0; i < 3; ++i) a->store(announcement(i, 1000 + i));
  b->store(announcement(1, 1001));  // the same event on two relays: once in the answer
  b->store(announcement(7, 1007, "other-app"));
  Event forged = announcement(8, 1008);
  forged.tags[1][1] = "peer-forged";  // the id no longer fits
  b->store(forged);
  Event resigned = announcement(9, 1009);
  resigned.sig = announcement(9, 1010).sig;  // a signature over another id
  b->store(resigned);

  auto c = client();
  ASSERT_TRUE(c->add_relay(a->url()));
  ASSERT_TRUE(c->add_relay(b->url()));
  c->connect();
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 2; }));

  Filter filter = announcements();
  filter.since = 900;
  filter.limit = 2000;
  auto events = rt_.block_on(c->fetch_events(filter, std::chrono::seconds(10))).value();
  // The three events of relay a remain. Its copy of 1001 and b's have one id and count once; 1007
  // has another d tag, and 1008 and 1009 fail verification.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].created_at, 1002);
  EXPECT_EQ(events[2].created_at, 1000);
  for (const auto& e : events) EXPECT_TRUE(verify_event(e));

  auto asked = a->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].filters, std::vector<Filter>{filter});
  // The fetch only queues its closing message and returns, so the relay may see it a moment later.
  ASSERT_TRUE(eventually([&] {
    auto got = a->received();
    return !got.empty() && got.back() == close_message(asked[0].subscription_id);
  }));
}

TEST_F(NostrClientTest, FetchEndsAtItsTimeLimitWhenARelayStalls) {
  auto a = relay();
  auto stalled = relay();
  a->store(announcement(1, 1001));
  stalled->store(announcement(2, 1002));
  stalled->set_stall(true);
  auto c = client();
  ASSERT_TRUE(c->add_relay(a->url()));
  ASSERT_TRUE(c->add_relay(stalled->url()));
  c->connect();
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 2; }));
  const auto began = std::chrono::steady_clock::now();
  // Relay a answers in full, but the stalled relay stays pending, so only the 300 ms limit ends
  // the fetch; what a sent is still returned.
  auto events = rt_.block_on(c->fetch_events(announcements(), std::chrono::milliseconds(300))).value();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].created_at, 1001);

  // A client without relays fails instead of returning an empty list, so the caller can tell that
  // nobody was asked from nothing being found.
  auto lonely = client();
  auto none = rt_.block_on(lonely->fetch_events(announcements(), std::chrono::seconds(1)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no relay connected");
}

TEST_F(NostrClientTest, PublishSucceedsOnTheFirstAcceptance) {
  auto refusing = relay();
  refusing->set_refusal("blocked: not here");
  auto accepting = relay();
  auto c = client();
  auto offline = rt_.block_on(c->sign_and_publish(10100, "", {{"d", "qrbl3"}}));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "no relay connected");

  ASSERT_TRUE(c->add_relay(refusing->url()));
  ASSERT_TRUE(c->add_relay(accepting->url()));
  c->connect();
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 2; }));
  // One refusal does not end the publish while the other relay is pending, so the result is the
  // acceptance whichever relay answers first.
  auto id = rt_.block_on(c->sign_and_publish(10100, "", {{"d", "qrbl3"}, {"peer_id", "me"}})).value();
  auto kept = accepting->stored();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, id);
  EXPECT_EQ(kept[0].pubkey, c->public_key_hex());
  EXPECT_EQ(kept[0].tags, (Tags{{"d", "qrbl3"}, {"peer_id", "me"}}));
  EXPECT_TRUE(refusing->stored().empty());

  // Now both relays refuse, and the second refusal ends the wait. The error joins the refusals
  // sorted by relay address, so the test looks for each text on its own and not for an order.
  accepting->set_refusal("blocked: nor here");
  auto refused = rt_.block_on(c->sign_and_publish(10100, "", {{"d", "qrbl3"}}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("blocked: not here"), std::string::npos);
  EXPECT_NE(refused.error().message().find("blocked: nor here"), std::string::npos);
}

TEST_F(NostrClientTest, SubscriptionComesBackWhenARelayRestarts) {
  auto a = relay();
  auto b = relay();
  auto c = client();
  ASSERT_TRUE(c->add_relay(a->url()));
  ASSERT_TRUE(c->add_relay(b->url()));
  c->connect();
  auto rx = c->notifications();
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 2; }));
  const std::string sub = c->subscribe(announcements()).value();
  ASSERT_TRUE(eventually([&] { return a->requests().size() == 1 && b->requests().size() == 1; }));

  // The same new event from both relays reaches the reader once.
  const Event first = announcement(1, runtime::unix_seconds());
  a->store(first);
  b->store(first);
  auto got = next(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, Notification::Type::kEvent);
  EXPECT_EQ(got->event, first);
  EXPECT_EQ(got->subscription_id, sub);

  a->stop();
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 1; }));
  EXPECT_EQ(c->relay_status(a->url()).value().find("Connected"), std::string::npos);
  ASSERT_TRUE(a->start());
  // requests() still counts the one from before the restart, so the second entry is the
  // subscription sent again by the client on its own, under the same id.
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 2 && a->requests().size() == 2; }));
  EXPECT_EQ(a->requests()[1].subscription_id, sub);
  EXPECT_EQ(a->requests()[1].filters, std::vector<Filter>{announcements()});

  const Event second = announcement(2, runtime::unix_seconds());
  a->store(second);
  // Should relay a send its stored first event again after the restart, the client drops it as
  // already delivered, so the next notification has to be second.
  got = next(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event, second);
  EXPECT_EQ(rx.try_recv().error().code(), ErrorCode::kUnavailable);
}

TEST_F(NostrClientTest, BadRelayInputIsDroppedAndTheConnectionStays) {
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  auto a = relay();
  auto c = client();
  ASSERT_TRUE(c->add_relay(a->url()));
  c->connect();
  auto rx = c->notifications();
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 1; }));
  const std::string sub = c->subscribe(announcements()).value();
  ASSERT_TRUE(eventually([&] { return a->requests().size() == 1; }));

  auto frame = [&](const Event& e) { return "[\"EVENT\",\"" + sub + "\"," + event_to_json(e) + "]"; };
  Event forged = announcement(3, 2000);
  // Swaps one character of the signature for another hex digit, so it still reads as a signature
  // and only verification can refuse it.
  forged.sig[5] = forged.sig[5] == 'a' ? 'b' : 'a';
  // Correctly signed and matching the filter, so size alone is the reason to drop it: 300 KiB of
  // content against a limit of 256 KiB.
  Event big = sign_event(test_secret(4), 10100, std::string(300 * 1024, 'x'), {{"d", "qrbl3"}}, 2000).value();
  // Nine messages, of which eight count as bad; the one for the subscription not-ours is ignored
  // without being counted. The first five, from garbage to the forged event, are logged one by
  // one, while the mismatched d tag and the two oversize messages are only counted.
  for (const std::string& bad : {std::string("garbage"), std::string("[\"EVENT\",\"") + sub + "\",{}]",
                                 std::string("[\"EVENT\"]"), std::string("[\"OK\"]"), frame(forged),
                                 frame(announcement(5, 2000, "other-app")),
                                 "[\"EVENT\",\"not-ours\"," + event_to_json(announcement(6, 2000)) + "]", frame(big),
                                 std::string(400 * 1024, '[')}) {
    a->send_raw(bad);
  }
  const Event good = announcement(7, 2001);
  a->send_raw(frame(good));
  auto got = next(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event, good);
  EXPECT_EQ(rx.try_recv().error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(a->accepted_connections(), 1u);
  EXPECT_EQ(c->connected_relays(), 1u);
  auto lines = log.take();
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[NOSTR] Dropped a message from"), 5);
  // The summary is written when a connection ends, and this one is still up.
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "more bad messages"), 0);

  // A text frame that is not UTF-8 breaks the WebSocket protocol itself: the
  // connection goes, and the next one carries the subscription again.
  a->send_raw(std::string("[\"NOTICE\",\"\xff\"]"));
  ASSERT_TRUE(eventually([&] { return a->accepted_connections() == 2 && a->requests().size() == 2; }));
  EXPECT_EQ(a->requests()[1].subscription_id, sub);
  // Eight bad messages less the five logged leaves 3. The invalid frame is a read error, so it
  // ends the connection and is not counted.
  ASSERT_TRUE(eventually([&] {
    return quorbelle::testing::count_containing(log.take(), "[NOSTR] Dropped 3 more bad messages from") == 1;
  }));
}

TEST_F(NostrClientTest, ReportsEventsLostWhenTheReaderFallsBehind) {
  auto a = relay();
  auto o = options();
  o.notification_capacity = 4;
  auto c = client(o);
  ASSERT_TRUE(c->add_relay(a->url()));
  c->connect();
  auto rx = c->notifications();
  ASSERT_TRUE(eventually([&] { return c->connected_relays() == 1; }));
  const std::string sub = c->subscribe(announcements()).value();
  ASSERT_TRUE(eventually([&] { return a->requests().size() == 1; }));
  // Each event has another key and so its own id; with equal ids the client would drop them as
  // duplicates instead of counting them as lost.
  for (int i = 0; i < 20; ++i) a->send_raw("[\"EVENT\",\"" + sub + "\"," + event_to_json(announcement(i, 3000)) + "]");
  // The relay answers a fetch after the burst on the same connection: once the
  // fetch is over, the client has taken in the whole burst.
  Filter nothing;
  nothing.kinds = {1};
  ASSERT_TRUE(rt_.block_on(c->fetch_events(nothing, std::chrono::seconds(10))));
  // The queue holds the first 4 of the 20, which leaves 16 lost. Reading them makes room for the
  // loss report and for the event sent next.
  for (int i = 0; i < 4; ++i) {
    auto got = next(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, Notification::Type::kEvent);
  }
  a->send_raw("[\"EVENT\",\"" + sub + "\"," + event_to_json(announcement(50, 3001)) + "]");
  auto loss = next(rx);
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->type, Notification::Type::kLost);
  EXPECT_EQ(loss->lost, 16u);
  auto after = next(rx);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->event.created_at, 3001);
}

TEST_F(NostrClientTest, ShutdownClosesEveryConnection) {
  auto a = relay();
  auto c = client();
  ASSERT_TRUE(c->add_relay(a->url()));
  c->connect();
  auto rx = c->notifications();
  ASSERT_TRUE(eventually([&] { return a->open_connections() == 1 && c->connected_relays() == 1; }));
  c->shutdown();
  ASSERT_TRUE(eventually([&] { return a->open_connections() == 0; }));
  // The relay's task marks it stopped once it has wound down, which the relay can
  // see (its connection closed) a moment before.
  EXPECT_TRUE(eventually([&] { return c->relay_status(a->url()).value() == "Stopped"; }))
      << c->relay_status(a->url()).value();
  auto got = next(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, Notification::Type::kShutdown);
  // rx took the stream above, so this second call gets a receiver that is closed from the start.
  EXPECT_EQ(c->notifications().try_recv().error().code(), ErrorCode::kClosed);
  // No reconnection follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The first retry would come after 20 to 25 ms, so a client that went on reconnecting would have
  // had time for a second connection within the 100 ms.
  EXPECT_EQ(a->accepted_connections(), 1u);
}

}  // namespace
}  // namespace quorbelle::nostr
