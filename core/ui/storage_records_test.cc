/*
 * Pins the exact JSON text of the storage records, so a renamed, reordered or omitted member shows
 * up as a changed string. Each case fills a record by position and hands it to to_json, which lets
 * the record's serialize write into a fresh JsonWriter and returns the finished text. The tests
 * share no state and can run in any order.
 */
#include "core/ui/storage_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ui/to_json.h"

namespace quorbelle::ui {
namespace {

TEST(MediaStorageBreakdown, EmptyStoreAndGroups) {
  EXPECT_EQ(to_json(MediaStorageBreakdown{}),
            R"({"total_bytes":0,"total_files":0,"total_groups":0,"groups":[]})");
  // The totals agree with the groups (200 + 100 bytes, 2 + 1 files, 2 groups), but they are given
  // by hand, not summed by the record. The second group shows that an empty name is still written.
  MediaStorageBreakdown b{300, 3, 2, {{"g1", "Fotos", 200, 2}, {"g2", "", 100, 1}}};
  EXPECT_EQ(to_json(b),
            R"({"total_bytes":300,"total_files":3,"total_groups":2,"groups":[)"
            R"({"id":"g1","name":"Fotos","bytes":200,"file_count":2},)"
            R"({"id":"g2","name":"","bytes":100,"file_count":1}]})");
}

TEST(MoveReport, Golden) {
  EXPECT_EQ(to_json(MoveReport{}), R"({"moved":0,"skipped":0,"errors":0})");
  // 4294967295 is the largest 32-bit unsigned value; it must appear without a sign or wrap-around.
  EXPECT_EQ(to_json(MoveReport{5, 2, 4294967295u}), R"({"moved":5,"skipped":2,"errors":4294967295})");
}

TEST(PathInfo, MediaHasFiveMembersLetheSixWithResolvedRootThird) {
  // Each path separator is one backslash in memory and two in the expected raw string, because
  // JSON escapes it.
  EXPECT_EQ(to_json(MediaPathInfo{"D:\\media", "C:\\Users\\a\\quorbelle\\media", "vol-1", true, ""}),
            R"({"custom_path":"D:\\media","default_path":"C:\\Users\\a\\quorbelle\\media",)"
            R"("volume_id":"vol-1","available":true,"relocated_to":""})");
  EXPECT_EQ(to_json(LethePathInfo{"", "/home/a/.local/share/quorbelle/lethe", "/mnt/x/lethe", "",
                                  false, "/mnt/y/lethe"}),
            R"({"custom_path":"","default_path":"/home/a/.local/share/quorbelle/lethe",)"
            R"("resolved_root":"/mnt/x/lethe","volume_id":"","available":false,)"
            R"("relocated_to":"/mnt/y/lethe"})");
}

TEST(StorageVolumeStatus, EachStatus) {
  struct Case {
    StorageVolumeStatus status;
    const char* expected;
  };
  // An empty previous_path or volume id stays in the text as "" and is not left out.
  const std::vector<Case> cases = {
      {{"media", "relocated", "/mnt/new", "vol-1", "/mnt/old"},
       R"({"role":"media","status":"relocated","path":"/mnt/new","expected_volume_id":"vol-1",)"
       R"("previous_path":"/mnt/old"})"},
      {{"lethe", "ok", "/data/lethe", "vol-2", ""},
       R"({"role":"lethe","status":"ok","path":"/data/lethe","expected_volume_id":"vol-2",)"
       R"("previous_path":""})"},
      {{"media", "unavailable", "/mnt/gone", "", ""},
       R"({"role":"media","status":"unavailable","path":"/mnt/gone","expected_volume_id":"",)"
       R"("previous_path":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.status), c.expected);
}

}  // namespace
}  // namespace quorbelle::ui
