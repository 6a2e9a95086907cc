// The status commands over a real application state: the shared records and sets
// are filled as the event handler and the Nostr task would, and "nerve_nodes.txt"
// is a real file of the data folder.
#include "desktop/commands/network_status.h"

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto/peer_id.h"
#include "core/wire/peer_text.h"
#include "desktop/commands/testing/commands_fixture.h"

namespace quorbelle::desktop::commands {
namespace {

using namespace std::chrono_literals;

// Covers the key rule first, with a fresh map for each address, then the merge rules on one host
// reached through different ports.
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
  // Both addresses reduce to "host", so this call meets the existing row: its status is ignored,
  // but its peer id fills the gap.
  merge_endpoint(map, "host:2", "fail", std::string("first"));
  EXPECT_EQ(map["host"].status, "pending");  // only "ok" replaces a status
  EXPECT_EQ(map["host"].peer_id, "first");
  merge_endpoint(map, "host", "ok", std::string("second"));
  EXPECT_EQ(map["host"].status, "ok");
  EXPECT_EQ(map["host"].peer_id, "first");  // never replaced
  merge_endpoint(map, "host", "pending", std::nullopt);
  EXPECT_EQ(map["host"].status, "ok");  // nothing takes "ok" away
}

// Steps the time passed to network_totals across both expiry limits, one nanosecond at a time
// where it matters. The table is never altered in between, so each change in the totals comes from
// the time alone.
TEST(NetworkTotals, OnlyLiveSnapshotsCountAndTheNewestLiveTimestampIsReported) {
  // Ten hours past the clock's epoch leaves room to subtract from t0 below.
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

  // Here b is exactly 900 s old and a is 800 s old, so both are live. The groups are g1, g2 and
  // g3, and b adds no messages to the 10 of a.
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
  // With no live snapshot left the timestamp falls back to 0 instead of keeping the last 500.
  at = network_totals(table, t0 + 900s + 1ns);
  EXPECT_EQ(at.total_groups, 0u);
  EXPECT_EQ(at.total_messages, 0u);
  EXPECT_EQ(at.timestamp, 0);
}

// Fills the shared state directly and reads it back through the registered commands, so dispatch
// and JSON output are tested along with the view.
class NetworkStatusCommands : public testing::CommandsTest {
 protected:
  // The check is not fatal: a failed command is reported with its text, which is still returned to
  // the caller.
  std::string ok(std::string_view name) {
    CommandReply r = call(std::string(name));
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r.text;
  }
  // Parsing keeps the array order, so comparing whole arrays also checks how the rows are sorted.
  nlohmann::json nerves() { return nlohmann::json::parse(ok("get_network_status"))["nerve_entries"]; }

  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next command reads the file.
  void write_nerve_file(std::string_view text) { std::ofstream(dir / "nerve_nodes.txt") << text; }
  void set_healthy(std::initializer_list<std::string> urls) {
    // Replaces the whole set, unlike connect(), which adds to what is there.
    app->nerve_urls->with([&](state::StringSet& s) { s = urls; });
  }
  void connect(const crypto::PeerId& p) {
    app->connected_peers->with([&](state::PeerIdSet& s) { s.insert(p); });
  }
  // Runs a task that takes one of the state's asynchronous locks to its end.
  void run(runtime::Task<void> task) {
    auto done = state::testing::start_void(net.loop, std::move(task));
    ASSERT_TRUE(run_until([&] { return *done; }));
  }
  void set_discovered(std::vector<state::NerveEntry> list) {
    // The lambda captures nothing and gets its data as parameters. Those are kept in the coroutine
    // frame, whereas captures would die with the temporary lambda while the task may still be
    // waiting for the lock.
    run([](state::AppState& a, std::vector<state::NerveEntry> l) -> runtime::Task<void> {
      auto guard = co_await a.nerves->lock();
      if (guard) **guard = std::move(l);
    }(*app, std::move(list)));
  }
};

TEST_F(NetworkStatusCommands, TheInitialRecordIsAnsweredWithItsKeysInOrder) {
  // Compared as raw text because a parsed object would no longer show the order of its keys. The
  // nerve list is empty as there is neither a discovered nerve nor a list file.
  EXPECT_EQ(ok("get_network_status"),
            R"({"nat_status":"Desconocido","direct_connections":0,"relay_connections":0,"hole_punch_attempted":false,)"
            R"("hole_punch_success":false,"hole_punch_failed":false,"hole_punch_detail":"","relay_active":false,)"
            R"("relay_reservation_only":false,"relay_peer_circuits":0,"ip_stack":"Detectando...","upnp_status":"pending",)"
            R"("upnp_detail":"Esperando puertos...","strategies":[],"nostr_status":"Conectando...",)"
            R"("nostr_peers_discovered":0,"bootstrap_entries":[],"nerve_entries":[],"mdns_entries":[]})");
  EXPECT_EQ(ok("get_network_stats"), R"({"total_groups":0,"total_messages":0,"timestamp":0})");
}

TEST_F(NetworkStatusCommands, FileLinesAreListedUnderTheirHostAndHealthDecidesTheirStatus) {
  // The first line ends in a slash and the last one is blank: the slash must not stop the health
  // match below, and the blank line must not produce a row.
  write_nerve_file("http://nerve.example:8080/\nhttps://other.example:9090\n\n");
  EXPECT_EQ(nerves(), nlohmann::json::parse(R"([{"url":"nerve.example","status":"pending"},
                                                {"url":"other.example","status":"pending"}])"));
  // Only the first host turns "ok". Neither row has a "peer_id" key, since an absent id is left
  // out of the JSON.
  set_healthy({"http://nerve.example:8080"});
  EXPECT_EQ(nerves(), nlohmann::json::parse(R"([{"url":"nerve.example","status":"ok"},
                                                {"url":"other.example","status":"pending"}])"));
}

// Brings all three sources together. Four rows are expected: the two hosts of the file, the
// connected nerve that has no URL, and the connected peer known only from the nerve peer ids.
TEST_F(NetworkStatusCommands, DiscoveredAndConnectedNervesMergeWithTheFileAndAreSortedByAddress) {
  const crypto::PeerId listed = crypto::PeerId::random();
  const crypto::PeerId without_url = crypto::PeerId::random();
  const crypto::PeerId down = crypto::PeerId::random();
  const crypto::PeerId nerve_peer = crypto::PeerId::random();
  // The first nerve has two trailing slashes and still has to match the healthy URL; the second
  // can be listed only through its connection; the third is neither healthy nor connected.
  set_discovered({{.peer_id = listed.to_base58(), .http_url = "http://9.nerve.example:4000//"},
                  {.peer_id = without_url.to_base58()},
                  {.peer_id = down.to_base58(), .http_url = "http://down.example:1"}});
  set_healthy({"http://9.nerve.example:4000"});
  connect(without_url);
  connect(listed);
  connect(nerve_peer);
  app->network.nerve_peer_ids->with([&](state::StringSet& s) {
    // The random third id is not connected, so it must add no row.
    s = {listed.to_base58(), nerve_peer.to_base58(), crypto::PeerId::random().to_base58()};
  });
  // Without a scheme the first line does not match the healthy URL and is merged as "pending", yet
  // its row has to stay "ok" from discovery.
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
    // A null result stands for "no such row", which the absence checks below rely on.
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

// Puts a stale nerve row into the shared record: the answer must drop it, because the list is
// rebuilt, while the record itself must keep it.
TEST_F(NetworkStatusCommands, MdnsPeersAreListedAndTheSharedRecordIsNotChanged) {
  const std::string mdns_peer = crypto::PeerId::random().to_base58();
  app->mdns_peer_ids->with([&](state::StringSet& s) { s.insert(mdns_peer); });
  app->network_status->with([](ui::NetworkStatus& s) {
    s.nat_status = "Público";
    s.nerve_entries.push_back({"stale", "ok", std::nullopt});
  });
  const nlohmann::json status = nlohmann::json::parse(ok("get_network_status"));
  EXPECT_EQ(status["nat_status"], "Público");
  EXPECT_EQ(status["nerve_entries"], nlohmann::json::array());
  EXPECT_EQ(status["mdns_entries"],
            nlohmann::json::parse(fmt::format(R"([{{"url":"{}","status":"ok","peer_id":"{}"}}])",
                                              wire::short_peer_id(mdns_peer), mdns_peer)));
  // The count is still 1, which shows that the command cleared the list of its own copy.
  EXPECT_EQ(app->network_status->with([](const ui::NetworkStatus& s) { return s.nerve_entries.size(); }), 1u);
}

TEST_F(NetworkStatusCommands, StatsAndNostrStatusAreCopiesOfTheSharedRecords) {
  state::NerveSnapshot snapshot;
  snapshot.group_ids = {"g"};
  snapshot.total_messages = 9;
  snapshot.timestamp = 1234;
  // The command reads the system clock itself, so the snapshot is stamped with the current time to
  // be live when it is called.
  const runtime::TimePoint now = runtime::system_clock().now();
  snapshot.received_at = now;
  app->nerve_stats->with([&](state::NerveSnapshots& t) { t.put("nerve", snapshot, now); });
  // One snapshot with 9 messages gives 3, and above two snapshots with 10 in all also gave 3, so
  // the divisor does not follow the number of snapshots.
  EXPECT_EQ(ok("get_network_stats"), R"({"total_groups":1,"total_messages":3,"timestamp":1234})");
  run([](state::AppState& a) -> runtime::Task<void> {
    auto guard = co_await a.nostr_status->lock();
    if (guard) {
      (*guard)->connected_relays = 2;
      (*guard)->relays.push_back({"wss://relay.example", "Connected", std::nullopt});
    }
  }(*app));
  const nlohmann::json nostr = nlohmann::json::parse(ok("get_nostr_status"));
  EXPECT_EQ(nostr["connected_relays"], 2);
  // The relay's third field was set to nullopt and does not appear in the JSON.
  EXPECT_EQ(nostr["relays"][0], nlohmann::json({{"url", "wss://relay.example"}, {"status", "Connected"}}));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
