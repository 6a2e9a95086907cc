/*
 * Covers three parts of the desktop state: the concurrency cap chosen for a media folder, the park
 * of ids that were not found, and the table of items waiting for disk room. Each test sets a
 * condition, asks the code, changes the condition and asks again. Drive type, free space and, but
 * for the process-wide park, time come from fakes, so no real drive or delay is involved. The
 * free-space source is set through a global call, so the room test installs it first and clears it
 * last.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/store/config_keys.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/disk_concurrency.h"
#include "desktop/state/notfound_park.h"
#include "desktop/state/room_wait.h"

namespace quorbelle::desktop::state {
namespace {

using namespace std::chrono_literals;
using platform::DriveType;
using platform::FakeDriveTypeProbe;

// The store is new and holds no setting, so the drive alone decides. Types without a kind of their
// own, such as kCdRom and kRamDisk, share kUnknown and its cap of 8.
TEST(DiskConcurrencyTest, TheDriveKindGivesTheDefaultCap) {
  quorbelle::testing::TempDir tmp;
  auto store = store::Store::open(tmp / "db").value();
  const struct {
    DriveType type;
    DiskKind kind;
    std::uint32_t cap;
    std::string_view name;
  } cases[] = {
      {DriveType::kFixed, DiskKind::kFixed, 16, "Fixed"},         {DriveType::kRemovable, DiskKind::kRemovable, 4, "Removable"},
      {DriveType::kRemote, DiskKind::kRemote, 2, "Remote"},       {DriveType::kCdRom, DiskKind::kUnknown, 8, "Unknown"},
      {DriveType::kRamDisk, DiskKind::kUnknown, 8, "Unknown"},    {DriveType::kNoRootDir, DiskKind::kUnknown, 8, "Unknown"},
      {DriveType::kUnknown, DiskKind::kUnknown, 8, "Unknown"},
  };
  for (const auto& c : cases) {
    FakeDriveTypeProbe probe(c.type);
    const DiskConcurrencyCap cap = disk_concurrency_cap("/media", *store, probe);
    EXPECT_EQ(cap.cap, c.cap);
    EXPECT_EQ(cap.kind, c.kind);
    EXPECT_EQ(disk_kind_name(cap.kind), c.name);
    EXPECT_FALSE(cap.overridden);
  }
}

// The drive is removable in each row, so a cap of 4 means the text was rejected and the default
// used. "129" therefore gives 4, not a value clamped to 128.
TEST(DiskConcurrencyTest, OnlyAPlainNumberFromOneTo128Overrides) {
  quorbelle::testing::TempDir tmp;
  auto store = store::Store::open(tmp / "db").value();
  FakeDriveTypeProbe removable(DriveType::kRemovable);
  const struct {
    const char* text;
    std::uint32_t cap;
    bool overridden;
  } cases[] = {
      {"64", 64, true}, {"+64", 64, true}, {"1", 1, true},     {"128", 128, true}, {"0", 4, false},
      {"129", 4, false}, {" 64", 4, false}, {"64 ", 4, false}, {"-4", 4, false},   {"abc", 4, false},
      {"", 4, false},   {"++6", 4, false}, {"99999999999999999999999", 4, false},
  };
  for (const auto& c : cases) {
    // Rows overwrite the same key. A failed write must end the test, or the next check would read
    // the previous row's text.
    ASSERT_TRUE(store->settings().set_config(store::config_keys::kMediaConcurrencyCap, c.text));
    const DiskConcurrencyCap cap = disk_concurrency_cap("/media", *store, removable);
    EXPECT_EQ(cap.cap, c.cap) << '"' << c.text << '"';
    EXPECT_EQ(cap.overridden, c.overridden) << '"' << c.text << '"';
    // The kind still describes the drive when the setting supplies the cap.
    EXPECT_EQ(cap.kind, DiskKind::kRemovable);
  }
}

// Probes both sides of the limit: 600 + 599 = 1199 seconds is still parked, and one second more,
// exactly 1200, is not.
TEST(NotFoundParkTest, ACidStaysParkedFor1200Seconds) {
  runtime::ManualClock clock;
  NotFoundPark park(clock);
  EXPECT_FALSE(park.is_parked("a"));
  park.park("a");
  clock.advance(600s);
  EXPECT_TRUE(park.is_parked("a"));
  clock.advance(599s);
  EXPECT_TRUE(park.is_parked("a"));
  clock.advance(1s);
  EXPECT_FALSE(park.is_parked("a"));
  EXPECT_EQ(park.parked_count(), 0u);  // the expired entry went with the test
}

TEST(NotFoundParkTest, ParkingAgainStartsTheTimeAnew) {
  runtime::ManualClock clock;
  NotFoundPark park(clock);
  park.park("a");
  clock.advance(600s);
  park.park("a");
  // The second park came at 600 seconds, so this is 1799 on the clock. Counted from the first
  // park, the entry would have ended at 1200.
  clock.advance(1199s);
  EXPECT_TRUE(park.is_parked("a"));
  clock.advance(1s);
  EXPECT_FALSE(park.is_parked("a"));
}

TEST(NotFoundParkTest, TheFirstConnectionToAPeerReleasesEverything) {
  runtime::ManualClock clock;
  NotFoundPark park(clock);
  park.unpark_on_peer("P0");  // an empty park: the peer is noted all the same
  park.park("a");
  park.park("b");
  park.unpark_on_peer("P0");  // known: nothing released
  EXPECT_TRUE(park.is_parked("a"));
  park.unpark_on_peer("P");
  EXPECT_FALSE(park.is_parked("a"));
  EXPECT_FALSE(park.is_parked("b"));
  park.park("c");
  // "P" is known by now, so "c", parked after its first connection, stays.
  park.unpark_on_peer("P");
  EXPECT_TRUE(park.is_parked("c"));
}

// This park is shared by the whole process, so the id and the peer name must be ones no other test
// in the binary uses: a peer already noted would release nothing.
TEST(NotFoundParkTest, TheProcessParkWorksOnTheSystemClock) {
  park_not_found_cid("process-wide");
  EXPECT_TRUE(is_cid_parked("process-wide"));
  unpark_cid("a-peer-never-seen-before");
  EXPECT_FALSE(is_cid_parked("process-wide"));
}


// An item whose copy found its disk full waits for that disk to have room for
// it; once the disk has, the wait ends, and the next fetch goes ahead. The
// table is bounded: the oldest waits go first.
TEST(RoomWaitTest, AnItemWaitsUntilItsDiskHasRoomForIt) {
  std::map<std::string, std::uint64_t> free = {{"/full", 1000}, {"/other", 1u << 30}};
  // The lambda holds `free` by reference, so each edit of the map below changes the next answer. A
  // folder not in the map gives nullopt, a disk that cannot be asked.
  set_room_free_space([&](const std::filesystem::path& folder) -> std::optional<std::uint64_t> {
    auto it = free.find(folder.string());
    if (it == free.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_FALSE(waiting_for_room("never-failed"));
  wait_for_room("video", "/full", 5000);
  EXPECT_EQ(waiting_for_room("video"), std::filesystem::path("/full"));
  // One byte short of the 5000 needed keeps the wait; exactly 5000 ends it.
  free["/full"] = 4999;
  EXPECT_TRUE(waiting_for_room("video"));
  free["/full"] = 5000;
  EXPECT_FALSE(waiting_for_room("video"));
  free["/full"] = 0;
  EXPECT_FALSE(waiting_for_room("video")) << "a wait that ended came back";
  // A disk that cannot be asked holds nothing up.
  wait_for_room("photo", "/gone", 10);
  EXPECT_FALSE(waiting_for_room("photo"));
  // Waiting again moves the item to the end of the line.
  for (std::size_t i = 0; i < kRoomWaitEntries; ++i) wait_for_room("item-" + std::to_string(i), "/full", 1);
  // The loop filled the table with "/full" at 0 bytes free. Renewing "item-0" leaves "item-1"
  // oldest, so "one more" pushes out "item-1".
  wait_for_room("item-0", "/full", 1);
  wait_for_room("one more", "/full", 1);
  EXPECT_TRUE(waiting_for_room("item-0"));
  EXPECT_FALSE(waiting_for_room("item-1")) << "the oldest wait stayed past the bound";
  EXPECT_TRUE(waiting_for_room("one more"));
  // The hook refers to the local map and must not outlive it.
  set_room_free_space(nullptr);
}

}  // namespace
}  // namespace quorbelle::desktop::state
