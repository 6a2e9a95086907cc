// The Vezuz peer registry: its file, expiry, upsert, the choice of peers, bounds.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lethe/registry.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::lethe {
namespace {

using crypto::PeerId;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using quorbelle::testing::TempDir;
using Mono = std::chrono::steady_clock::time_point;

// A fixed time makes every age in these tests exact, whatever the real clock says.
constexpr std::uint64_t kNow = 1'700'000'000;

// Each call draws a random id, so the records count as different peers. With shard_bits 0 a record
// covers every CID and its two prefixes play no part in selection.
LethePeer peer(std::uint64_t last_seen = kNow, Reachability r = Reachability::kUnknown, std::uint32_t used = 0) {
  LethePeer p{PeerId::random()};
  p.shard_prefixes = {"a", "0f"};
  p.shard_bits = 0;
  p.capacity_gb = 10;
  p.used_gb = used;
  p.multiaddrs = {"/ip4/127.0.0.1/tcp/4001"};
  p.last_seen = last_seen;
  p.reachability = r;
  return p;
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(Registry, SavedCompactInFieldOrderAndLoadedBack) {
  TempDir dir;
  const fs::path file = dir / "sub/lethe_registry.json";
  // An age of exactly 1800 and a time in the future are both live, so the load at the end must
  // return all three.
  std::vector<LethePeer> entries{peer(kNow, Reachability::kOpen), peer(kNow - 1800, Reachability::kRelay),
                                 peer(kNow + 50, Reachability::kClosed)};
  // Quotes, a backslash and a line end check the escaping both in the expected text and on the way
  // back from disk.
  entries[0].multiaddrs.push_back("quote\" and \\ and \n");
  ASSERT_TRUE(save_lethe_registry(file, entries));
  // The temporary file must be gone once it has been renamed over the target.
  EXPECT_FALSE(fs::exists(dir / "sub/lethe_registry.json.tmp"));
  const std::string text = serialize_lethe_registry(std::span(entries).first(1));
  EXPECT_EQ(text, fmt::format("[{{\"peer_id\":\"{}\",\"shard_prefixes\":[\"a\",\"0f\"],\"shard_bits\":0,"
                              "\"capacity_gb\":10,\"used_gb\":0,\"multiaddrs\":[\"/ip4/127.0.0.1/tcp/4001\","
                              "\"quote\\\" and \\\\ and \\n\"],\"last_seen\":{},\"reachability\":\"open\"}}]",
                              entries[0].peer_id.to_base58(), kNow));
  EXPECT_EQ(serialize_lethe_registry({}), "[]");
  EXPECT_EQ(load_lethe_registry(file, kNow), entries);
}

TEST(Registry, AnyBadEntryDiscardsTheWholeFileWithTheWarning) {
  TempDir dir;
  const fs::path file = dir / "lethe_registry.json";
  const std::string id = PeerId::random().to_base58();
  // `fields` is appended right after last_seen, so it must begin with its own comma. Every entry
  // shares one id, which is fine because parsing doesn't merge duplicates.
  auto entry = [&](std::string_view fields) {
    return fmt::format("{{\"peer_id\":\"{}\",\"shard_prefixes\":[],\"multiaddrs\":[],\"last_seen\":{}{}}}", id, kNow,
                       fields);
  };
  // Shown to load by itself below, so in the cases that pair it with another entry, the failure
  // comes from that second entry.
  const std::string good = entry(",\"shard_bits\":0,\"capacity_gb\":1,\"used_gb\":0");
  // The numeric cases sit just outside what is accepted: 256 is one more than 8 bits hold, and
  // 4294967296 is 2^32, one more than 32 bits hold. 1.0 and 1e2 are whole in value but are refused
  // for how they are written.
  const std::string cases[] = {
      "[" + good + "," + entry(",\"shard_bits\":0,\"shard_bits\":0,\"capacity_gb\":1,\"used_gb\":0") + "]",
      "[" + good + "," + entry(",\"shard_bits\":256,\"capacity_gb\":1,\"used_gb\":0") + "]",
      "[" + good + "," + entry(",\"shard_bits\":0,\"capacity_gb\":1.0,\"used_gb\":0") + "]",
      "[" + good + "," + entry(",\"shard_bits\":0,\"capacity_gb\":1e2,\"used_gb\":0") + "]",
      "[" + good + "," + entry(",\"shard_bits\":0,\"capacity_gb\":-1,\"used_gb\":0") + "]",
      "[" + good + "," + entry(",\"shard_bits\":0,\"capacity_gb\":4294967296,\"used_gb\":0") + "]",
      "[" + good + "," + entry(",\"shard_bits\":0,\"capacity_gb\":1") + "]",  // used_gb missing
      "[" + good + ",{\"peer_id\":\"notapeer\",\"shard_prefixes\":[],\"shard_bits\":0,\"capacity_gb\":1,"
                   "\"used_gb\":0,\"multiaddrs\":[],\"last_seen\":1}]",
      "[" + good + "," + entry(",\"shard_bits\":0,\"capacity_gb\":1,\"used_gb\":0,\"reachability\":\"half\"") + "]",
      "[" + good + ",",
      "{\"x\":" + good + "}",
      "not json",
  };
  // Takes out lines logged earlier, so the counts below cover only this test's loads.
  LogCapture::instance().take();
  write(file, "[" + good + "]");
  EXPECT_EQ(load_lethe_registry(file, kNow).size(), 1u);  // the good entry alone reads
  for (const auto& text : cases) {
    write(file, text);
    EXPECT_TRUE(load_lethe_registry(file, kNow).empty()) << text;
  }
  const auto lines = LogCapture::instance().take();
  // Matches the number of cases, so each bad file must warn exactly once and the good file not at
  // all.
  EXPECT_EQ(count_containing(lines, fmt::format("[LETHE] JSON corrupto en {} (", file.string())),
            static_cast<int>(std::size(cases)));
  // Only the first case repeats a key in an entry, and the parser's reason must reach the log.
  EXPECT_EQ(count_containing(lines, "duplicate field `shard_bits`"), 1);
}

TEST(Registry, LenientFormsArrayEntriesAndReachabilityObjects) {
  TempDir dir;
  const fs::path file = dir / "lethe_registry.json";
  const std::string a = PeerId::random().to_base58(), b = PeerId::random().to_base58();
  // The first entry is an array, read by position in field order: 8 is shard_bits, 5 capacity_gb
  // and 1 used_gb, with the reachability given as an object. The second has its keys in reverse,
  // and an unknown key whose value holds a fraction and a repeated key; neither may fail the file,
  // since both lie in ignored data.
  write(file, fmt::format(" [ [\"{}\", [\"ab\"], 8, 5, 1, [], {}, {{\"open\":null}}],\n"
                          "{{\"last_seen\":{},\"extra\":[1.5,{{\"k\":1,\"k\":2}}],\"multiaddrs\":[],\"used_gb\":0,"
                          "\"capacity_gb\":0,\"shard_bits\":0,\"shard_prefixes\":[],\"peer_id\":\"{}\"}} ] ",
                          a, kNow, kNow, b));
  auto got = load_lethe_registry(file, kNow);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].peer_id.to_base58(), a);
  EXPECT_EQ(got[0].shard_prefixes, std::vector<std::string>{"ab"});
  EXPECT_EQ(got[0].shard_bits, 8);
  EXPECT_EQ(got[0].reachability, Reachability::kOpen);
  EXPECT_EQ(got[1].peer_id.to_base58(), b);
  EXPECT_EQ(got[1].reachability, Reachability::kUnknown);  // missing: unknown
}

TEST(Registry, ExpiryAtEighteenHundredSecondsAndTheHydrationLine) {
  TempDir dir;
  const fs::path file = dir / "lethe_registry.json";
  LogCapture::instance().take();
  // A missing file, an empty array and a file with nothing live must all load silently, which the
  // zero count below confirms.
  EXPECT_TRUE(load_lethe_registry(dir / "missing.json", kNow).empty());
  write(file, "[]");
  EXPECT_TRUE(load_lethe_registry(file, kNow).empty());
  // At kNow the ages are 1801, 1800 and 0, the last because future times saturate.
  std::vector<LethePeer> entries{peer(kNow - 1801), peer(kNow - 1800), peer(kNow + 10)};
  // Saves only the expired entry, so pruning leaves nothing and no hydration line is due.
  ASSERT_TRUE(save_lethe_registry(file, std::span(entries).first(1)));
  EXPECT_TRUE(load_lethe_registry(file, kNow).empty());
  auto lines = LogCapture::instance().take();
  // Guards the index, as `lines` is normally empty here.
  EXPECT_EQ(count_containing(lines, "[LETHE]"), 0) << (lines.empty() ? "" : lines[0]);

  ASSERT_TRUE(save_lethe_registry(file, entries));
  auto live = load_lethe_registry(file, kNow);
  EXPECT_EQ(live, std::vector<LethePeer>(entries.begin() + 1, entries.end()));
  lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE] Registry hidratado de disco: 2 entries vivas (1 descartadas por TTL)"), 1);

  // One second later the middle entry is 1801 old and expires as well, leaving only the one from
  // the future.
  prune_lethe_registry(entries, kNow + 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].last_seen, kNow + 10);
}

TEST(Registry, UpsertKeepsOrderAndAProbedReachability) {
  std::vector<LethePeer> list{peer(), peer()};
  // Copied before the original is marked open, so `again` has the same id but doesn't know the
  // probed state.
  LethePeer again = list[0];
  list[0].reachability = Reachability::kOpen;
  again.capacity_gb = 99;
  again.reachability = Reachability::kUnknown;
  upsert_lethe_peer(list, again);
  ASSERT_EQ(list.size(), 2u);
  // The new capacity shows that the record was replaced; the open state shows that an unknown one
  // doesn't erase what was learned.
  EXPECT_EQ(list[0].capacity_gb, 99u);
  EXPECT_EQ(list[0].reachability, Reachability::kOpen);
  // A known state does replace the old one, even when it ranks lower.
  again.reachability = Reachability::kRelay;
  upsert_lethe_peer(list, again);
  EXPECT_EQ(list[0].reachability, Reachability::kRelay);
  const LethePeer fresh = peer();
  upsert_lethe_peer(list, fresh);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].peer_id, fresh.peer_id);
}

TEST(Registry, BoundedEntriesListsAndTexts) {
  std::vector<LethePeer> list;
  // Fills the list to its limit with times from kNow - 100 to kNow - 51, so the next new peer must
  // push one out.
  for (std::size_t i = 0; i < kMaxRegistryEntries; ++i) list.push_back(peer(kNow - 100 + i % 50));
  list[7].last_seen = kNow - 5000;  // seen longest ago
  const PeerId oldest = list[7].peer_id;
  LethePeer big = peer(kNow);
  big.multiaddrs.assign(40, "/ip4/127.0.0.1/tcp/1");
  // The overlong text stands first on purpose: cutting to 16 before dropping it would leave 15
  // addresses. The prefixes below are arranged the same way.
  big.multiaddrs.insert(big.multiaddrs.begin(), std::string(kMaxAddressText + 1, 'x'));
  big.shard_prefixes.assign(kMaxPeerPrefixes + 5, "a");
  big.shard_prefixes.insert(big.shard_prefixes.begin(), std::string(kMaxPrefixText + 1, 'a'));
  upsert_lethe_peer(list, big);
  ASSERT_EQ(list.size(), kMaxRegistryEntries);
  // The entry that left must be the one at index 7, not simply the first in the list.
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const LethePeer& p) { return p.peer_id == oldest; }));
  const LethePeer& stored = list.back();
  EXPECT_EQ(stored.peer_id, big.peer_id);
  EXPECT_EQ(stored.multiaddrs, std::vector<std::string>(kMaxPeerAddresses, "/ip4/127.0.0.1/tcp/1"));
  EXPECT_EQ(stored.shard_prefixes.size(), kMaxPeerPrefixes);
  EXPECT_EQ(stored.shard_prefixes.front(), "a");

  // A file of more entries keeps the most recently seen ones, in file order.
  std::vector<LethePeer> many;
  // Three more entries than the limit. The first three have age 10 and the rest 0 to 3, so exactly
  // those three must go and many[3] becomes the front.
  for (std::size_t i = 0; i < kMaxRegistryEntries + 3; ++i) many.push_back(peer(i < 3 ? kNow - 10 : kNow - i % 4));
  auto parsed = parse_lethe_registry(serialize_lethe_registry(many));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), kMaxRegistryEntries);
  EXPECT_EQ(parsed->front().peer_id, many[3].peer_id);  // the first three were the oldest

  TempDir dir;
  const fs::path file = dir / "lethe_registry.json";
  // One byte above the limit, which must give the corrupt-file warning and not the one for
  // unreadable files.
  write(file, std::string(kMaxRegistryFileBytes + 1, ' '));
  LogCapture::instance().take();
  EXPECT_TRUE(load_lethe_registry(file, kNow).empty());
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE] JSON corrupto en"), 1);
}

TEST(Registry, SelectionRanksLiveCoveringPeersOutOfCooldown) {
  const std::string cid = "ab" + std::string(62, '0');
  // A fixed steady time lets the cool-down edges below be set to the second.
  const Mono mono{std::chrono::hours(10)};
  // Indexes 0 to 6. The closed peer uses the most, to show that reachability outweighs use, and
  // index 5 is open but expired by one second.
  std::vector<LethePeer> list{
      peer(kNow, Reachability::kClosed, 9), peer(kNow, Reachability::kRelay, 1), peer(kNow, Reachability::kUnknown, 1),
      peer(kNow, Reachability::kOpen, 1),   peer(kNow, Reachability::kOpen, 5), peer(kNow - 1801, Reachability::kOpen),
      peer(kNow, Reachability::kUnknown, 3)};
  list.push_back(peer());
  list.back().shard_bits = 8;
  // Case is folded, so this compares as "ac" against "ab" and differs in the second digit.
  list.back().shard_prefixes = {"AC"};  // does not cover
  list.push_back(peer());
  list.back().shard_bits = 8;
  list.back().shard_prefixes = {};  // a width without prefixes covers nothing
  list.push_back(peer(kNow, Reachability::kUnknown, 2));
  list.back().shard_bits = 8;
  list.back().shard_prefixes = {"AB"};
  list.push_back(peer());
  list.push_back(peer());
  // One second apart around the limit: index 10 is still cooling down at 599 seconds, index 11 is
  // free at 600.
  PeerCooldowns cool{{list[10].peer_id, mono - std::chrono::seconds(599)},
                     {list[11].peer_id, mono - std::chrono::seconds(600)}};
  auto got = select_lethe_peers_for_cid(cid, list, cool, kNow, mono);
  std::vector<PeerId> ids;
  for (const auto& p : got) ids.push_back(p.peer_id);
  // Open peers come first, with 5 GB before 1, then unknown with 3, 2, 1 and 0, then relay, then
  // closed. Indexes 5, 7, 8 and 10 are filtered out.
  EXPECT_EQ(ids, (std::vector<PeerId>{list[4].peer_id, list[3].peer_id, list[6].peer_id, list[9].peer_id,
                                      list[2].peer_id, list[11].peer_id, list[1].peer_id, list[0].peer_id}));

  // All 70 qualify and rank equally, so only the limit of 64 can shorten the result.
  std::vector<LethePeer> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back(peer());
  EXPECT_EQ(select_lethe_peers_for_cid(cid, seventy, {}, kNow, mono).size(), 64u);
}

}  // namespace
}  // namespace quorbelle::lethe
