#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/identity/nostr_keys.h"
#include "core/runtime/wall_clock.h"
#include "core/nostr/client.h"
#include "core/nostr/messages.h"
#include "core/nostr/testing/fake_relay.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/state/network_command.h"
#include "desktop/tasks/nostr/announce.h"
#include "desktop/tasks/nostr/discovery_task.h"
#include "desktop/tasks/nostr/intake.h"

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
using nostr::testing::FakeRelay;
using state::NetworkCommand;

// Used by the fixture's inputs and by connected_client alike, so events from either are signed by
// the same node key.
constexpr const char* kPhrase = "leader monkey parrot ring guide accident before fence cannon height naive bean";

// Waits for `done` to hold, checking every few milliseconds, for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 10s) {
  // Measured on the real steady clock, since a manual clock would not move while this waits. The
  // condition is tried before the first sleep, so one that already holds costs nothing. It may be
  // called many times; conditions that drain the log must therefore cope with being repeated.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Records the events the task emits to the user interface. They arrive from the runtime's threads
// while the test thread reads, hence the mutex and the copy returned by events(). Payloads are
// kept as the JSON text they came in, so a plain string shows up with its quotes.
class RecordingApp final : public state::AppHandle {
 public:
  Status emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Fourteen listen addresses come down to four. The repeated listener collapses in the set, an
// address that already ends in the node's own id does not get a second one, and loopback, LAN,
// unspecified, link-local and unique local addresses drop out.
TEST(NostrAnnouncement, SelectsAddressesOthersCanReach) {
  const crypto::PeerId me = crypto::PeerId::random();
  const crypto::PeerId relay = crypto::PeerId::random();
  const crypto::PeerId other = crypto::PeerId::random();
  const std::string suffix = "/p2p/" + me.to_base58();
  // A circuit address is judged by its first hop, the relay's public address, and the node's own
  // id goes after "/p2p-circuit". The two refused variants in the list differ in one point each:
  // another peer id between relay and circuit, and a relay on a private address.
  const std::string via = "/ip4/198.51.100.9/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit";
  const std::vector<std::string> listen = {
      "/ip4/203.0.113.7/tcp/4001",
      "/ip4/203.0.113.7/tcp/4001",           // a second listener, same text
      "/ip4/203.0.113.7/udp/4001/quic-v1" + suffix,  // already complete
      "/ip4/127.0.0.1/tcp/4001",
      "/ip4/192.168.1.20/tcp/4001",
      "/ip4/10.0.0.5/tcp/4001",
      "/ip4/0.0.0.0/tcp/4001",
      "/ip6/::1/tcp/4001",
      "/ip6/fe80::1/tcp/4001",
      "/ip6/fd00::1/tcp/4001",
      "/ip6/2001:db8:1::7/tcp/4001",
      via,
      "/ip4/198.51.100.9/tcp/4001/p2p/" + relay.to_base58() + "/p2p/" + other.to_base58() + "/p2p-circuit",
      "/ip4/192.168.1.1/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit",
  };
  const std::set<std::string> expected = {
      "/ip4/203.0.113.7/tcp/4001" + suffix,
      "/ip4/203.0.113.7/udp/4001/quic-v1" + suffix,
      "/ip6/2001:db8:1::7/tcp/4001" + suffix,
      via + suffix,
  };
  EXPECT_EQ(select_announce_addresses(listen, suffix), expected);
  // A node on loopback and the LAN only has nothing to announce.
  EXPECT_TRUE(select_announce_addresses({"/ip4/127.0.0.1/tcp/1", "/ip4/192.168.0.2/tcp/1"}, suffix).empty());
}

// The order of the tags is part of what is tested: the announcement's readers look at the first
// "d" tag, and other tests here address the role and the first multiaddr by index. The Vezuz tags
// follow the addresses as one block, with the prefixes last and in the order given.
TEST(NostrAnnouncement, TagsInTheirFixedOrder) {
  const crypto::PeerId me = crypto::PeerId::random();
  const std::string id = me.to_base58();
  const std::set<std::string> addrs = {"/ip4/203.0.113.7/tcp/4001/p2p/" + id};
  const nostr::Tags head = {{"d", "qrbl3"}, {"peer_id", id}, {"protocol", "/quorbelle/1.0.0"}, {"role", "volunteer"},
                            {"multiaddr", "/ip4/203.0.113.7/tcp/4001/p2p/" + id}};
  struct Case {
    const char* what;
    std::optional<LetheAnnounceInfo> lethe;
    nostr::Tags tail;
  };
  // The initialisers are prefixes, capacity, used space and bits, so {{"a"}, 50, 3, 4} means 50 GB
  // with 3 used at 4 bits. Bits of 8 without a prefix produce no Vezuz tags, matching
  // lethe_peer_from, which would refuse such a record; 0 bits need no prefix and are announced.
  // 4294967295 is the largest capacity 32 bits hold.
  const Case cases[] = {
      {"Vezuz off", std::nullopt, {}},
      {"bits 4, one prefix",
       LetheAnnounceInfo{{"a"}, 50, 3, 4},
       {{"role", "lethe"}, {"shard_bits", "4"}, {"lethe_capacity_gb", "50"}, {"lethe_used_gb", "3"}, {"shard_prefix", "a"}}},
      {"bits 0, unlimited",
       LetheAnnounceInfo{{}, 0, 0, 0},
       {{"role", "lethe"}, {"shard_bits", "0"}, {"lethe_capacity_gb", "0"}, {"lethe_used_gb", "0"}}},
      {"bits 8, no prefix", LetheAnnounceInfo{{}, 10, 1, 8}, {}},
      {"bits 12, prefixes in order",
       LetheAnnounceInfo{{"f0a", "00b"}, 4294967295u, 12, 12},
       {{"role", "lethe"},
        {"shard_bits", "12"},
        {"lethe_capacity_gb", "4294967295"},
        {"lethe_used_gb", "12"},
        {"shard_prefix", "f0a"},
        {"shard_prefix", "00b"}}},
  };
  for (const auto& c : cases) {
    nostr::Tags expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(announcement_tags(me, "volunteer", addrs, c.lethe), expected) << c.what;
  }
}

// Both conditions compare exact texts. Without the setting an open node is no volunteer; with it,
// a node open only through UPnP or behind NAT still is not. "True" with a capital does not count
// as "true".
TEST(NostrAnnouncement, VolunteerOnlyWhenOpenAndAllowed) {
  quorbelle::testing::TempDir dir;
  auto store = store::Store::open(dir / "db").value();
  EXPECT_FALSE(is_bootstrap_volunteer("Peer abierto", *store));
  ASSERT_TRUE(store->settings().set_config(store::config_keys::kBootstrapVolunteer, "true"));
  EXPECT_TRUE(is_bootstrap_volunteer("Peer abierto", *store));
  EXPECT_FALSE(is_bootstrap_volunteer("Peer abierto (UPnP)", *store));
  EXPECT_FALSE(is_bootstrap_volunteer("Detrás de NAT", *store));
  ASSERT_TRUE(store->settings().set_config(store::config_keys::kBootstrapVolunteer, "True"));
  EXPECT_FALSE(is_bootstrap_volunteer("Peer abierto", *store));
}

TEST(NostrIntake, ParsesAnnouncementTags) {
  const nostr::Tags tags = {
      {"d", "qrbl3"},       {"peer_id", "first"},         {"role", "desktop"},      {"role", "lethe"},
      {"peer_id", "second"}, {"multiaddr", "/ip4/1.2.3.4/tcp/1"}, {"x"},            {"multiaddr", "/dns4/a/tcp/2"},
      {"media_count", "+12"}, {"storage_used_mb", "-1"},   {"messages_count", "18446744073709551616"},
      {"groups_count", "7", "ignored"}, {"shard_bits", "4"}, {"shard_bits", "256"}, {"shard_prefix", "a"},
      {"lethe_capacity_gb", "4294967295"}, {"lethe_used_gb", "4294967296"}, {"api_url", "http://n"},
      {"protocol", "/other"}, {"role", "relay"}};
  // The interesting values: a later peer_id replaces the first, and the final "relay" replaces
  // "desktop" as role while the flag set by "lethe" stays. "+12" is read as 12, "-1" as 0, and
  // 18446744073709551616 is one more than 64 bits hold, so it becomes 0 as well. {"x"} has no
  // value and is skipped, and the third text of groups_count is ignored.
  const ParsedAnnouncement p = parse_announcement(tags);
  EXPECT_EQ(p.peer_id, "second");
  EXPECT_EQ(p.role, "relay");
  EXPECT_TRUE(p.is_lethe);
  EXPECT_TRUE(p.is_bootstrap);
  EXPECT_EQ(p.multiaddrs, (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "/dns4/a/tcp/2"}));
  EXPECT_EQ(p.media_count, 12u);
  EXPECT_EQ(p.storage_used_mb, 0u);
  EXPECT_EQ(p.messages_count, 0u);
  EXPECT_EQ(p.groups_count, 7u);
  EXPECT_FALSE(p.shard_bits.has_value());  // the last one does not fit 8 bits
  EXPECT_EQ(p.shard_prefixes, std::vector<std::string>{"a"});
  EXPECT_EQ(p.lethe_capacity_gb, 4294967295u);
  EXPECT_EQ(p.lethe_used_gb, 0u);
  EXPECT_EQ(p.api_url, "http://n");
  EXPECT_EQ(parse_announcement({}).role, "unknown");
}

// Sixteen characters are still returned whole. The next case has 22, of which the first eight and
// the last six remain.
TEST(NostrIntake, ShortensPeerIdsOnCharacterBoundaries) {
  EXPECT_EQ(short_peer_id(std::nullopt), "unknown");
  EXPECT_EQ(short_peer_id("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(short_peer_id("12D3KooWAbCdEfGhIjKlMn"), "12D3KooW...IjKlMn");
  // 17 characters of two bytes each.
  std::string wide;
  // Each round adds one character of two bytes, 34 bytes in all. The ninth character starts at
  // byte 16 and the sixth from the end at byte 22, which is where the expected text is cut;
  // counting bytes instead of characters would cut elsewhere.
  for (int i = 0; i < 17; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(short_peer_id(wide), wide.substr(0, 16) + "..." + wide.substr(22));
}

// The kind and the first "d" tag decide together. A matching second "d" tag does not help after a
// different first one, and a "d" tag without a value matches nothing.
TEST(NostrIntake, AcceptsOnlyOurAnnouncementsByTheirFirstDTag) {
  auto event = [](std::uint32_t kind, nostr::Tags tags) {
    nostr::Event e;
    e.kind = kind;
    e.tags = std::move(tags);
    return e;
  };
  EXPECT_TRUE(is_quorbelle_announcement(event(10100, {{"d", "qrbl3"}, {"peer_id", "p"}})));
  // What an older reader asked for, a "t" tag, is not what the announcement carries.
  EXPECT_FALSE(is_quorbelle_announcement(event(10100, {{"t", "qrbl3"}})));
  EXPECT_FALSE(is_quorbelle_announcement(event(10100, {{"d", "other"}, {"d", "qrbl3"}})));
  EXPECT_FALSE(is_quorbelle_announcement(event(10101, {{"d", "qrbl3"}})));
  EXPECT_FALSE(is_quorbelle_announcement(event(10100, {{"d"}})));
}

// Three relays configured, two running, a network loop that answers with the
// listen addresses a test sets, and time on a manual clock.
class NostrTaskTest : public ::testing::Test {
 protected:
  NostrTaskTest() {
    ca_file_ = (dir_ / "ca.pem").string();
    if (!write_file_atomic(ca_file_, as_bytes(certs_.ca_pem))) throw std::runtime_error("cannot write the CA");
    a_ = std::make_unique<FakeRelay>(rt_.executor(), certs_);
    b_ = std::make_unique<FakeRelay>(rt_.executor(), certs_);
    // Started only to be given a URL with a port, then stopped, so the third configured relay is
    // one where nothing answers. That is why the expected counts read "2/3".
    auto dead = std::make_unique<FakeRelay>(rt_.executor(), certs_);
    if (!a_->start() || !b_->start() || !dead->start()) throw std::runtime_error("cannot start the relays");
    dead_url_ = dead->url();
    dead->stop();

    // make_inputs has already set the network and the peer id; the rest is filled in here. The
    // registry and the nerve state stay null, so the nerve health checks do not start and add no
    // sleeper to the ones the tests count on the clock. Derived fixtures set them where needed.
    in_.executor = rt_.executor();
    in_.clock = &clock_;
    in_.app = app_;
    in_.network_status = std::make_shared<state::Locked<ui::NetworkStatus>>();
    in_.nostr_status = std::make_shared<state::AsyncLocked<ui::NostrStatus>>();
    in_.seed_phrase = std::make_shared<state::AsyncLocked<std::string>>(kPhrase);
    in_.lethe_config = std::make_shared<state::AsyncLocked<ui::LetheConfig>>();
    in_.store = store::Store::open(dir_ / "db").value();
    in_.data_dir = dir_.path();
    in_.relays = {a_->url(), dead_url_, b_->url()};
    in_.ca_file = ca_file_;
    // One loopback and one public address, so an announcement made with the defaults carries
    // exactly one multiaddr.
    listen_->set({"/ip4/127.0.0.1/tcp/4001", "/ip4/203.0.113.7/tcp/4001"});
  }

  NostrTaskInputs make_inputs() {
    auto [tx, rx] = runtime::channel<NetworkCommand>(64);
    auto [dtx, drx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
    downloads_.emplace(std::move(drx));
    runtime::spawn(rt_.executor(), serve_loop(std::move(rx), listen_, external_, commands_, reachable_));
    return NostrTaskInputs{.network = state::NetworkHandle::create(std::move(tx), std::move(dtx), std::move(stx), clock_),
                           .peer_id = crypto::PeerId::random()};
  }

  // The network loop as the discovery sees it: it records dials and DHT
  // additions, answers the listen addresses (and after them the external ones,
  // when asked for), and counts a peer connected once an address of it in
  // `reachable` was dialled.
  static runtime::Task<void> serve_loop(state::CommandReceiver rx,
                                        std::shared_ptr<state::Locked<std::vector<std::string>>> listen,
                                        std::shared_ptr<state::Locked<std::vector<std::string>>> external,
                                        std::shared_ptr<state::Locked<std::vector<std::string>>> commands,
                                        std::shared_ptr<state::Locked<std::set<std::string>>> reachable) {
    // Local to the loop, so a peer counts as connected only after a dial that went through this
    // very loop. The side tasks ask for this list when they confirm a probed bootstrap.
    std::vector<crypto::PeerId> connected;
    for (;;) {
      Result<NetworkCommand> next = co_await rx.recv();
      // The receive fails once the senders are gone, which ends the loop.
      if (!next) co_return;
      if (auto* get = std::get_if<NetworkCommand::GetListenAddrs>(&next->kind)) {
        std::vector<std::string> answer = listen->get();
        if (get->with_external) {
          for (auto& a : external->get()) answer.push_back(std::move(a));
        }
        (void)get->reply.send(std::move(answer));
      } else if (auto* dial = std::get_if<NetworkCommand::Dial>(&next->kind)) {
        // Taken as text once, because the same form is logged as a command, looked up in
        // `reachable` and searched for the peer id.
        const std::string text = dial->addr.to_string();
        commands->with([&](auto& c) { c.push_back("dial " + text); });
        if (reachable->with([&](const std::set<std::string>& r) { return r.count(text) != 0; })) {
          if (auto peer = discovery::peer_id_from_multiaddr(text)) connected.push_back(*peer);
        }
        // The dial is answered with success even for an address outside `reachable`. Whether a
        // peer was really reached shows only in the list of connected peers, so code that took the
        // reply for proof would fail the bootstrap tests.
        if (dial->reply) (void)dial->reply->send(Status{});
      } else if (auto* kad = std::get_if<NetworkCommand::KadAddAddress>(&next->kind)) {
        commands->with([&](auto& c) { c.push_back("kad " + kad->peer.to_base58() + " " + kad->addr.to_string()); });
      } else if (auto* peers = std::get_if<NetworkCommand::GetConnectedPeers>(&next->kind)) {
        (void)peers->reply.send(connected);
      }
    }
  }

  // Moves the manual clock by `step` once `sleepers` tasks wait on it.
  void advance(runtime::Duration step, std::size_t sleepers) {
    // A task that falls asleep after the clock has moved would wait its full time again from the
    // new moment, so the step must not come early. A failed ASSERT leaves only this function, not
    // the calling test; the streamed count tells how many sleepers there were.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= sleepers; })) << clock_.sleepers();
    clock_.advance(step);
  }

  // Other sleepers can be counted before the task under test has gone to sleep
  // on a busy machine, so a step can pass before its sleep began: the clock then
  // moves on a second at a time, up to a minute, until `done` holds.
  template <typename F>
  bool advancing_until(F done) {
    // Each round gives the condition a second of real time and then moves the manual clock by one
    // second, so the clock gains at most 60 s. That is well below the 300 s between announcements,
    // so the help given here does not set off a second one.
    for (int i = 0; i < 60; ++i) {
      if (eventually(done, 1s)) return true;
      clock_.advance(1s);
    }
    return done();
  }

  std::vector<std::string> status_events() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "nostr-status") out.push_back(payload);
    }
    return out;
  }

  std::optional<ui::StrategyStatus> strategy() const {
    // Copies the entry while the lock is held; nothing is returned as long as the first
    // announcement has neither succeeded nor failed.
    return in_.network_status->with([](ui::NetworkStatus& s) -> std::optional<ui::StrategyStatus> {
      for (const auto& entry : s.strategies) {
        if (entry.name == kNostrStrategy) return entry;
      }
      return std::nullopt;
    });
  }

  ui::NostrStatus nostr_status() {
    // The record sits behind a lock that is awaited, so a small coroutine takes it and block_on
    // runs that from the test thread. The copy is made before the guard is released.
    return rt_.block_on([](std::shared_ptr<state::AsyncLocked<ui::NostrStatus>> s) -> runtime::Task<ui::NostrStatus> {
      auto guard = co_await s->lock();
      co_return **guard;
    }(in_.nostr_status));
  }

  // Counts the EVENT messages that reached the relay, including those it refused. stored() shows
  // the accepted ones, so the two differ on purpose in the refusal test.
  std::size_t published(const FakeRelay& relay) const {
    std::size_t n = 0;
    for (const auto& msg : relay.received()) n += msg.rfind("[\"EVENT\"", 0) == 0 ? 1 : 0;
    return n;
  }

  runtime::Runtime rt_{2, 2};
  runtime::ManualClock clock_;
  quorbelle::testing::TempDir dir_;
  nostr::testing::TestCertificates certs_ = nostr::testing::make_test_certificates();
  std::string ca_file_;
  std::unique_ptr<FakeRelay> a_;
  std::unique_ptr<FakeRelay> b_;
  std::string dead_url_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<state::Locked<std::vector<std::string>>> listen_ =
      std::make_shared<state::Locked<std::vector<std::string>>>();
  std::shared_ptr<state::Locked<std::vector<std::string>>> external_ =
      std::make_shared<state::Locked<std::vector<std::string>>>();
  std::shared_ptr<state::Locked<std::vector<std::string>>> commands_ =
      std::make_shared<state::Locked<std::vector<std::string>>>();
  std::shared_ptr<state::Locked<std::set<std::string>>> reachable_ =
      std::make_shared<state::Locked<std::set<std::string>>>();
  std::optional<runtime::Receiver<state::DownloadRequest>> downloads_;
  // Has to stay the last member. Its initialiser uses the runtime, the clock, the shared lists and
  // downloads_, and members are built in the order they are declared; placed earlier, it would use
  // objects that do not exist yet.
  NostrTaskInputs in_ = make_inputs();
};

// Follows a whole start on the manual clock: 3 s before the keys, 3 s before the relays are
// counted, then 7 s before the first announcement, thirteen seconds in all. The relay watcher's
// first 5 s run out within the last step, and since the count has not changed it must not emit
// anything.
TEST_F(NostrTaskTest, StartsConnectsAnnouncesAndWatches) {
  runtime::spawn(rt_.executor(), nostr_discovery_task(in_));
  advance(3s, 1);  // the keys
  ASSERT_TRUE(eventually([&] { return a_->open_connections() == 1 && b_->open_connections() == 1; }));
  // A relay counts a connection once it has answered the upgrade; the client
  // counts it once it has read that answer, a moment later.
  std::this_thread::sleep_for(200ms);
  advance(3s, 1);  // the relay check
  // The relay watcher (5 s) and the wait before the announcement (7 s).
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 2; }));
  // Payloads are JSON, hence the inner quotes. The status record holds the same text without them.
  EXPECT_EQ(status_events(), (std::vector<std::string>{"\"Conectando...\"", "\"Conectado (2/3 relays)\""}));
  EXPECT_EQ(in_.network_status->get().nostr_status, "Conectado (2/3 relays)");
  ui::NostrStatus status = nostr_status();
  EXPECT_EQ(status.connected_relays, 2u);
  ASSERT_EQ(status.relays.size(), 3u);
  EXPECT_EQ(status.relays[0].url, a_->url());
  EXPECT_EQ(status.relays[0].status, "ok");
  EXPECT_EQ(status.relays[1].status, "fail");
  EXPECT_EQ(status.relays[2].status, "ok");

  advance(7s, 2);  // the first announcement
  ASSERT_TRUE(eventually([&] { return a_->stored().size() == 1 && b_->stored().size() == 1; }));
  // The event as the relay stored it, so its signature and tags are checked after the trip over
  // the connection. The loopback listener is missing from the tags, and the role is "desktop"
  // because nothing in this test makes the node a volunteer.
  const nostr::Event event = a_->stored()[0];
  EXPECT_TRUE(nostr::verify_event(event));
  EXPECT_EQ(event.kind, 10100u);
  EXPECT_EQ(event.content, "");
  const std::string id = in_.peer_id.to_base58();
  EXPECT_EQ(event.tags, (nostr::Tags{{"d", "qrbl3"},
                                     {"peer_id", id},
                                     {"protocol", "/quorbelle/1.0.0"},
                                     {"role", "desktop"},
                                     {"multiaddr", "/ip4/203.0.113.7/tcp/4001/p2p/" + id}}));
  ASSERT_TRUE(eventually([&] { return strategy().has_value(); }));
  EXPECT_EQ(strategy()->status, "ok");
  EXPECT_EQ(strategy()->detail, "Publicado en 2 relays (role=desktop)");
  EXPECT_NE(nostr_status().last_announce, 0);

  // A relay that goes away and comes back: one status event each way.
  const std::size_t asked = a_->requests().size();
  a_->stop();
  ASSERT_TRUE(eventually([&] { return a_->open_connections() == 0; }));
  // The relay sees the connection closed before the client does. This short real wait lets the
  // client notice, so that the watcher's next count, 5 s later on the manual clock, finds one
  // relay fewer.
  std::this_thread::sleep_for(50ms);
  advance(5s, 2);
  ASSERT_TRUE(eventually([&] { return status_events().size() == 3; }));
  EXPECT_EQ(status_events().back(), "\"Conectado (1/3 relays)\"");
  ASSERT_TRUE(a_->start());
  ASSERT_TRUE(eventually([&] { return a_->open_connections() == 1; }));
  // The client is back once its subscription reached the relay again.
  ASSERT_TRUE(eventually([&] { return a_->requests().size() > asked; }));
  std::this_thread::sleep_for(50ms);
  advance(5s, 2);
  ASSERT_TRUE(eventually([&] { return status_events().size() == 4; }));
  EXPECT_EQ(status_events().back(), "\"Conectado (2/3 relays)\"");
  EXPECT_EQ(nostr_status().connected_relays, 2u);
}

// Takes one task through a failure, a success and two refusals, and checks that each shows in the
// strategy entry, in last_announce and at the right log level.
TEST_F(NostrTaskTest, ReannouncesAndShowsFailureAsFailure) {
  ASSERT_TRUE(in_.store->settings().set_config(store::config_keys::kBootstrapVolunteer, "true"));
  // An open NAT status and the stored setting are both needed for the volunteer role. They are set
  // before the task starts, and the role shows up in the first announcement that succeeds.
  in_.network_status->with([](ui::NetworkStatus& s) { s.nat_status = "Peer abierto"; });
  auto& log = quorbelle::testing::LogCapture::instance();
  std::vector<std::string> lines = log.take();
  // take() empties the capture, so the lines are gathered across calls and the counts below cover
  // the test from its start. A count of 1 later on therefore means that no further line was added.
  auto logged = [&](std::string_view text) {
    for (auto& line : log.take()) lines.push_back(std::move(line));
    return quorbelle::testing::count_containing(lines, text);
  };
  // Nothing announceable yet: the first announcement fails.
  listen_->set({"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"});
  runtime::spawn(rt_.executor(), nostr_discovery_task(in_));
  advance(3s, 1);
  ASSERT_TRUE(eventually([&] { return a_->open_connections() == 1 && b_->open_connections() == 1; }));
  advance(3s, 1);
  advance(7s, 2);
  ASSERT_TRUE(eventually([&] { return strategy().has_value(); }));
  EXPECT_EQ(strategy()->status, "fail");
  EXPECT_EQ(strategy()->detail, "No listeners");
  // A failure must not touch the time of the last announcement: it is still 0 here, and after the
  // refusals further down it is still that of the one success.
  EXPECT_EQ(nostr_status().last_announce, 0);
  EXPECT_EQ(published(*a_), 0u);
  EXPECT_EQ(logged("WARN quorbelle_desktop::nostr: [NOSTR] No listeners yet, skipping announce"), 1);

  // 30 s later the re-announcer publishes, as a volunteer, and says so.
  listen_->set({"/ip4/203.0.113.7/tcp/4001"});
  advance(30s, 2);
  ASSERT_TRUE(advancing_until([&] { return published(*a_) == 1 && published(*b_) == 1; }));
  ASSERT_TRUE(eventually([&] { return strategy()->status == "ok"; }));
  EXPECT_EQ(strategy()->detail, "Publicado en 2 relays (role=volunteer)");
  const std::int64_t first = nostr_status().last_announce;
  EXPECT_NE(first, 0);
  // The role is the fourth tag, after "d", "peer_id" and "protocol".
  EXPECT_EQ(a_->stored()[0].tags[3], (nostr::Tag{"role", "volunteer"}));

  // Then every 300 s; a refusal by every relay is a failure with their answers.
  // (Another address, so that this is another event even within the same
  // second: an OK for the first event must not count for it.)
  listen_->set({"/ip4/203.0.113.7/tcp/4001", "/ip4/203.0.113.8/tcp/4001"});
  a_->set_refusal("blocked: no");
  b_->set_refusal("blocked: never");
  advance(300s, 2);
  ASSERT_TRUE(eventually([&] { return strategy()->status == "fail"; }))
      << strategy()->status << " " << strategy()->detail << ", events " << published(*a_) << "/" << published(*b_)
      << ", sleepers " << clock_.sleepers();
  EXPECT_NE(strategy()->detail.find("blocked: never"), std::string::npos);
  EXPECT_EQ(nostr_status().last_announce, first);
  // The second event did reach the relay, so the failure comes from the relays' answers and not
  // from a message that was never sent.
  EXPECT_EQ(published(*a_), 2u);
  ASSERT_TRUE(eventually([&] { return logged("ERROR quorbelle_desktop::nostr: [NOSTR] Failed to announce: ") == 1; }));

  // The same refusal at the next announcement is no news: told at debug only.
  // (The re-announcer may go to sleep a moment after its failure shows: the
  // clock moves a minute at a time until it has announced again.)
  const std::string refused = strategy()->detail;
  auto again = [&] { return logged("DEBUG quorbelle_desktop::nostr: [NOSTR] Failed to announce: ") == 1; };
  // Ten steps of 60 s cover two intervals of 300 s, which is enough even if the re-announcer fell
  // asleep one step late. The loop stops at the first repeated failure, so the check for a single
  // ERROR line covers one repetition.
  for (int i = 0; i < 10 && !again(); ++i) {
    clock_.advance(60s);
    (void)eventually(again, 1s);
  }
  ASSERT_TRUE(again()) << published(*a_);
  EXPECT_EQ(strategy()->detail, refused);
  EXPECT_EQ(logged("ERROR quorbelle_desktop::nostr: [NOSTR] Failed to announce: "), 1);
  EXPECT_EQ(logged("[NOSTR] No listeners yet"), 1);
}

TEST_F(NostrTaskTest, AnInvalidPhraseKeepsTheSubsystemOff) {
  // The phrase is cut to three words before the task starts, because the task reads it once its
  // first wait is over.
  rt_.block_on([](NostrTaskInputs in) -> runtime::Task<void> {
    auto guard = co_await in.seed_phrase->lock();
    **guard = "leader monkey parrot";
  }(in_));
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Everything is passed as a parameter rather than captured. The lambda object is gone at the end
  // of this statement while its coroutine runs on, and only parameters are copied into the
  // coroutine's frame.
  runtime::spawn(rt_.executor(), [](NostrTaskInputs in, std::shared_ptr<std::atomic<bool>> d) -> runtime::Task<void> {
    co_await nostr_discovery_task(std::move(in));
    *d = true;
  }(in_, done));
  advance(3s, 1);
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  // The user interface gets a short fixed text, while the status record keeps the reason the
  // derivation gave. The start ends there: no strategy entry, no connection to a relay, and the
  // task returns instead of looping.
  EXPECT_EQ(status_events(), std::vector<std::string>{"\"Error: clave invalida\""});
  EXPECT_EQ(in_.network_status->get().nostr_status.rfind("Error: Invalid mnemonic", 0), 0u);
  EXPECT_FALSE(strategy().has_value());
  EXPECT_EQ(a_->accepted_connections() + b_->accepted_connections(), 0u);
  auto lines = log.take();
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[NOSTR] Failed to derive keys from mnemonic: Invalid mnemonic"), 1);
}

}  // namespace
}  // namespace quorbelle::desktop::tasks

namespace quorbelle::desktop::tasks {
namespace {

// The same number gives the same key in every run. Two events signed with one number thus have one
// author, and by Nostr's rule for replaceable kinds the newer takes the place of the older;
// different numbers stand for independent announcers.
std::array<std::uint8_t, 32> test_secret(int i) { return sha256(as_bytes("announcer " + std::to_string(i))); }

// The key and the peer id are chosen separately, so a test can let two keys speak for one peer.
// The four fixed tags come first, which puts the first address at index 4.
nostr::Event signed_announcement(int key, std::int64_t created_at, const std::string& peer_id, std::string role,
                                 std::vector<std::string> addrs) {
  nostr::Tags tags = {{"d", "qrbl3"}, {"peer_id", peer_id}, {"protocol", "/quorbelle/1.0.0"}, {"role", std::move(role)}};
  for (auto& a : addrs) tags.push_back({"multiaddr", std::move(a)});
  return nostr::sign_event(test_secret(key), 10100, "", std::move(tags), created_at).value();
}

class NostrDiscoveryTest : public NostrTaskTest {
 protected:
  // Skips the task's start-up and its waits on the clock: only the two living relays are added,
  // and the wait for both is in real time. The function returns a value, so it uses EXPECT, and a
  // failed connection is reported without ending the test.
  std::shared_ptr<nostr::Client> connected_client() {
    nostr::ClientOptions options;
    options.ca_file = ca_file_;
    auto client = nostr::Client::create(rt_.executor(), identity::nostr_keys_from_mnemonic(kPhrase).value(), options)
                      .value();
    EXPECT_TRUE(client->add_relay(a_->url()));
    EXPECT_TRUE(client->add_relay(b_->url()));
    client->connect();
    EXPECT_TRUE(eventually([&] { return client->connected_relays() == 2; }));
    return client;
  }

  std::vector<std::string> commands() const { return commands_->get(); }
};

// The addresses a node is reached at include the confirmed external ones (a
// router's mapping, AutoNAT's verdict): a node whose listeners are all on the
// LAN is still announced at its mapped address.
TEST_F(NostrDiscoveryTest, AnnouncesConfirmedExternalAddressesBesideTheListeners) {
  auto client = connected_client();
  const std::string suffix = "/p2p/" + in_.peer_id.to_base58();
  struct Case {
    const char* what;
    std::vector<std::string> listen;
    std::vector<std::string> external;
    std::vector<std::string> announced;  // sorted; empty: "No listeners"
  };
  const std::vector<std::string> lan = {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.20/tcp/4001"};
  const Case cases[] = {
      {"LAN only, nothing mapped", lan, {}, {}},
      {"LAN only, a private external address", lan, {"/ip4/10.0.0.1/tcp/4001"}, {}},
      {"LAN listeners behind a mapped router",
       lan,
       {"/ip4/203.0.113.77/tcp/41000", "/ip4/203.0.113.77/udp/41001/quic-v1"},
       {"/ip4/203.0.113.77/tcp/41000" + suffix, "/ip4/203.0.113.77/udp/41001/quic-v1" + suffix}},
      {"a public listener confirmed again, and an observed address",
       {"/ip4/203.0.113.7/tcp/4001"},
       {"/ip4/203.0.113.7/tcp/4001", "/ip4/198.51.100.4/tcp/4001" + suffix},
       {"/ip4/198.51.100.4/tcp/4001" + suffix, "/ip4/203.0.113.7/tcp/4001" + suffix}},
  };
  // Carried from case to case. A case with nothing to announce must leave the count as it was, and
  // a successful one must raise it by exactly one.
  std::size_t published_before = published(*a_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    listen_->set(c.listen);
    external_->set(c.external);
    // Calls the announcement step directly, without task, clock or Vezuz information, so the
    // result is its own answer: a time on success and "No listeners" when no address is left.
    Result<std::int64_t> done = rt_.block_on(announce_node(client, in_.network, "desktop", in_.peer_id, std::nullopt));
    if (c.announced.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), "No listeners");
      EXPECT_EQ(published(*a_), published_before);
      continue;
    }
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(eventually([&] { return published(*a_) == published_before + 1; }));
    published_before = published(*a_);
    // The event as it reached the relay (two within one second replace each
    // other by id, not by order).
    std::optional<nostr::Event> sent;
    // The relay has received other messages and the events of earlier cases too. The loop
    // overwrites `sent` each time, so the last event received remains.
    for (const auto& msg : a_->received()) {
      auto parsed = nostr::parse_client_message(msg);
      if (parsed && parsed->type == nostr::ClientMessage::Type::kEvent) sent = parsed->event;
    }
    ASSERT_TRUE(sent);
    EXPECT_TRUE(nostr::verify_event(*sent));
    std::vector<std::string> announced;
    for (const auto& tag : sent->tags) {
      if (tag[0] == "multiaddr") announced.push_back(tag[1]);
    }
    EXPECT_EQ(announced, c.announced);
  }
}

// Six stored announcements of which two are to be taken, then a newer one that both relays
// deliver. The dates matter: they settle the order of handling and which of two announcements for
// one peer counts.
TEST_F(NostrDiscoveryTest, TakesStoredThenNewAnnouncementsOnceEach) {
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  const std::int64_t now = runtime::unix_seconds();
  const std::string boot = crypto::PeerId::random().to_base58();
  const std::string peer = crypto::PeerId::random().to_base58();
  const std::string untrusted = crypto::PeerId::random().to_base58();
  const std::string forged_peer = crypto::PeerId::random().to_base58();
  const std::string future_peer = crypto::PeerId::random().to_base58();
  // Of the three addresses only the first may be dialled. The second is on a LAN, and the third
  // goes through a relay that is not among the node's known bootstrap peers.
  a_->store(signed_announcement(1, now - 60, boot, "bootstrap",
                                {"/ip4/203.0.113.10/tcp/4001/p2p/" + boot, "/ip4/192.168.1.10/tcp/4001/p2p/" + boot,
                                 "/ip4/198.51.100.1/tcp/4001/p2p/" + untrusted + "/p2p-circuit/p2p/" + boot}));
  a_->store(signed_announcement(2, now - 50, peer, "desktop",
                                {"/ip4/203.0.113.11/tcp/4001/p2p/" + peer, "/ip4/10.1.2.3/tcp/4001/p2p/" + peer}));
  // The same peer id from another Nostr key, older: its address is not taken.
  b_->store(signed_announcement(3, now - 500, peer, "desktop", {"/ip4/203.0.113.99/tcp/4001/p2p/" + peer}));
  // Our own announcement, a forged one and one from the future change nothing.
  b_->store(signed_announcement(4, now - 40, in_.peer_id.to_base58(), "desktop",
                                {"/ip4/203.0.113.7/tcp/4001/p2p/" + in_.peer_id.to_base58()}));
  nostr::Event forged = signed_announcement(5, now - 30, forged_peer, "desktop", {"/ip4/203.0.113.12/tcp/1"});
  // Changed after signing. Index 4 is the first multiaddr, and the event's id and signature no
  // longer match its tags, so the client has to drop it before the intake sees it.
  forged.tags[4][1] = "/ip4/203.0.113.66/tcp/1";
  b_->store(forged);
  // One hour ahead, against an allowance of 15 minutes.
  b_->store(signed_announcement(6, now + 3600, future_peer, "bootstrap", {"/ip4/203.0.113.13/tcp/1"}));

  auto client = connected_client();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  // The first request is the fetch and the second the subscription, so by the time both relays
  // have seen two, the fetch has ended and its log line is written.
  ASSERT_TRUE(eventually([&] { return a_->requests().size() == 2 && b_->requests().size() == 2; }));
  auto lines = log.take();
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[NOSTR] Initial fetch: 1 bootstrap, 1 volunteer, 0 nerve peers"), 1);
  // Newest first: the peer (50 s old) before the bootstrap (60 s); only public
  // addresses, and no circuit through a relay nobody trusts.
  const std::vector<std::string> expected = {"kad " + peer + " /ip4/203.0.113.11/tcp/4001/p2p/" + peer,
                                             "dial /ip4/203.0.113.10/tcp/4001/p2p/" + boot};
  ASSERT_TRUE(eventually([&] { return commands().size() >= 2; }));
  EXPECT_EQ(commands(), expected);
  // The fetch asks for at most 2,000 events without a start time; the subscription is the reverse,
  // with a start and no bound. The overlap of ten minutes catches events that arrive between the
  // two, and repeats are recognised by event id.
  const auto fetch = a_->requests()[0].filters.at(0);
  EXPECT_EQ(fetch.limit, 2000u);
  EXPECT_FALSE(fetch.since.has_value());
  const auto live = a_->requests()[1].filters.at(0);
  EXPECT_FALSE(live.limit.has_value());
  ASSERT_TRUE(live.since.has_value());
  // Ten minutes before the fetch began.
  EXPECT_GE(*live.since, now - 600);
  // The discovery reads the time itself, somewhere between `now` and this line, so its start time
  // is checked against both ends instead of one exact value.
  EXPECT_LE(*live.since, runtime::unix_seconds() - 600);
  EXPECT_EQ(nostr_status().peers_discovered, 2u);
  EXPECT_EQ(in_.network_status->get().nostr_peers_discovered, 2u);
  // A bootstrap role is a claim: dialled, but trusted as a relay only once the
  // connection confirms it.
  EXPECT_TRUE(in_.network.bootstrap_peer_ids->get().empty());

  // A newer announcement of the peer, from both relays: taken once, with its data.
  const nostr::Event moved = signed_announcement(2, now, peer, "desktop", {"/ip4/203.0.113.21/tcp/4001/p2p/" + peer});
  a_->store(moved);
  b_->store(moved);
  ASSERT_TRUE(eventually([&] { return commands().size() == 3; }));
  EXPECT_EQ(commands().back(), "kad " + peer + " /ip4/203.0.113.21/tcp/4001/p2p/" + peer);
  ASSERT_TRUE(eventually([&] {
    return quorbelle::testing::count_containing(log.take(), "[NOSTR] Discovered peer") == 1;
  }));
  // Gives the second relay's copy of the event time to arrive. Nothing visible would mark its
  // arrival if it is rightly ignored, so a fixed wait is all there is.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(commands().size(), 3u);
}

// Covers the case in which the fetch finds no relay. The announcement is a day old, so a
// subscription starting ten minutes back would miss it; the subscription has to ask without a
// start time for the relay to hand it over.
TEST_F(NostrDiscoveryTest, RelaysThatComeLaterHandOverWhatTheyStore) {
  const std::int64_t now = runtime::unix_seconds();
  const std::string peer = crypto::PeerId::random().to_base58();
  a_->store(signed_announcement(1, now - 86400, peer, "desktop", {"/ip4/203.0.113.60/tcp/4001/p2p/" + peer}));
  a_->stop();
  b_->stop();
  nostr::ClientOptions options;
  options.ca_file = ca_file_;
  // Short delays make the client try again soon after the relay returns. Reconnecting runs in real
  // time here, so longer ones would only prolong the test.
  options.min_reconnect_delay = 20ms;
  options.max_reconnect_delay = 100ms;
  auto client = nostr::Client::create(rt_.executor(), identity::nostr_keys_from_mnemonic(kPhrase).value(), options)
                    .value();
  ASSERT_TRUE(client->add_relay(a_->url()));
  client->connect();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  std::this_thread::sleep_for(100ms);  // the fetch finds no relay
  ASSERT_TRUE(a_->start());
  ASSERT_TRUE(eventually([&] { return commands().size() == 1; }));
  EXPECT_EQ(commands()[0], "kad " + peer + " /ip4/203.0.113.60/tcp/4001/p2p/" + peer);
  // One request in total: the fetch ran while the relay was down, so this is the subscription, and
  // it carries the fetch's limit of 2,000.
  ASSERT_EQ(a_->requests().size(), 1u);
  EXPECT_EQ(a_->requests()[0].filters.at(0).limit, 2000u);
  EXPECT_FALSE(a_->requests()[0].filters.at(0).since.has_value());
}

TEST_F(NostrDiscoveryTest, FilesVezuzPeersWithTheirNewestData) {
  const std::int64_t now = runtime::unix_seconds();
  // The key number is used as the port too, so the addresses of different announcers differ. The
  // role "desktop" stands beside "lethe", as a node with shards announces both.
  auto vezuz = [&](int key, std::int64_t at, const crypto::PeerId& peer, std::string bits,
                   std::vector<std::string> prefixes) {
    nostr::Tags tags = {{"d", "qrbl3"},
                        {"peer_id", peer.to_base58()},
                        {"role", "desktop"},
                        {"multiaddr", "/ip4/203.0.113.50/tcp/" + std::to_string(key) + "/p2p/" + peer.to_base58()},
                        {"role", "lethe"},
                        {"shard_bits", std::move(bits)},
                        {"lethe_capacity_gb", "50"},
                        {"lethe_used_gb", "2"}};
    for (auto& p : prefixes) tags.push_back({"shard_prefix", std::move(p)});
    return nostr::sign_event(test_secret(key), 10100, "", std::move(tags), at).value();
  };
  const auto fresh = crypto::PeerId::random();
  const auto unsharded = crypto::PeerId::random();
  const auto no_prefix = crypto::PeerId::random();
  const auto odd_bits = crypto::PeerId::random();
  // Two keys announce one peer: the newer data stays whichever relay answers first.
  a_->store(vezuz(1, now - 100, fresh, "4", {"a"}));
  b_->store(vezuz(2, now - 10, fresh, "8", {"ab"}));
  // Of the four peers two are to be filed: 0 bits need no prefix, whereas 4 bits without one and a
  // width of 3 bits are refused.
  a_->store(vezuz(3, now - 20, unsharded, "0", {}));
  a_->store(vezuz(4, now - 20, no_prefix, "4", {}));
  b_->store(vezuz(5, now - 20, odd_bits, "3", {"a"}));
  // Set before run_discovery gets its copy of the inputs; a registry assigned later would not be
  // seen by it.
  in_.lethe_registry = std::make_shared<state::AsyncLocked<LetheRegistryMap>>();
  auto client = connected_client();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  ASSERT_TRUE(eventually([&] { return a_->requests().size() == 2 && b_->requests().size() == 2; }));
  auto registry = [&] {
    return rt_.block_on([](std::shared_ptr<state::AsyncLocked<LetheRegistryMap>> r) -> runtime::Task<LetheRegistryMap> {
      auto guard = co_await r->lock();
      co_return **guard;
    }(in_.lethe_registry));
  };
  // Waits for two entries, though the one for `fresh` may have been written twice by then if the
  // older announcement was handled first. Either order must leave the data of the newer one, 8
  // bits with "ab".
  ASSERT_TRUE(eventually([&] { return registry().size() == 2; }));
  LetheRegistryMap got = registry();
  ASSERT_EQ(got.count(fresh), 1u);
  EXPECT_EQ(got.at(fresh).shard_bits, 8);
  EXPECT_EQ(got.at(fresh).shard_prefixes, std::vector<std::string>{"ab"});
  EXPECT_EQ(got.at(fresh).last_seen, static_cast<std::uint64_t>(now - 10));
  EXPECT_EQ(got.at(fresh).capacity_gb, 50u);
  ASSERT_EQ(got.count(unsharded), 1u);
  EXPECT_TRUE(got.at(unsharded).shard_prefixes.empty());

  // The older record arriving later changes nothing; a forged future date is
  // refused before it could keep the entry alive.
  a_->store(vezuz(6, now - 5000, fresh, "4", {"f"}));
  b_->store(vezuz(7, now + 3600, fresh, "4", {"e"}));
  // Both announcements must leave no trace, so there is no condition to wait for and the registry
  // is simply looked at again after a while.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(registry().at(fresh).shard_prefixes, std::vector<std::string>{"ab"});
  EXPECT_EQ(registry().at(fresh).last_seen, static_cast<std::uint64_t>(now - 10));
}

TEST(NostrIntake, RegistryKeepsTheNewestAndNeverDatesAhead) {
  ParsedAnnouncement parsed;
  parsed.is_lethe = true;
  parsed.peer_id = crypto::PeerId::random().to_base58();
  parsed.shard_bits = 0;
  // Dated 2000 but arrived at 1500. Without the cap the entry would look newer than an honest
  // announcement made at 1600, which the steps below file successfully.
  auto record = lethe_peer_from(parsed, 2000, 1500).value();
  EXPECT_EQ(record.last_seen, 1500u);  // dated after its arrival: taken as arrived
  LetheRegistryMap registry;
  EXPECT_TRUE(file_lethe_peer(registry, record));
  record.reachability = wire::Reachability::kOpen;
  registry.at(record.peer_id).reachability = wire::Reachability::kOpen;
  auto older = record;
  older.last_seen = 1000;
  EXPECT_FALSE(file_lethe_peer(registry, older));
  auto newer = lethe_peer_from(parsed, 1600, 1700).value();
  // 1600 is later than the 1500 on file, so the data is replaced. The new record comes with
  // unknown reachability, and the one found earlier must survive the replacement.
  EXPECT_TRUE(file_lethe_peer(registry, newer));
  EXPECT_EQ(registry.at(record.peer_id).last_seen, 1600u);
  EXPECT_EQ(registry.at(record.peer_id).reachability, wire::Reachability::kOpen);
  parsed.peer_id = "not a peer id";
  EXPECT_FALSE(lethe_peer_from(parsed, 1, 1));
}

// Fills the fetch to its limit of 2,000 and then pours 10,000 more through the subscription faster
// than they can be handled one by one. If notifications are lost on the way they have to be
// fetched again, so each peer must appear exactly once in the end.
TEST_F(NostrDiscoveryTest, SurvivesAFloodAndHandlesEachAnnouncementOnce) {
  const std::int64_t now = runtime::unix_seconds();
  constexpr int kStored = 2000;
  constexpr int kNew = 10000;
  std::vector<nostr::Event> events;
  std::vector<std::string> peers;
  for (int i = 0; i < kStored + kNew; ++i) {
    peers.push_back(crypto::PeerId::random().to_base58());
    // Each event has its own key, so none replaces another on the relay, and its own port, so no
    // two commands are alike. The dates rise by a second per thousand, from 100 to 89 seconds ago,
    // which keeps them inside the subscription's ten minutes.
    events.push_back(signed_announcement(100 + i, now - 100 + i / 1000, peers.back(), "desktop",
                                         {"/ip4/203.0.113.30/tcp/" + std::to_string(1000 + i) + "/p2p/" + peers.back()}));
  }
  for (int i = 0; i < kStored; ++i) a_->store(events[i]);
  auto client = connected_client();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  ASSERT_TRUE(eventually([&] { return a_->requests().size() == 2 && b_->requests().size() == 2; }));
  // Even numbers go to one relay and odd ones to the other, so neither holds the whole set.
  for (int i = kStored; i < kStored + kNew; ++i) (i % 2 == 0 ? a_ : b_)->store(events[i]);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (commands().size() < static_cast<std::size_t>(kStored + kNew) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<std::string> got = commands();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kStored + kNew));
  // The total shows that nothing was lost; equal sizes of set and list show that nothing was
  // handled twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  // And the loop is still there.
  const std::string late = crypto::PeerId::random().to_base58();
  a_->store(signed_announcement(99999, now, late, "desktop", {"/ip4/203.0.113.31/tcp/1/p2p/" + late}));
  ASSERT_TRUE(eventually([&] { return commands().size() == got.size() + 1; }));
}

}  // namespace
}  // namespace quorbelle::desktop::tasks

#include <fstream>
#include <sstream>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/runtime/wall_clock.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/network/connection_strategies.h"
#include "desktop/nerve/testing/fake_nerve.h"
#include "desktop/state/app_state.h"
#include "desktop/tasks/nostr/side_tasks.h"

namespace quorbelle::desktop::tasks {
namespace {

using nerve::testing::FakeAnswer;
using nerve::testing::FakeNerve;

TEST(NostrSideTasks, AdmitsOnlyShortWebAddressesAsNerves) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"http://203.0.113.5:31000", true},
      {"https://nerve.example.org/", true},
      {"http://[2001:db8::1]:8080", true},
      {"http://203.0.113.5:31000\nhttp://203.0.113.6:1", false},  // two lines in the nerve list
      {"http://203.0.113.5:31000\r", false},
      {"http://203.0.113.5:31\t000", false},
      {"http://203.0.113.5:31000 x", false},
      {std::string("http://203.0.113.5\0:1", 20), false},
      {"http://203.0.113.5/\x7f", false},
      {"file:///etc/passwd", false},
      {"gopher://203.0.113.5:70", false},
      {"HTTP://203.0.113.5:1", false},
      {"203.0.113.5:31000", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80", false},
      {"http://user@10.0.0.1:80", false},  // the host is not where it seems
      {"http://" + std::string(kMaxNerveUrlBytes - 7, 'a'), true},
      {"http://" + std::string(kMaxNerveUrlBytes - 6, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(admissible_nerve_url(c.url), c.admitted) << c.url;
}

TEST(NostrSideTasks, JudgesTheAddressActuallyConnected) {
  struct Case {
    const char* ip;
    bool plain;          // neither loopback nor private allowed
    bool with_loopback;  // loopback allowed
    bool with_private;   // private allowed
  };
  const Case cases[] = {
      {"203.0.113.5", true, true, true},
      {"8.8.8.8", true, true, true},
      {"127.0.0.1", false, true, false},
      {"127.8.9.10", false, true, false},
      {"10.1.2.3", false, false, true},
      {"172.16.0.1", false, false, true},
      {"172.31.255.255", false, false, true},
      {"172.32.0.1", true, true, true},
      {"192.168.1.1", false, false, true},
      {"100.64.0.1", false, false, true},
      {"100.128.0.1", true, true, true},
      {"169.254.169.254", false, false, false},  // link-local: never
      {"0.0.0.0", false, false, false},
      {"0.1.2.3", false, false, false},
      {"224.0.0.251", false, false, false},
      {"255.255.255.255", false, false, false},
      {"::", false, false, false},
      {"::1", false, true, false},
      {"fe80::1", false, false, false},
      {"febf::1", false, false, false},
      {"fd00::1", false, false, true},
      {"fc00::1", false, false, true},
      {"ff02::1", false, false, false},
      {"::ffff:127.0.0.1", false, true, false},
      {"::ffff:192.168.0.1", false, false, true},
      {"::ffff:203.0.113.5", true, true, true},
      {"2001:db8::1", true, true, true},
      {"localhost", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admissible_remote_address(c.ip, false, false), c.plain) << c.ip;
    EXPECT_EQ(admissible_remote_address(c.ip, true, false), c.with_loopback) << c.ip;
    EXPECT_EQ(admissible_remote_address(c.ip, false, true), c.with_private) << c.ip;
  }
}

TEST(NostrSideTasks, SlotsAreOnePerKeyAndBounded) {
  TaskSlots slots(2);
  auto a = slots.take("probe a");
  ASSERT_TRUE(a);
  // Refused although one of the two slots is free: the key is in use.
  EXPECT_FALSE(slots.take("probe a"));  // the same host twice at once
  auto b = slots.take("probe b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(slots.take("probe c"));  // every slot taken
  EXPECT_EQ(slots.running(), 2u);
  { auto moved = std::move(*a); }
  // The block above moved the slot out and released it when the block ended. Destroying the
  // emptied object here must not release a second one, so one slot, that of "probe b", remains in
  // use.
  a.reset();
  EXPECT_EQ(slots.running(), 1u);
  EXPECT_TRUE(slots.take("probe a"));
}

TEST(NostrSideTasks, StrategyEntriesOfPeersAreBounded) {
  ui::NetworkStatus status;
  network::set_strategy_status(status, kNostrStrategy, "ok", "x");
  // Eight more than fit, so peer0 to peer7 are dropped. The entry set before the loop lacks the
  // per-peer prefix and must neither be counted among the 32 nor be removed as the oldest.
  for (int i = 0; i < 40; ++i) set_nostr_peer_strategy(status, "peer" + std::to_string(i), "/ip4/203.0.113.1/tcp/1");
  // The named entry stays; of the per-peer ones the newest 32.
  ASSERT_EQ(status.strategies.size(), kMaxNostrPeerStrategies + 1);
  EXPECT_EQ(status.strategies.front().name, kNostrStrategy);
  EXPECT_EQ(status.strategies[1].name, "Nostr → peer8");
  EXPECT_EQ(status.strategies.back().name, "Nostr → peer39");
  // Seen again: its place and the count stay.
  set_nostr_peer_strategy(status, "peer8", "/ip4/203.0.113.2/tcp/1");
  EXPECT_EQ(status.strategies.size(), kMaxNostrPeerStrategies + 1);
  EXPECT_EQ(status.strategies[1].detail, "/ip4/203.0.113.2/tcp/1");
}

// A content id of 64 hex digits whose first digit picks the shard. At 4 bits it is covered by the
// prefix of that one digit, at 8 bits by the digit followed by "0".
std::string hex_cid(char first) { return std::string(1, first) + std::string(63, '0'); }

nostr::Event signed_tags(int key, std::int64_t created_at, nostr::Tags tags) {
  return nostr::sign_event(test_secret(key), 10100, "", std::move(tags), created_at).value();
}

// Announces an ordinary role beside the Vezuz one, so the peer is filed in the registry and its
// address is also given to the DHT. There is no "protocol" tag, which the intake does not ask for.
nostr::Tags vezuz_tags(const std::string& peer, const std::string& bits, std::vector<std::string> prefixes) {
  nostr::Tags tags = {{"d", "qrbl3"},      {"peer_id", peer},     {"role", "desktop"},
                      {"multiaddr", "/ip4/203.0.113.40/tcp/4001/p2p/" + peer},
                      {"role", "lethe"},   {"shard_bits", bits}, {"lethe_capacity_gb", "10"},
                      {"lethe_used_gb", "1"}};
  for (auto& p : prefixes) tags.push_back({"shard_prefix", std::move(p)});
  return tags;
}

class NostrHandlerTest : public NostrDiscoveryTest {
 protected:
  // Creates the shared state before a test copies in_ into the discovery. The nerve scan is
  // narrowed to nothing, with no fixed ports and a range whose first port is above its last, so
  // only ports a test adds are tried, and the limits are cut to about a second.
  NostrHandlerTest() {
    in_.lethe_registry = std::make_shared<state::AsyncLocked<LetheRegistryMap>>();
    in_.discovered_nerves = std::make_shared<state::AsyncLocked<std::vector<state::NerveEntry>>>();
    in_.healthy_nerve_urls = std::make_shared<state::Locked<state::StringSet>>();
    in_.nerve_scan.direct = {};
    in_.nerve_scan.ws_candidates = {};
    in_.nerve_scan.range_first = 1;
    in_.nerve_scan.range_last = 0;
    in_.nerve_scan.limits = {500ms, 1000ms, 800ms};
    in_.provider_probe.limits = {500ms, 1000ms, 800ms};
  }

  std::vector<state::NerveEntry> nerves() {
    return rt_.block_on(
        [](std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> n) -> runtime::Task<std::vector<state::NerveEntry>> {
          auto guard = co_await n->lock();
          co_return **guard;
        }(in_.discovered_nerves));
  }

  std::optional<state::NerveEntry> nerve(const std::string& peer) {
    for (auto& e : nerves()) {
      if (e.peer_id == peer) return e;
    }
    return std::nullopt;
  }

  // Counts by name alone; the payloads are not compared here.
  std::size_t events_named(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [event, payload] : app_->events()) n += event == name ? 1 : 0;
    return n;
  }

  std::vector<std::string> lines(std::string_view file) const { return discovery::read_list_file(dir_ / file); }
};

TEST_F(NostrHandlerTest, DispatchesOnlyTheWaitingContentAnnouncedShardsCover) {
  const std::int64_t now = runtime::unix_seconds();
  const std::string a = hex_cid('a');
  const std::string b = hex_cid('b');
  const std::string c = hex_cid('c');
  // The ids begin with "a", "b" and "c", so each belongs to a different shard at 4 bits.
  in_.network.lethe_waiting_cids->set({a, b, c});
  const crypto::PeerId vezuz = crypto::PeerId::random();
  // Our own Vezuz announcement covers everything, yet sends nothing to ourselves.
  a_->store(signed_tags(1, now - 5, vezuz_tags(in_.peer_id.to_base58(), "0", {})));
  a_->store(signed_tags(2, now - 10, vezuz_tags(vezuz.to_base58(), "4", {"a"})));
  auto client = connected_client();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  ASSERT_TRUE(eventually([&] { return a_->requests().size() == 2; }));
  // The queued set is the signal to wait for, but an id is marked there just before it is sent,
  // and the test reads the download queue right after.
  ASSERT_TRUE(eventually([&] { return in_.network.v2_queued_cids->get().size() == 1; }));
  auto item = downloads_->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->peer, vezuz);
  EXPECT_EQ(item->cid, a);
  EXPECT_FALSE(downloads_->try_recv());
  EXPECT_EQ(in_.network.lethe_waiting_cids->get(), (state::StringSet{b, c}));
  EXPECT_EQ(in_.network.v2_queued_cids->get(), (state::StringSet{a}));

  // A storage peer covering "b" and "c" through two prefixes of 8 bits takes neither
  // of them unless the whole id matches ("b0", "c1").
  const crypto::PeerId second = crypto::PeerId::random();
  // At 8 bits the first two digits count. "b0" matches the id that starts with b and is zeros
  // after it, while "c1" does not match "c0", so only one id leaves the waiting set.
  a_->store(signed_tags(3, now, vezuz_tags(second.to_base58(), "8", {"b0", "c1"})));
  ASSERT_TRUE(eventually([&] { return in_.network.v2_queued_cids->get().size() == 2; }));
  item = downloads_->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->peer, second);
  EXPECT_EQ(item->cid, b);
  EXPECT_EQ(in_.network.lethe_waiting_cids->get(), (state::StringSet{c}));

  // A transfer that failed waits again; one never queued is not invented.
  return_to_waiting(in_.network, a);
  return_to_waiting(in_.network, hex_cid('d'));
  EXPECT_EQ(in_.network.lethe_waiting_cids->get(), (state::StringSet{a, c}));
  EXPECT_EQ(in_.network.v2_queued_cids->get(), (state::StringSet{b}));
}

TEST(NostrIntake, ContentTheQueueRefusesKeepsWaiting) {
  auto [tx, rx] = runtime::channel<NetworkCommand>(4);
  auto [dtx, drx] = runtime::unbounded_channel<state::DownloadRequest>();
  auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
  auto network = state::NetworkHandle::create(std::move(tx), std::move(dtx), std::move(stx));
  { auto gone = std::move(drx); }  // the download scheduler is gone
  network.lethe_waiting_cids->set({hex_cid('a'), hex_cid('b')});
  // With 0 bits both ids are covered, so both leave the waiting set, are marked queued, and are
  // refused by the queue whose receiver was destroyed above. The count stays 0, and each id has to
  // be undone in both sets.
  EXPECT_EQ(dispatch_covered_content(network, crypto::PeerId::random(), 0, {}), 0u);
  EXPECT_EQ(network.lethe_waiting_cids->get(), (state::StringSet{hex_cid('a'), hex_cid('b')}));
  EXPECT_TRUE(network.v2_queued_cids->get().empty());
}

TEST_F(NostrHandlerTest, AdmitsAnnouncedNervesOnlyThroughTheirCheck) {
  ::setenv("VIVUZUROZU_ALLOW_LOOPBACK", "1", 1);
  // Four nerves with one difference each: a working API address, an address with a line break, a
  // file URL, and none at all with only a public IP. The environment variable set above lets the
  // checks reach the fake nerves on loopback.
  const std::int64_t now = runtime::unix_seconds();
  const std::string good = crypto::PeerId::random().to_base58();
  const std::string broken = crypto::PeerId::random().to_base58();
  const std::string local_file = crypto::PeerId::random().to_base58();
  const std::string scanned = crypto::PeerId::random().to_base58();
  FakeNerve live;
  live.on("/health", FakeAnswer{200, "{\"ok\":true}"});
  FakeNerve hidden;  // announces no API address: found by its host's scan
  // Its head and body go out in two writes: the peer id rides in the head, which
  // the scan reads first.
  FakeAnswer hidden_health{200, "{\"peer_id\":\"" + scanned + "\"}"};
  // The scan compares the answer's peer id with the announced one, so the fake has to name the id
  // this test generated.
  hidden_health.headers = "X-Peer-Id: " + scanned + "\r\n";
  hidden.on("/health", hidden_health);
  // The only port the scan tries, so it cannot come across the other fake nerve.
  in_.nerve_scan.direct = {hidden.port()};
  auto nerve_tags = [](const std::string& peer, std::optional<std::string> api, std::optional<std::string> ip) {
    nostr::Tags tags = {{"d", "qrbl3"}, {"peer_id", peer}, {"role", "nerve"},
                        {"multiaddr", "/ip4/203.0.113.70/tcp/4001/p2p/" + peer}};
    if (api) tags.push_back({"api_url", *api});
    if (ip) tags.push_back({"public_ip", *ip});
    return tags;
  };
  a_->store(signed_tags(1, now - 1, nerve_tags(good, live.base_url(), std::nullopt)));
  a_->store(signed_tags(2, now - 2, nerve_tags(broken, live.base_url() + "\n" + live.base_url() + "/x", std::nullopt)));
  a_->store(signed_tags(3, now - 3, nerve_tags(local_file, "file:///etc/passwd", std::nullopt)));
  a_->store(signed_tags(4, now - 4, nerve_tags(scanned, std::nullopt, "127.0.0.1")));
  auto client = connected_client();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  auto& log = quorbelle::testing::LogCapture::instance();
  // The function streamed after the condition runs only on failure and then prints the captured
  // log, which tells which check refused an address.
  ASSERT_TRUE(eventually([&] { return lines(discovery::kNerveNodesFile).size() == 2; })) << [&] {
    std::string all;
    for (const auto& l : log.take()) all += l + "\n";
    return all;
  }();
  const std::string found = hidden.base_url();
  const auto listed = lines(discovery::kNerveNodesFile);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{live.base_url(), found}));
  ASSERT_TRUE(eventually([&] { return in_.healthy_nerve_urls->get().size() == 2; }));
  EXPECT_EQ(in_.healthy_nerve_urls->get(), (state::StringSet{live.base_url(), found}));
  // Every nerve has its entry; only the checked ones an address.
  ASSERT_TRUE(eventually([&] { return nerve(scanned) && nerve(scanned)->http_url == found; }));
  // A nerve gets its entry before its address is checked. The ones whose address was refused are
  // therefore present with an empty http_url rather than missing.
  EXPECT_EQ(nerve(good)->http_url, live.base_url());
  EXPECT_EQ(nerve(good)->last_seen, static_cast<std::uint64_t>(now - 1));
  EXPECT_EQ(nerve(broken)->http_url, "");
  EXPECT_EQ(nerve(local_file)->http_url, "");
  EXPECT_EQ(nerves().size(), 4u);
  EXPECT_EQ(events_named("nerve-discovered"), 4u);
  // One health check of the live nerve: the broken address never reached it.
  EXPECT_EQ(live.count("/health"), 1u);
  // A nerve is a claim as well: no trusted nerve peer before identify says so.
  EXPECT_TRUE(in_.network.nerve_peer_ids->get().empty());

  // The same nerve announced again is checked no more (it is listed now), and
  // its host is not scanned again within the hour.
  const std::size_t scans = hidden.count("/health");
  a_->store(signed_tags(4, now, nerve_tags(scanned, std::nullopt, "127.0.0.1")));
  a_->store(signed_tags(1, now, nerve_tags(good, live.base_url(), std::nullopt)));
  // The updated time shows that the new announcement went through the intake. The wait after it is
  // for a check or scan that would wrongly follow.
  ASSERT_TRUE(eventually([&] { return nerve(good)->last_seen == static_cast<std::uint64_t>(now); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hidden.count("/health"), scans);
  EXPECT_EQ(live.count("/health"), 1u);
  ::unsetenv("VIVUZUROZU_ALLOW_LOOPBACK");
}

TEST_F(NostrHandlerTest, RefusesLoopbackNervesAndScansWithoutPeerId) {
  ::unsetenv("VIVUZUROZU_ALLOW_LOOPBACK");
  FakeNerve nerve;
  nerve.on("/health", FakeAnswer{200, "{}"});
  // Built without intake or relays, so the checks can be called directly and awaited. The
  // permission for loopback is read from the environment, which was cleared just before.
  SideTaskInputs side{.executor = rt_.executor(), .network = in_.network};
  side.data_dir = dir_.path();
  side.discovered_nerves = in_.discovered_nerves;
  side.healthy_nerve_urls = in_.healthy_nerve_urls;
  side.allow_loopback = loopback_allowed_by_environment();
  side.scan.direct = {nerve.port()};
  side.scan.ws_candidates = {};
  side.scan.range_first = 1;
  side.scan.range_last = 0;
  auto tasks = SideTasks::create(side);
  // A name that resolves to loopback is refused on the address connected.
  const std::string by_name = "http://localhost:" + std::to_string(nerve.port());
  EXPECT_FALSE(rt_.block_on(tasks->admit_nerve(by_name, "", "unknown")));
  EXPECT_FALSE(rt_.block_on(tasks->admit_nerve(nerve.base_url(), "", "unknown")));
  EXPECT_EQ(nerve.count("/health"), 0u);
  EXPECT_TRUE(lines(discovery::kNerveNodesFile).empty());
  // Without a peer id there is nothing a scan could check the answers against.
  side.allow_loopback = true;
  // A second object, because changing `side` does not reach the one already created.
  auto permissive = SideTasks::create(side);
  // The nerve's port is among those to scan and loopback is now allowed, so the missing peer id
  // alone has to stop it.
  rt_.block_on(permissive->scan_nerve("127.0.0.1", "", "unknown", std::nullopt));
  EXPECT_EQ(nerve.count("/health"), 0u);
  // The same nerve with loopback allowed passes.
  EXPECT_TRUE(rt_.block_on(permissive->admit_nerve(nerve.base_url(), "", "unknown")));
  EXPECT_EQ(lines(discovery::kNerveNodesFile), std::vector<std::string>{nerve.base_url()});
}

// A listener that answers every connection with the multistream-select header,
// like a libp2p port, on all addresses at a port of its own.
class MultistreamListener {
 public:
  MultistreamListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the system picks a free one and getsockname reports which. Two
    // listeners in one test therefore do not collide.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[256];
        (void)::recv(c, buf, sizeof buf, 0);
        // The message begins with its length: "/multistream/1.0.0" and the newline make 19 bytes,
        // hex 13. The send leaves out the literal's closing NUL, which would not belong to the
        // message.
        static constexpr char kHeader[] = "\x13/multistream/1.0.0\n";
        (void)::send(c, kHeader, sizeof kHeader - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~MultistreamListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown makes the blocked accept return with an error, on which the thread leaves its
    // loop. Closing the socket alone would not reliably wake it on Linux, and this join would
    // hang.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads to the end of the stream instead of asking for a size, which the files under /proc give as
// 0.
std::string read_text(const char* path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Inside the test's own network namespace (loopback only), an address of a
// documentation range on loopback stands for a public host.
bool add_public_test_address(const std::string& ip) {
  // The interfaces of this process's own network namespace.
  std::vector<std::string> links;
  std::istringstream dev(read_text("/proc/self/net/dev"));
  for (std::string line; std::getline(dev, line);) {
    const auto colon = line.find(':');
    // The two heading lines of the table contain no colon; the lines of interfaces do, right after
    // the name.
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    links.push_back(line.substr(start, colon - start));
  }
  // Any interface besides loopback means the test shares the machine's network, and the address
  // must not be added there. The caller then skips its test.
  if (links != std::vector<std::string>{"lo"}) return false;  // not a namespace of our own
  const std::string command = "ip addr add " + ip + "/32 dev lo 2>/dev/null";
  // Fails without the right to change the interface, and also when the address is already present,
  // so the tests here use different addresses.
  return std::system(command.c_str()) == 0;
}

TEST_F(NostrHandlerTest, ProbesProviderHostsAndSavesOnlyBootstrapsADialReached) {
  // Two hosts: probes of one host run one at a time, and a second is not started.
  constexpr const char* kHost = "203.0.113.77";
  constexpr const char* kDeskHost = "203.0.113.80";
  if (!add_public_test_address(kHost) || !add_public_test_address(kDeskHost)) {
    GTEST_SKIP() << "needs a network namespace of its own";
  }
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  MultistreamListener boot_port;
  MultistreamListener desk_port;
  const std::int64_t now = runtime::unix_seconds();
  const std::string boot = crypto::PeerId::random().to_base58();
  const std::string desk = crypto::PeerId::random().to_base58();
  const std::string boot_addr = fmt::format("/ip4/{}/tcp/{}/p2p/{}", kHost, boot_port.port(), boot);
  const std::string desk_addr = fmt::format("/ip4/{}/tcp/{}/p2p/{}", kDeskHost, desk_port.port(), desk);
  // Both addresses lead to a connected peer in the network loop. The difference in what is saved
  // can then come only from the announced role.
  reachable_->set({boot_addr, desk_addr});
  // The announced address is on another host than the provider's, so a dial of the probed address
  // cannot be mistaken for one of the announced address. The range covers a single port, written
  // as "p-p".
  auto provider = [&](const std::string& peer, const char* role, const char* host, std::uint16_t port) {
    return nostr::Tags{{"d", "qrbl3"},
                       {"peer_id", peer},
                       {"role", role},
                       {"multiaddr", "/ip4/203.0.113.78/tcp/4001/p2p/" + peer},
                       {"provider_hostname", host},
                       {"port_range", fmt::format("{}-{}", port, port)}};
  };
  a_->store(signed_tags(1, now - 1, provider(boot, "bootstrap", kHost, boot_port.port())));
  a_->store(signed_tags(2, now - 2, provider(desk, "desktop", kDeskHost, desk_port.port())));
  auto client = connected_client();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  std::vector<std::string> got;
  auto logged = [&](std::string_view text) {
    auto more = log.take();
    got.insert(got.end(), more.begin(), more.end());
    return quorbelle::testing::count_containing(got, text);
  };
  // Saving is the last step for the bootstrap: the port was found open, dialled, and the peer seen
  // among the connected ones. The list file can be read from here on.
  ASSERT_TRUE(eventually([&] { return logged("[NOSTR] Saved probed bootstrap") == 1; }));
  EXPECT_EQ(lines(discovery::kBootstrapNodesFile), std::vector<std::string>{boot_addr});
  // The desktop's probe runs beside the other one and may finish later, so its dial is awaited
  // separately.
  ASSERT_TRUE(eventually([&] {
    auto c = commands();
    return std::count(c.begin(), c.end(), "dial " + desk_addr) == 1;
  }));
  const auto c = commands();
  EXPECT_EQ(std::count(c.begin(), c.end(), "dial " + boot_addr), 1);
  // The peer's own provider port was dialled, and nothing of it saved.
  EXPECT_EQ(lines(discovery::kBootstrapNodesFile), std::vector<std::string>{boot_addr});
  EXPECT_EQ(logged("[NOSTR] Saved probed bootstrap"), 1);
  EXPECT_EQ(logged("[NOSTR] Probe found 1 candidate(s) for bootstrap"), 1);
  EXPECT_EQ(logged("[NOSTR] Probe found 1 candidate(s) for peer"), 1);
}

TEST_F(NostrHandlerTest, ABootstrapNoDialReachedIsNotSaved) {
  constexpr const char* kHost = "203.0.113.79";
  if (!add_public_test_address(kHost)) GTEST_SKIP() << "needs a network namespace of its own";
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  MultistreamListener port;
  const std::string boot = crypto::PeerId::random().to_base58();
  SideTaskInputs side{.executor = rt_.executor(), .network = in_.network};
  side.data_dir = dir_.path();
  // How long the task waits for the dialled peer to appear, and how often it looks. Shortened
  // because here the peer does not appear and the whole limit is used up.
  side.confirm_limit = 300ms;
  side.confirm_poll = 50ms;
  side.probe.limits = {500ms, 1000ms, 800ms};
  auto tasks = SideTasks::create(side);
  // Nothing answers as the announced peer: the address is dialled, never kept.
  rt_.block_on(tasks->probe(SideTasks::ProbeKind::kBootstrap, kHost, fmt::format("{}-{}", port.port(), port.port()),
                            boot, "boot", true));
  // One dial was made, so the port was found. `reachable_` is empty, the loop does not list the
  // peer as connected, and the address is therefore not written.
  EXPECT_EQ(commands().size(), 1u);
  EXPECT_TRUE(lines(discovery::kBootstrapNodesFile).empty());
  auto got = log.take();
  EXPECT_EQ(quorbelle::testing::count_containing(got, "[NOSTR] Saved probed bootstrap"), 0);
  // A range nobody could probe without scanning: refused outright.
  rt_.block_on(tasks->probe(SideTasks::ProbeKind::kBootstrap, kHost, "1-65535", boot, "boot", true));
  // The range spans all ports but the first number's 0, far more than a probe accepts, so it must
  // end in the failure line for this bootstrap.
  EXPECT_EQ(quorbelle::testing::count_containing(log.take(), "[NOSTR] Probe failed for bootstrap boot at"), 1);
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
