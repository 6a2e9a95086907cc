#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/identity/nostr_keys.h"
#include "core/runtime/wall_clock.h"
#include "core/nostr/client.h"
#include "core/nostr/testing/fake_relay.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/network_command.h"
#include "desktop/tasks/nostr/announce.h"
#include "desktop/tasks/nostr/discovery_task.h"
#include "desktop/tasks/nostr/intake.h"

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
using nostr::testing::FakeRelay;
using state::NetworkCommand;

constexpr const char* kPhrase = "leader monkey parrot ring guide accident before fence cannon height naive bean";

// Waits for `done` to hold, checking every few milliseconds, for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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

TEST(NostrAnnouncement, SelectsAddressesOthersCanReach) {
  const crypto::PeerId me = crypto::PeerId::random();
  const crypto::PeerId relay = crypto::PeerId::random();
  const crypto::PeerId other = crypto::PeerId::random();
  const std::string suffix = "/p2p/" + me.to_base58();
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

TEST(NostrIntake, ShortensPeerIdsOnCharacterBoundaries) {
  EXPECT_EQ(short_peer_id(std::nullopt), "unknown");
  EXPECT_EQ(short_peer_id("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(short_peer_id("12D3KooWAbCdEfGhIjKlMn"), "12D3KooW...IjKlMn");
  // 17 characters of two bytes each.
  std::string wide;
  for (int i = 0; i < 17; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(short_peer_id(wide), wide.substr(0, 16) + "..." + wide.substr(22));
}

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
    auto dead = std::make_unique<FakeRelay>(rt_.executor(), certs_);
    if (!a_->start() || !b_->start() || !dead->start()) throw std::runtime_error("cannot start the relays");
    dead_url_ = dead->url();
    dead->stop();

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
    listen_->set({"/ip4/127.0.0.1/tcp/4001", "/ip4/203.0.113.7/tcp/4001"});
  }

  NostrTaskInputs make_inputs() {
    auto [tx, rx] = runtime::channel<NetworkCommand>(64);
    auto [dtx, drx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
    runtime::spawn(rt_.executor(), serve_loop(std::move(rx), listen_, commands_));
    return NostrTaskInputs{.network = state::NetworkHandle::create(std::move(tx), std::move(dtx), std::move(stx), clock_),
                           .peer_id = crypto::PeerId::random()};
  }

  static runtime::Task<void> serve_loop(state::CommandReceiver rx,
                                        std::shared_ptr<state::Locked<std::vector<std::string>>> listen,
                                        std::shared_ptr<state::Locked<std::vector<std::string>>> commands) {
    for (;;) {
      Result<NetworkCommand> next = co_await rx.recv();
      if (!next) co_return;
      if (auto* get = std::get_if<NetworkCommand::GetListenAddrs>(&next->kind)) {
        (void)get->reply.send(listen->get());
      } else if (auto* dial = std::get_if<NetworkCommand::Dial>(&next->kind)) {
        commands->with([&](auto& c) { c.push_back("dial " + dial->addr.to_string()); });
      } else if (auto* kad = std::get_if<NetworkCommand::KadAddAddress>(&next->kind)) {
        commands->with([&](auto& c) { c.push_back("kad " + kad->peer.to_base58() + " " + kad->addr.to_string()); });
      }
    }
  }

  // Moves the manual clock by `step` once `sleepers` tasks wait on it.
  void advance(runtime::Duration step, std::size_t sleepers) {
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= sleepers; })) << clock_.sleepers();
    clock_.advance(step);
  }

  std::vector<std::string> status_events() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "nostr-status") out.push_back(payload);
    }
    return out;
  }

  std::optional<ui::StrategyStatus> strategy() const {
    return in_.network_status->with([](ui::NetworkStatus& s) -> std::optional<ui::StrategyStatus> {
      for (const auto& entry : s.strategies) {
        if (entry.name == kNostrStrategy) return entry;
      }
      return std::nullopt;
    });
  }

  ui::NostrStatus nostr_status() {
    return rt_.block_on([](std::shared_ptr<state::AsyncLocked<ui::NostrStatus>> s) -> runtime::Task<ui::NostrStatus> {
      auto guard = co_await s->lock();
      co_return **guard;
    }(in_.nostr_status));
  }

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
  std::shared_ptr<state::Locked<std::vector<std::string>>> commands_ =
      std::make_shared<state::Locked<std::vector<std::string>>>();
  NostrTaskInputs in_ = make_inputs();
};

TEST_F(NostrTaskTest, StartsConnectsAnnouncesAndWatches) {
  runtime::spawn(rt_.executor(), nostr_discovery_task(in_));
  advance(3s, 1);  // the keys
  ASSERT_TRUE(eventually([&] { return a_->open_connections() == 1 && b_->open_connections() == 1; }));
  advance(3s, 1);  // the relay check
  // The relay watcher (5 s) and the wait before the announcement (7 s).
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 2; }));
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
  a_->stop();
  ASSERT_TRUE(eventually([&] { return a_->open_connections() == 0; }));
  std::this_thread::sleep_for(50ms);
  advance(5s, 2);
  ASSERT_TRUE(eventually([&] { return status_events().size() == 3; }));
  EXPECT_EQ(status_events().back(), "\"Conectado (1/3 relays)\"");
  ASSERT_TRUE(a_->start());
  ASSERT_TRUE(eventually([&] { return a_->open_connections() == 1; }));
  std::this_thread::sleep_for(50ms);
  advance(5s, 2);
  ASSERT_TRUE(eventually([&] { return status_events().size() == 4; }));
  EXPECT_EQ(status_events().back(), "\"Conectado (2/3 relays)\"");
  EXPECT_EQ(nostr_status().connected_relays, 2u);
}

TEST_F(NostrTaskTest, ReannouncesAndShowsFailureAsFailure) {
  ASSERT_TRUE(in_.store->settings().set_config(store::config_keys::kBootstrapVolunteer, "true"));
  in_.network_status->with([](ui::NetworkStatus& s) { s.nat_status = "Peer abierto"; });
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
  EXPECT_EQ(nostr_status().last_announce, 0);
  EXPECT_EQ(published(*a_), 0u);

  // 30 s later the re-announcer publishes, as a volunteer, and says so.
  listen_->set({"/ip4/203.0.113.7/tcp/4001"});
  advance(30s, 2);
  ASSERT_TRUE(eventually([&] { return published(*a_) == 1 && published(*b_) == 1; }));
  ASSERT_TRUE(eventually([&] { return strategy()->status == "ok"; }));
  EXPECT_EQ(strategy()->detail, "Publicado en 2 relays (role=volunteer)");
  const std::int64_t first = nostr_status().last_announce;
  EXPECT_NE(first, 0);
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
  EXPECT_EQ(published(*a_), 2u);
}

TEST_F(NostrTaskTest, AnInvalidPhraseKeepsTheSubsystemOff) {
  rt_.block_on([](NostrTaskInputs in) -> runtime::Task<void> {
    auto guard = co_await in.seed_phrase->lock();
    **guard = "leader monkey parrot";
  }(in_));
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(rt_.executor(), [](NostrTaskInputs in, std::shared_ptr<std::atomic<bool>> d) -> runtime::Task<void> {
    co_await nostr_discovery_task(std::move(in));
    *d = true;
  }(in_, done));
  advance(3s, 1);
  ASSERT_TRUE(eventually([&] { return done->load(); }));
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

std::array<std::uint8_t, 32> test_secret(int i) { return sha256(as_bytes("announcer " + std::to_string(i))); }

nostr::Event signed_announcement(int key, std::int64_t created_at, const std::string& peer_id, std::string role,
                                 std::vector<std::string> addrs) {
  nostr::Tags tags = {{"d", "qrbl3"}, {"peer_id", peer_id}, {"protocol", "/quorbelle/1.0.0"}, {"role", std::move(role)}};
  for (auto& a : addrs) tags.push_back({"multiaddr", std::move(a)});
  return nostr::sign_event(test_secret(key), 10100, "", std::move(tags), created_at).value();
}

class NostrDiscoveryTest : public NostrTaskTest {
 protected:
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

TEST_F(NostrDiscoveryTest, TakesStoredThenNewAnnouncementsOnceEach) {
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  const std::int64_t now = runtime::unix_seconds();
  const std::string boot = crypto::PeerId::random().to_base58();
  const std::string peer = crypto::PeerId::random().to_base58();
  const std::string untrusted = crypto::PeerId::random().to_base58();
  const std::string forged_peer = crypto::PeerId::random().to_base58();
  const std::string future_peer = crypto::PeerId::random().to_base58();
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
  forged.tags[4][1] = "/ip4/203.0.113.66/tcp/1";
  b_->store(forged);
  b_->store(signed_announcement(6, now + 3600, future_peer, "bootstrap", {"/ip4/203.0.113.13/tcp/1"}));

  auto client = connected_client();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  ASSERT_TRUE(eventually([&] { return a_->requests().size() == 2 && b_->requests().size() == 2; }));
  auto lines = log.take();
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[NOSTR] Initial fetch: 1 bootstrap, 1 volunteer, 0 nerve peers"), 1);
  // Newest first: the peer (50 s old) before the bootstrap (60 s); only public
  // addresses, and no circuit through a relay nobody trusts.
  const std::vector<std::string> expected = {"kad " + peer + " /ip4/203.0.113.11/tcp/4001/p2p/" + peer,
                                             "dial /ip4/203.0.113.10/tcp/4001/p2p/" + boot};
  ASSERT_TRUE(eventually([&] { return commands().size() >= 2; }));
  EXPECT_EQ(commands(), expected);
  const auto fetch = a_->requests()[0].filters.at(0);
  EXPECT_EQ(fetch.limit, 2000u);
  EXPECT_FALSE(fetch.since.has_value());
  const auto live = a_->requests()[1].filters.at(0);
  EXPECT_FALSE(live.limit.has_value());
  ASSERT_TRUE(live.since.has_value());
  // Ten minutes before the fetch began.
  EXPECT_GE(*live.since, now - 600);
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
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(NostrDiscoveryTest, RelaysThatComeLaterHandOverWhatTheyStore) {
  const std::int64_t now = runtime::unix_seconds();
  const std::string peer = crypto::PeerId::random().to_base58();
  a_->store(signed_announcement(1, now - 86400, peer, "desktop", {"/ip4/203.0.113.60/tcp/4001/p2p/" + peer}));
  a_->stop();
  b_->stop();
  nostr::ClientOptions options;
  options.ca_file = ca_file_;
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
  ASSERT_EQ(a_->requests().size(), 1u);
  EXPECT_EQ(a_->requests()[0].filters.at(0).limit, 2000u);
  EXPECT_FALSE(a_->requests()[0].filters.at(0).since.has_value());
}

TEST_F(NostrDiscoveryTest, FilesVezuzPeersWithTheirNewestData) {
  const std::int64_t now = runtime::unix_seconds();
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
  a_->store(vezuz(3, now - 20, unsharded, "0", {}));
  a_->store(vezuz(4, now - 20, no_prefix, "4", {}));
  b_->store(vezuz(5, now - 20, odd_bits, "3", {"a"}));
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
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(registry().at(fresh).shard_prefixes, std::vector<std::string>{"ab"});
  EXPECT_EQ(registry().at(fresh).last_seen, static_cast<std::uint64_t>(now - 10));
}

TEST(NostrIntake, RegistryKeepsTheNewestAndNeverDatesAhead) {
  ParsedAnnouncement parsed;
  parsed.is_lethe = true;
  parsed.peer_id = crypto::PeerId::random().to_base58();
  parsed.shard_bits = 0;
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
  EXPECT_TRUE(file_lethe_peer(registry, newer));
  EXPECT_EQ(registry.at(record.peer_id).last_seen, 1600u);
  EXPECT_EQ(registry.at(record.peer_id).reachability, wire::Reachability::kOpen);
  parsed.peer_id = "not a peer id";
  EXPECT_FALSE(lethe_peer_from(parsed, 1, 1));
}

TEST_F(NostrDiscoveryTest, SurvivesAFloodAndHandlesEachAnnouncementOnce) {
  const std::int64_t now = runtime::unix_seconds();
  constexpr int kStored = 2000;
  constexpr int kNew = 10000;
  std::vector<nostr::Event> events;
  std::vector<std::string> peers;
  for (int i = 0; i < kStored + kNew; ++i) {
    peers.push_back(crypto::PeerId::random().to_base58());
    events.push_back(signed_announcement(100 + i, now - 100 + i / 1000, peers.back(), "desktop",
                                         {"/ip4/203.0.113.30/tcp/" + std::to_string(1000 + i) + "/p2p/" + peers.back()}));
  }
  for (int i = 0; i < kStored; ++i) a_->store(events[i]);
  auto client = connected_client();
  runtime::spawn(rt_.executor(), run_discovery(client, in_));
  ASSERT_TRUE(eventually([&] { return a_->requests().size() == 2 && b_->requests().size() == 2; }));
  for (int i = kStored; i < kStored + kNew; ++i) (i % 2 == 0 ? a_ : b_)->store(events[i]);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (commands().size() < static_cast<std::size_t>(kStored + kNew) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<std::string> got = commands();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kStored + kNew));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  // And the loop is still there.
  const std::string late = crypto::PeerId::random().to_base58();
  a_->store(signed_announcement(99999, now, late, "desktop", {"/ip4/203.0.113.31/tcp/1/p2p/" + late}));
  ASSERT_TRUE(eventually([&] { return commands().size() == got.size() + 1; }));
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
