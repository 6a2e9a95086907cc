// The Vezuz upkeep jobs against a real store and real files.
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/file_io.h"
#include "core/media/maintenance_jobs.h"
#include "core/media/media_store.h"
#include "core/runtime/clock.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

// The presence test writes the same five bytes as x'0024080112' in its SQL; both must change
// together, or its rows no longer count as own.
const Bytes kOwn = {0x00, 0x24, 0x08, 0x01, 0x12};

// Gives each test a fresh store under `dir`/db, with media files under `dir`/media where the jobs
// look for them. The helpers add the two halves of a piece separately, so a test can leave out the
// message or the file.
class MaintenanceJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir / "db");
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::shared_ptr<store::Store>(std::move(*opened));
  }
  // An own message carrying `cid` with the declared size.
  void sent(const std::string& cid, std::int64_t declared, const Bytes& sender = kOwn) {
    wire::ChatMessage m;
    // The counter keeps the ids distinct, so one test can insert several messages.
    m.id = fmt::format("m{}", ++messages);
    m.group_id = std::string(64, 'a');
    m.sender_peer_id = sender;
    m.timestamp = 1700000000;
    m.media_cid = cid;
    m.media_type = "video/mp4";
    m.media_size = declared;
    ASSERT_TRUE(store->messages().insert_message(m));
  }
  // A file of `n` bytes in the flat store under a made-up CID.
  std::string file_of(std::size_t n, char fill) {
    // The CID is `fill` repeated 64 times: calls in one test need different characters, or the
    // later file replaces the earlier one.
    const std::string cid(64, fill);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_TRUE(create_media_dir(dir / "media"));
    EXPECT_TRUE(write_file_atomic(dir / "media" / cid, Bytes(n, 1)));
    return cid;
  }

  // Declared before `store`, so it is destroyed after it and the fixture's store handle is
  // released while the directory still exists.
  quorbelle::testing::TempDir dir;
  StoreHandle store;
  int messages = 0;
};

TEST_F(MaintenanceJobsTest, CensusSelectsWholeEnoughAndConfirmedPieces) {
  sent(file_of(980'000, '1'), 1'000'000);  // 98 %: selected with its size on disk
  sent(file_of(979'999, '2'), 1'000'000);  // just short
  sent(file_of(0, '3'), 0);                 // nothing on disk, nothing declared
  sent(file_of(1, '4'), 0);
  const std::string gone(64, '5');
  sent(gone, 777);  // no file, but confirmed
  sent(file_of(10, '6'), 10, Bytes{0x00, 0x24, 0x08, 0x01, 0x99});  // another sender's
  const auto now = static_cast<std::uint64_t>(runtime::unix_seconds());
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation("peerA", gone, static_cast<std::int64_t>(now)));
  // Nobody sent this CID, so it is no own piece and the purge has something to remove.
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation("peerA", std::string(64, '9'), static_cast<std::int64_t>(now)));
  auto pieces = own_pieces_census_job(kOwn, dir.path(), store);
  std::vector<WatchedPiece> want = {
      {std::string(64, '1'), "video/mp4", 980'000, true},
      {std::string(64, '4'), "video/mp4", 1, true},
      {gone, "video/mp4", 777, true},
  };
  // The census order is not under test; sorting by CID matches `want`, whose CIDs begin with 1, 4
  // and 5.
  std::sort(pieces.begin(), pieces.end(), [](auto& a, auto& b) { return a.cid < b.cid; });
  EXPECT_EQ(pieces, want);
  // The confirmation of a piece that is not ours to watch was purged.
  auto left = load_lethe_confirmations_job(store, now);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].second, gone);
}

// The confirmation is recent, so only a purge by the census could remove it; that it is still
// there shows the early return came first.
TEST_F(MaintenanceJobsTest, CensusOfANodeThatSentNothingIsEmptyAndDeletesNothing) {
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation("peerA", std::string(64, '9'), runtime::unix_seconds()));
  EXPECT_TRUE(own_pieces_census_job(kOwn, dir.path(), store).empty());
  EXPECT_EQ(load_lethe_confirmations_job(store, static_cast<std::uint64_t>(runtime::unix_seconds())).size(), 1u);
}

// Walks 2,000 pieces, half of them with files, through passes of 800, 800 and 400 checks, then
// lets the first batch fall due. The manual clock moves only when told to, so the 600 s limit can
// be hit exactly.
TEST_F(MaintenanceJobsTest, PresenceChecksAtMost800AndRemembersFor600Seconds) {
  runtime::ManualClock clock;
  // 2,000 own messages in one transaction (one insert_message each would cost
  // a commit apiece).
  std::string batch = "BEGIN;";
  ASSERT_TRUE(create_media_dir(dir / "media"));
  // Files exist for every second piece, so 800 consecutive rows hold 400 present and 400 missing
  // ones.
  for (int i = 0; i < 2000; ++i) {
    const std::string cid = fmt::format("{:064x}", i + 1);
    if (i % 2 == 0) std::ofstream(dir / "media" / cid) << 'x';  // no fsync: a fixture
    batch += fmt::format(
        "INSERT INTO messages (id, group_id, sender_peer_id, media_cid, media_type, media_size) "
        "VALUES ('p{}', '{}', x'0024080112', '{}', 'video/mp4', 1);",
        i, std::string(64, 'a'), cid);
  }
  batch += "COMMIT;";
  // A second connection to the database file the fixture's store already has open; the COMMIT in
  // the batch makes the rows visible to that store.
  auto raw = store::Connection::open(dir / "db" / "quorbelle.db");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->exec(batch));
  auto present = std::make_shared<PresenceMap>();
  auto missing = std::make_shared<PresenceMap>();
  auto first = presence_check_job(kOwn, dir.path(), store, present, missing, clock);
  EXPECT_EQ(first, (std::pair<std::uint64_t, std::uint64_t>{800, 400}));
  // One second short of the limit: the first 800 are still remembered, found and missing alike, so
  // the whole limit goes to new rows.
  clock.advance(std::chrono::seconds(599));
  auto second = presence_check_job(kOwn, dir.path(), store, present, missing, clock);
  EXPECT_EQ(second, (std::pair<std::uint64_t, std::uint64_t>{800, 800}));  // 400 remembered + 400 new
  auto third = presence_check_job(kOwn, dir.path(), store, present, missing, clock);
  // Only 2,000 - 1,600 = 400 rows are left to check; present is the 800 remembered plus 200 new.
  EXPECT_EQ(third, (std::pair<std::uint64_t, std::uint64_t>{400, 1000}));
  clock.advance(std::chrono::seconds(1));  // the first 800 are due again
  // The first batch is now exactly 600 s old, while the other 1,200 entries are 1 s old and stay
  // remembered.
  auto fourth = presence_check_job(kOwn, dir.path(), store, present, missing, clock);
  EXPECT_EQ(fourth.first, 800u);
}

// Pins the edge of the window: a confirmation exactly 604,800 s old stays and one a second older
// goes. This differs from the presence memory, where an entry exactly at its limit is already due.
TEST_F(MaintenanceJobsTest, ConfirmationsExpireAfterSevenDaysAndChangesApplyInOrder) {
  const std::uint64_t now = 2'000'000;
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation("p1", "c1", now - 604'800));
  ASSERT_TRUE(store->lethe().upsert_lethe_confirmation("p1", "c2", now - 604'801));
  auto left = load_lethe_confirmations_job(store, now);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (std::pair<std::string, std::string>{"p1", "c1"}));
  write_lethe_confirmations_job({{"c1", "p1", true}, {"c3", "p2", true}, {"c3", "p2", false}, {"c4", "p2", true}},
                                store, now);
  // Entries written at `now` are exactly at the edge here. Had c1 kept its first time it would be
  // 1,209,600 s old and gone, so its presence proves the renewal.
  auto after = load_lethe_confirmations_job(store, now + 604'800);  // c1 moved to now; c3 forgotten
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::pair<std::string, std::string>>{{"p1", "c1"}, {"p2", "c4"}}));
}

// The random id makes each call a different peer, so a saved list can be told from another by
// comparison. `last_seen` is set by the caller because loading also takes a current time.
lethe::LethePeer registry_peer(std::uint64_t last_seen, std::uint32_t used_gb) {
  lethe::LethePeer p{crypto::PeerId::random()};
  p.shard_prefixes = {"a", "0f"};
  p.capacity_gb = 10;
  p.used_gb = used_gb;
  p.multiaddrs = {"/ip4/127.0.0.1/tcp/4001"};
  p.last_seen = last_seen;
  return p;
}

TEST_F(MaintenanceJobsTest, RegistrySaveWritesTheCopyAndKeepsTheOldFileWhenItFails) {
  // The capture is a single shared instance; taking its lines first keeps earlier output out of
  // the count below.
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  const std::uint64_t now = 1'700'000'000;
  const fs::path path = dir / "lethe_registry.json";
  const std::vector<lethe::LethePeer> first = {registry_peer(now, 1), registry_peer(now - 60, 2)};
  save_lethe_registry_job(path, first);
  EXPECT_EQ(lethe::load_lethe_registry(path, now), first);
  EXPECT_FALSE(fs::exists(dir / "lethe_registry.json.tmp"));

  // The temporary file cannot be made: the save fails, says so, and the file
  // written before is still there whole.
  fs::create_directory(dir / "lethe_registry.json.tmp");
  // With a file inside, the directory in the temporary file's place cannot be cleared by a plain
  // remove either.
  ASSERT_TRUE(write_file_atomic(dir / "lethe_registry.json.tmp" / "x", Bytes{1}));
  // A different peer from those in `first`, so the comparison below would notice if any of this
  // list reached the registry file.
  save_lethe_registry_job(path, {registry_peer(now, 3)});
  EXPECT_EQ(lethe::load_lethe_registry(path, now), first);
  // The expected text stops before the error message, which depends on the system; the count of 1
  // also shows that the successful save logged no such line.
  EXPECT_EQ(quorbelle::testing::count_containing(
                log.take(), fmt::format("[LETHE] fallo guardando registry en {}: ", path.string())),
            1);
}

// Holds for Linux only: the check answers true, meaning no rule is missing, and each of the two
// calls is recognised by its own log line.
TEST(FirewallRuleJobs, OnLinuxTheCheckFindsNothingMissingAndTheCreationOnlyLogs) {
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  const fs::path exe = "/usr/bin/quorbelle";
  EXPECT_TRUE(check_firewall_rule_job(exe));
  create_firewall_rule_job(exe);
  // Taken once and kept, since both counts below need the same lines.
  const auto lines = log.take();
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[FIREWALL] Linux: no per-program inbound rule exists"), 1);
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "no per-program inbound rule to create for /usr/bin/quorbelle"),
            1);
}

}  // namespace
}  // namespace quorbelle::media
