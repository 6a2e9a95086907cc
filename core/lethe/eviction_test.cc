// The eviction pass against a real store and fragment roots; a child process
// killed inside each step; the sweep of orphan files.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lethe/eviction.h"
#include "core/lethe/lethe_testing.h"
#include "core/lethe/storage.h"
#include "core/store/sqlite.h"
#include "core/testing/log_capture.h"

namespace quorbelle::lethe {
namespace {

using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Runs passes against a real store whose rows claim large sizes while the files hold a single
// byte, so gigabyte limits can be tested without using the space.
class EvictionTest : public testing::LetheTest {
 protected:
  fs::path root() const { return data_dir / "media/lethe"; }

  // A row of `size` bytes (as the store counts) with a small file of its own.
  std::string fragment(std::string_view cid_head, std::uint64_t size, std::int64_t served_at = 0,
                       std::int64_t stored_at = 0) {
    // Pads the head with zeros to the 64 digits of an id: "a1" becomes a1 followed by 62 zeros.
    // Heads must be hex, and distinct once padded.
    std::string cid = std::string(cid_head) + std::string(64 - cid_head.size(), '0');
    EXPECT_TRUE(store_lethe_fragment(root(), cid, as_bytes("x"), std::nullopt));
    EXPECT_TRUE(store->lethe().save_lethe_fragment(cid, "image/png", size, "", 0));
    // Sets both times directly, since they decide the eviction order and the tests need exact
    // values.
    exec(fmt::format("UPDATE lethe_fragments SET last_served_at = {}, stored_at = {} WHERE cid = '{}'", served_at,
                     stored_at, cid));
    return cid;
  }
  void exec(const std::string& sql) {
    // ASSERT_TRUE needs a function returning void, and a failure leaves this helper but not the
    // test that called it.
    ASSERT_TRUE(store->database().write([&](store::Connection& c) { return c.exec(sql); })) << sql;
  }
  // The id must be a valid one, because the path is dereferenced without a check.
  bool file(const std::string& cid) { return fs::exists(*lethe_fragment_path(root(), cid)); }
  std::set<std::string> rows() {
    std::set<std::string> out;
    auto all = store->lethe().lethe_list_all();
    EXPECT_TRUE(all);
    if (all) {
      for (const auto& r : *all) out.insert(r.cid);
    }
    return out;
  }
  // Names with an extension are left out, so the set holds bare fragment names and compares
  // directly with rows(). Sidecars and ".part" files need checks of their own.
  std::set<std::string> files() {
    std::set<std::string> out;
    if (!fs::exists(root())) return out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (e.is_regular_file() && e.path().extension().empty()) out.insert(e.path().filename().string());
    }
    return out;
  }
  void pass() {
    EvictionContext ctx{store, data_dir, config(), &clock, {}};
    loop.run(run_lethe_eviction_pass(ctx));
  }
};

// Covers the trigger, the target and the order of eviction, with a total placed exactly on the
// limit and then one byte past it.
TEST_F(EvictionTest, SizeStepStartsPastFivePercentAndEvictsLeastRecentlyServedFirst) {
  settings.capacity_gb = 10;
  // 11,274,289,152 bytes = 10 GiB + 5 %.
  const std::string old = fragment("a1", 4 * kGiB, 100, 5);
  const std::string older_stored = fragment("a2", 4 * kGiB, 200, 1);
  const std::string later_stored = fragment("a3", 2 * kGiB, 200, 2);
  // The first three fragments fill 10 GiB, and this one adds 536,870,912 bytes, which is the 5 %
  // margin. The total equals the limit, and the pass acts only above it.
  const std::string recent = fragment("a4", 11274289152ull - 10 * kGiB, 300, 0);
  // Clears lines logged earlier, so the count below covers this pass alone.
  LogCapture::instance().take();
  pass();
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE-EVICT]"), 0);

  // One byte more passes the limit. The row alone is changed, as the size step does not look at
  // file sizes.
  exec(fmt::format("UPDATE lethe_fragments SET size = size + 1 WHERE cid = '{}'", recent));
  pass();
  // Excess 536,870,913: the one served longest ago covers it.
  EXPECT_EQ(rows(), (std::set<std::string>{older_stored, later_stored, recent}));
  EXPECT_FALSE(file(old));
  EXPECT_TRUE(file(older_stored));
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[LETHE-EVICT] LRU removed 1 fragments (used 10752MB \u2192 cap 10GB)"),
            1);

  // Down to the capacity: ties in serving go by storing order.
  settings.capacity_gb = 4;
  // Leaves 4, 2 and 1 GiB in a2, a3 and a4.
  exec(fmt::format("UPDATE lethe_fragments SET size = {} WHERE cid = '{}'", kGiB, recent));
  pass();  // 7 GiB against 4: a2 (stored first of the two served at 200) covers the excess
  EXPECT_EQ(rows(), (std::set<std::string>{later_stored, recent}));
  EXPECT_FALSE(file(older_stored));
}

// Ids match a prefix in either case, a second prefix widens what is kept, and passes that drop
// nothing log nothing.
TEST_F(EvictionTest, ShardStepFoldsCaseAndLogsWhatItDropped) {
  settings.shard_bits = 4;
  settings.shard_prefixes = {"a"};
  const std::string keep = fragment("a3f", 1);
  // The row now reads A3F... while its file keeps the lower-case name, so the match with prefix
  // "a" has to fold case.
  exec(fmt::format("UPDATE lethe_fragments SET cid = upper(cid) WHERE cid = '{}'", keep));
  const std::string drop = fragment("b01", 1);
  LogCapture::instance().take();
  pass();
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(file(keep));
  EXPECT_FALSE(file(drop));
  // The sidecar must go with the fragment.
  EXPECT_FALSE(fs::exists(*lethe_fragment_mime_path(root(), drop)));
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[LETHE-EVICT] dropped 1 out-of-shard fragments (active prefixes [\"a\"]/4)"),
            1);

  const std::string b = fragment("b02", 1);
  // With both prefixes active b02 is in shard. The drop list is empty and the step returns before
  // its log line.
  settings.shard_prefixes = {"a", "b"};
  pass();
  EXPECT_TRUE(file(b));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE-EVICT]"), 0);

  // Off, or a width without prefixes: nothing goes.
  settings.shard_prefixes = {};
  pass();
  // Prefix "c" covers neither row, so both would be dropped if the disabled setting were not
  // checked first.
  settings.shard_prefixes = {"c"};
  settings.enabled = false;
  pass();
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(EvictionTest, AFolderWithManyDropsIsReadAndOnlyTheirFilesGo) {
  // Enough drops in one sub-folder that the pass reads the folder instead of
  // looking up each name; what else lives there must stay.
  settings.shard_bits = 4;
  // Width 4 compares one hex digit, so every b0 fragment is out of shard.
  settings.shard_prefixes = {"a"};
  std::vector<std::string> dropped;
  // Ids run from b0000 to b0063 before padding: 100 in folder b0, above the 64 from which the
  // folder is read.
  for (int i = 0; i < 100; ++i) dropped.push_back(fragment(fmt::format("b0{:03x}", i), 1));
  const std::string kept = fragment("a0", 1);
  const fs::path folder = root() / "b0";
  const std::string orphan = "b0ff" + std::string(60, '1');  // a file with no row: the sweep's, not ours
  std::ofstream(folder / orphan) << "o";
  std::ofstream(folder / (dropped[0] + ".part")) << "p";  // an ingest still writing
  std::ofstream(folder / "notes.txt") << "n";
  ASSERT_TRUE(fs::exists(*lethe_fragment_mime_path(root(), dropped[1])));
  pass();
  EXPECT_EQ(rows(), (std::set<std::string>{kept}));
  // The orphan has no row, so it is not among the dropped ids and a pass leaves it, though it lies
  // in the folder being read.
  EXPECT_EQ(files(), (std::set<std::string>{kept, orphan}));
  for (const auto& cid : dropped) EXPECT_FALSE(fs::exists(*lethe_fragment_mime_path(root(), cid))) << cid;
  // Checked by name, because files() leaves out names with an extension.
  EXPECT_TRUE(fs::exists(folder / (dropped[0] + ".part")));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

// The two steps fail independently: a listing error ends the shard step, and the size step still
// evicts in the same pass.
TEST_F(EvictionTest, AShardStepStoreErrorStillLetsTheSizeStepRun) {
  settings.shard_bits = 4;
  settings.shard_prefixes = {"a"};
  settings.capacity_gb = 1;
  // In shard "a", so the size step alone can remove it: 2 GiB against a capacity of 1.
  const std::string big = fragment("a1", 2 * kGiB);
  // A row the listing cannot read.
  exec(fmt::format("INSERT INTO lethe_fragments (cid, size, shard_bits) VALUES ('{}', 0, 300)", std::string(64, 'b')));
  LogCapture::instance().take();
  pass();
  auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-EVICT] list_all failed: "), 1);
  EXPECT_EQ(count_containing(lines, "[LETHE-EVICT] LRU removed 1 fragments (used 2048MB \u2192 cap 1GB)"), 1);
  EXPECT_FALSE(file(big));
}

// Kills a child process at each of the four points of a pass, then checks that what remains on
// disk can be recovered: rows all have files, and the sweep removes exactly the surplus.
TEST_F(EvictionTest, AKilledPassLeavesNoRowWithoutItsFileAndTheSweepFreesOrphans) {
  const fs::path helper = QB_LETHE_CRASH_HELPER;
  ASSERT_TRUE(fs::exists(helper)) << helper;
  struct Case {
    EvictionPoint point;
    int bits;
    int capacity_gb;
  };
  // Width 4 without a capacity reaches the shard step alone; width 0 with 1 GB reaches the size
  // step alone.
  const Case cases[] = {{EvictionPoint::kShardRowsDeleted, 4, 0},
                        {EvictionPoint::kShardFileRemoved, 4, 0},
                        {EvictionPoint::kLruRowsDeleted, 0, 1},
                        {EvictionPoint::kLruFileRemoved, 0, 1}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.point));
    // Rows and files are both cleared, so each round starts from the same six fragments.
    exec("DELETE FROM lethe_fragments");
    fs::remove_all(root());
    // Gives a0, b1, a2, b3, a4 and b5 of 1 GiB each, served in that order. The shard cases drop
    // the three b ids; the size cases evict the first five and keep b5.
    for (int i = 0; i < 6; ++i) fragment(fmt::format("{}{}", "ab"[i % 2], i), kGiB, i);
    // The fixture gives up its store before the child opens the same database.
    store.reset();
    // The exec makes the helper replace the shell, so its death by signal can reach the status
    // directly.
    const std::string cmd = fmt::format("exec '{}' '{}' {} {} a {}", helper.string(), data_dir.string(),
                                        static_cast<int>(c.point), c.bits, c.capacity_gb);
    const int status = std::system(cmd.c_str());
    // Accepts a signal seen directly or a shell's way of reporting it, 128 + 9 = 137. A helper
    // that ran to its end returns 0 and fails here.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)) << status;
    auto opened = store::Store::open(data_dir / "db");
    ASSERT_TRUE(opened);
    store = std::move(*opened);
    const auto held = rows();
    const auto present = files();
    for (const auto& cid : held) EXPECT_TRUE(present.contains(cid)) << cid;
    // Killed after the shard rows are deleted, for example, three rows face six files.
    EXPECT_GT(present.size(), held.size());  // the crash left orphans
    // Young orphans stay (an ingest may be writing them); old ones go.
    EXPECT_EQ(sweep_orphan_fragments(*store, data_dir, fs::file_time_type::clock::now(), kOrphanMinAge), 0u);
    // One second past the 1800 s minimum, since the age test is strict.
    const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(1801);
    // Sidecars are absent from files() and from the sweep's count, so the two numbers agree.
    EXPECT_EQ(sweep_orphan_fragments(*store, data_dir, later, kOrphanMinAge), present.size() - held.size());
    EXPECT_EQ(files(), held);
    ++round;
  }
  EXPECT_EQ(round, 4);
}

// The clock is moved an hour on so that age protects nothing; the files left must owe it to their
// row or their name.
TEST_F(EvictionTest, SweepLeavesRowsFilesAndForeignNamesAlone) {
  const std::string kept = fragment("cd", 1);
  const std::string orphan = std::string(64, 'e');
  ASSERT_TRUE(store_lethe_fragment(root(), orphan, as_bytes("o"), std::nullopt));
  fs::create_directories(root() / "ee");
  { std::ofstream(root() / "ee" / "notes.txt") << "mine"; }
  // The sweep judges the file name alone, so an id of f digits in folder ee still counts as an
  // orphan.
  fs::path half = root() / "ee" / std::string(64, 'f');
  half += ".part";
  { std::ofstream(half) << "half"; }
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  // Two are the orphan fragment and the ".part" file. The orphan's sidecar is removed as well but
  // not counted.
  EXPECT_EQ(sweep_orphan_fragments(*store, data_dir, later, kOrphanMinAge), 2u);
  EXPECT_TRUE(file(kept));
  EXPECT_FALSE(file(orphan));
  EXPECT_FALSE(fs::exists(*lethe_fragment_mime_path(root(), orphan)));
  EXPECT_TRUE(fs::exists(root() / "ee" / "notes.txt"));
}

}  // namespace
}  // namespace quorbelle::lethe
