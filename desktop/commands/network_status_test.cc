// The status commands over a real application state: the shared records and sets
// are filled as the event handler and the Nostr task would, and "nerve_nodes.txt"
// is a real file of the data folder.
#include "desktop/commands/network_status.h"

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto/peer_id.h"
#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "core/wire/peer_text.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/state/app_state.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::commands {
namespace {

using namespace std::chrono_literals;

TEST(MergeEndpoint, KeysStatusesAndPeerIds) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (const Case& c : {Case{"nerve.example:8080", "nerve.example"}, Case{"nerve.example:http", "nerve.example:http"},
                        Case{"nerve.example:", "nerve.example"}, Case{"10.0.0.1:80:90", "10.0.0.1:80"},
                        Case{"plain", "plain"}}) {
    NerveEntryMap map;
    merge_endpoint(map, c.address, "pending", std::nullopt);
    ASSERT_EQ(map.size(), 1u) << c.address;
    EXPECT_EQ(map.begin()->first, c.key) << c.address;
  }

  NerveEntryMap map;
  merge_endpoint(map, "host:1", "pending", std::nullopt);
  merge_endpoint(map, "host:2", "fail", std::string("first"));
  EXPECT_EQ(map["host"].status, "pending");  // only "ok" replaces a status
  EXPECT_EQ(map["host"].peer_id, "first");
  merge_endpoint(map, "host", "ok", std::string("second"));
  EXPECT_EQ(map["host"].status, "ok");
  EXPECT_EQ(map["host"].peer_id, "first");  // never replaced
  merge_endpoint(map, "host", "pending", std::nullopt);
  EXPECT_EQ(map["host"].status, "ok");  // nothing takes "ok" away
}

TEST(NetworkTotals, OnlyLiveSnapshotsCountAndTheNewestLiveTimestampIsReported) {
  const runtime::TimePoint t0{std::chrono::hours(10)};
  state::NerveSnapshots table;
  state::NerveSnapshot a;
  a.group_ids = {"g1", "g2"};
  a.total_messages = 10;
  a.timestamp = 500;
  a.received_at = t0;
  table.put("a", a, t0);
  state::NerveSnapshot b;
  b.group_ids = {"g2", "g3"};
  b.timestamp = 700;
  b.received_at = t0 - 100s;  // older: its 900 s end first
  table.put("b", b, t0);

  ui::NetworkTotals at = network_totals(table, t0 + 800s);
  EXPECT_EQ(at.total_groups, 3u);  // g2 counted once
  EXPECT_EQ(at.total_messages, 3u);  // 10 / 3
  EXPECT_EQ(at.timestamp, 700);

  at = network_totals(table, t0 + 800s + 1ns);  // b is past its 900 s
  EXPECT_EQ(at.total_groups, 2u);
  EXPECT_EQ(at.timestamp, 500);
  EXPECT_EQ(table.size(), 2u);  // stale snapshots stay in the table

  at = network_totals(table, t0 + 900s);  // the end itself still counts
  EXPECT_EQ(at.timestamp, 500);
  at = network_totals(table, t0 + 900s + 1ns);
  EXPECT_EQ(at.total_groups, 0u);
  EXPECT_EQ(at.total_messages, 0u);
  EXPECT_EQ(at.timestamp, 0);
}

class NetworkStatusCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_);
    auto [command_tx, command_rx] = state::command_channel();
    commands_ = std::move(command_rx);
    auto [download_tx, download_rx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [seek_tx, seek_rx] = runtime::unbounded_channel<state::SeekHint>();
    auto store = store::Store::open(dir_ / "db");
    ASSERT_TRUE(store);
    state::AppState::Inputs in{.network = state::NetworkHandle::create(command_tx, download_tx, seek_tx),
                               .local_peer_id = crypto::PeerId::random()};
    in.store = std::shared_ptr<store::Store>(std::move(*store));
    in.data_dir = data_;
    in.content_filter = std::make_shared<state::RwLocked<state::ContentFilter>>();
    app_ = std::make_unique<state::AppState>(std::move(in));
    context_.state = app_.get();
    context_.handle = &handle_;
    context_.executor = rt_.executor();
    dispatcher_ = std::make_unique<Dispatcher>(context_);
  }

  std::string call(std::string_view name) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatcher_->invoke(name, Payload(nlohmann::json::object()),
                                    [promise](CommandReply r) { promise->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    CommandReply r = future.get();
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r.text;
  }
  nlohmann::json nerves() { return nlohmann::json::parse(call("get_network_status"))["nerve_entries"]; }

  void write_nerve_file(std::string_view text) { std::ofstream(data_ / "nerve_nodes.txt") << text; }
  void set_healthy(std::initializer_list<std::string> urls) {
    app_->nerve_urls->with([&](state::StringSet& s) { s = urls; });
  }
  void connect(const crypto::PeerId& peer) {
    app_->connected_peers->with([&](state::PeerIdSet& s) { s.insert(peer); });
  }
  runtime::Task<void> discover(std::vector<state::NerveEntry> list) {
    auto guard = co_await app_->nerves->lock();
    if (guard) **guard = std::move(list);
  }
  void set_discovered(std::vector<state::NerveEntry> list) { rt_.block_on(discover(std::move(list))); }

  testing::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  runtime::Runtime rt_{2, 1};
  state::testing::RecordingAppHandle handle_;
  DispatchContext context_;
  std::optional<state::CommandReceiver> commands_;
  std::unique_ptr<state::AppState> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(NetworkStatusCommands, TheInitialRecordIsAnsweredWithItsKeysInOrder) {
  EXPECT_EQ(call("get_network_status"),
            R"({"nat_status":"Desconocido","direct_connections":0,"relay_connections":0,"hole_punch_attempted":false,)"
            R"("hole_punch_success":false,"hole_punch_failed":false,"hole_punch_detail":"","relay_active":false,)"
            R"("relay_reservation_only":false,"relay_peer_circuits":0,"ip_stack":"Detectando...","upnp_status":"pending",)"
            R"("upnp_detail":"Esperando puertos...","strategies":[],"nostr_status":"Conectando...",)"
            R"("nostr_peers_discovered":0,"bootstrap_entries":[],"nerve_entries":[],"mdns_entries":[]})");
  EXPECT_EQ(call("get_network_stats"), R"({"total_groups":0,"total_messages":0,"timestamp":0})");
}

TEST_F(NetworkStatusCommands, FileLinesAreListedUnderTheirHostAndHealthDecidesTheirStatus) {
  write_nerve_file("http://nerve.example:8080/\nhttps://other.example:9090\n\n");
  EXPECT_EQ(nerves(), nlohmann::json::parse(R"([{"url":"nerve.example","status":"pending"},
                                                {"url":"other.example","status":"pending"}])"));
  set_healthy({"http://nerve.example:8080"});
  EXPECT_EQ(nerves(), nlohmann::json::parse(R"([{"url":"nerve.example","status":"ok"},
                                                {"url":"other.example","status":"pending"}])"));
}

TEST_F(NetworkStatusCommands, DiscoveredAndConnectedNervesMergeWithTheFileAndAreSortedByAddress) {
  const crypto::PeerId listed = crypto::PeerId::random();
  const crypto::PeerId without_url = crypto::PeerId::random();
  const crypto::PeerId down = crypto::PeerId::random();
  const crypto::PeerId nerve_peer = crypto::PeerId::random();
  set_discovered({{.peer_id = listed.to_base58(), .http_url = "http://9.nerve.example:4000//"},
                  {.peer_id = without_url.to_base58()},
                  {.peer_id = down.to_base58(), .http_url = "http://down.example:1"}});
  set_healthy({"http://9.nerve.example:4000"});
  connect(without_url);
  connect(listed);
  connect(nerve_peer);
  app_->network.nerve_peer_ids->with([&](state::StringSet& s) {
    s = {listed.to_base58(), nerve_peer.to_base58(), crypto::PeerId::random().to_base58()};
  });
  write_nerve_file("9.nerve.example:4000\n1.nerve.example");

  const nlohmann::json entries = nerves();
  std::vector<std::string> urls;
  for (const auto& e : entries) urls.push_back(e["url"]);
  std::vector<std::string> sorted = urls;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(urls, sorted);
  ASSERT_EQ(entries.size(), 4u) << entries.dump();
  auto find = [&](const std::string& url) {
    for (const auto& e : entries)
      if (e["url"] == url) return e;
    return nlohmann::json();
  };
  // Known from Nostr and from the file: once, "ok", with the Nostr peer id.
  EXPECT_EQ(find("9.nerve.example"),
            nlohmann::json({{"url", "9.nerve.example"}, {"status", "ok"}, {"peer_id", listed.to_base58()}}));
  EXPECT_EQ(find("1.nerve.example"), nlohmann::json({{"url", "1.nerve.example"}, {"status", "pending"}}));
  const std::string short_without = wire::short_peer_id(without_url.to_base58());
  EXPECT_EQ(find(short_without)["peer_id"], without_url.to_base58());
  EXPECT_EQ(find(wire::short_peer_id(nerve_peer.to_base58()))["status"], "ok");
  EXPECT_TRUE(find("down.example").is_null());  // neither healthy nor connected
  EXPECT_TRUE(find(wire::short_peer_id(listed.to_base58())).is_null());  // already listed with its id
}

TEST_F(NetworkStatusCommands, MdnsPeersAreListedAndTheSharedRecordIsNotChanged) {
  const std::string peer = crypto::PeerId::random().to_base58();
  app_->mdns_peer_ids->with([&](state::StringSet& s) { s.insert(peer); });
  app_->network_status->with([](ui::NetworkStatus& s) {
    s.nat_status = "Público";
    s.nerve_entries.push_back({"stale", "ok", std::nullopt});
  });
  const nlohmann::json status = nlohmann::json::parse(call("get_network_status"));
  EXPECT_EQ(status["nat_status"], "Público");
  EXPECT_EQ(status["nerve_entries"], nlohmann::json::array());
  EXPECT_EQ(status["mdns_entries"],
            nlohmann::json::parse(fmt::format(R"([{{"url":"{}","status":"ok","peer_id":"{}"}}])",
                                              wire::short_peer_id(peer), peer)));
  EXPECT_EQ(app_->network_status->with([](const ui::NetworkStatus& s) { return s.nerve_entries.size(); }), 1u);
}

TEST_F(NetworkStatusCommands, StatsAndNostrStatusAreCopiesOfTheSharedRecords) {
  state::NerveSnapshot snapshot;
  snapshot.group_ids = {"g"};
  snapshot.total_messages = 9;
  snapshot.timestamp = 1234;
  const runtime::TimePoint now = runtime::system_clock().now();
  snapshot.received_at = now;
  app_->nerve_stats->with([&](state::NerveSnapshots& t) { t.put("nerve", snapshot, now); });
  EXPECT_EQ(call("get_network_stats"), R"({"total_groups":1,"total_messages":3,"timestamp":1234})");
  rt_.block_on([](state::AppState& app) -> runtime::Task<void> {
    auto guard = co_await app.nostr_status->lock();
    if (guard) {
      (*guard)->connected_relays = 2;
      (*guard)->relays.push_back({"wss://relay.example", "Connected", std::nullopt});
    }
  }(*app_));
  const nlohmann::json nostr = nlohmann::json::parse(call("get_nostr_status"));
  EXPECT_EQ(nostr["connected_relays"], 2);
  EXPECT_EQ(nostr["relays"][0], nlohmann::json({{"url", "wss://relay.example"}, {"status", "Connected"}}));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
