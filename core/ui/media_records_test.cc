/*
 * Checks the JSON text of the media records, alone, in lists and in maps keyed by content id. Most
 * tests compare complete strings, which fixes key names and member order together. The map of
 * replication records is the exception: an unordered map has no fixed order, so its text is parsed
 * before it is compared. The Base64 cases go through MediaData::from_bytes(), the others fill the
 * records directly.
 */
#include "core/ui/media_records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ui/to_json.h"

namespace quorbelle::ui {
namespace {

TEST(UploadProgress, GoldenAndEmptyEvent) {
  const UploadProgress u{"up-1", "a.png", "image/png", 512, 1024, 256, 2, 50};
  EXPECT_EQ(to_json(std::vector<UploadProgress>{u}),
            R"([{"upload_id":"up-1","filename":"a.png","mime_type":"image/png","bytes_sent":512,)"
            R"("bytes_total":1024,"speed_bps":256,"eta_secs":2,"pct":50}])");
  EXPECT_EQ(to_json(std::vector<UploadProgress>{}), "[]");
}

// added_at is signed, so -3 must survive as a negative number, while the empty ids are written as
// "" rather than left out.
TEST(SharedFileView, SharedFileAndMessageMedia) {
  EXPECT_EQ(to_json(SharedFileView{"c1", "doc.pdf", "application/pdf", 10, 1700000000, "al1", true, ""}),
            R"({"cid":"c1","filename":"doc.pdf","mime_type":"application/pdf","size":10,)"
            R"("added_at":1700000000,"album_id":"al1","is_own":true,"group_id":""})");
  EXPECT_EQ(to_json(SharedFileView{"c2", "v.mp4", "video/mp4", 0, -3, "", false, "g1"}),
            R"({"cid":"c2","filename":"v.mp4","mime_type":"video/mp4","size":0,)"
            R"("added_at":-3,"album_id":"","is_own":false,"group_id":"g1"})");
}

TEST(SharedAlbum, Golden) {
  EXPECT_EQ(to_json(std::vector<SharedAlbum>{{"a1", "Verano", 1600000000}}),
            R"([{"id":"a1","name":"Verano","created_at":1600000000}])");
}

TEST(MediaData, Base64OfTheBytes) {
  struct Case {
    std::string bytes;
    const char* data;
  };
  // The cases cover each padding length: one byte gives two '=' signs, two bytes give one and
  // three give none. The last string needs its explicit length 3, since a constructor reading up
  // to the first zero byte would stop after 0xff. Its 24 bits split into 63, 48, 3 and 62, which
  // are '/', 'w', 'D' and '+'.
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\xff\x00\xfe", 3), "/wD+"},  // '/' and '+' of the standard alphabet
  };
  for (const auto& c : cases) {
    const auto media = MediaData::from_bytes(
        ByteView(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), "image/jpeg");
    EXPECT_EQ(to_json(media), std::string(R"({"data":")") + c.data + R"(","mime_type":"image/jpeg"})");
  }
}

TEST(MediaSourceInfo, KeyedByContentId) {
  EXPECT_EQ(to_json(std::map<std::string, MediaSourceInfo>{}), "{}");
  EXPECT_EQ(to_json(std::map<std::string, MediaSourceInfo>{{"c1", {true}}, {"c2", {false}}}),
            R"({"c1":{"in_disk":true},"c2":{"in_disk":false}})");
}

// nlohmann::json keeps object keys sorted, so dump() returns them alphabetically whatever order
// they were written in. The declaration order is therefore checked separately, on the direct
// to_json() text of one record.
TEST(MediaReplication, MapOfRecordsInAnyOrder) {
  std::unordered_map<std::string, MediaReplication> health;
  health["c1"] = {3, true, "Bien", "green", 1};
  health["c2"] = {0, false, "Sin copias", "red", 0};
  const auto parsed = nlohmann::json::parse(to_json(health));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed["c1"].dump(),
            R"({"includes_self":true,"nerve_count":1,"replicas":3,"status":"Bien","status_color":"green"})");
  EXPECT_EQ(to_json(health["c2"]),
            R"({"replicas":0,"includes_self":false,"status":"Sin copias","status_color":"red","nerve_count":0})");
}

TEST(SmallMediaRecords, Golden) {
  EXPECT_EQ(to_json(MediaGroupRef{"g1", "Fotos", true}),
            R"({"group_id":"g1","group_name":"Fotos","is_joined":true})");
  EXPECT_EQ(to_json(GroupMediaCount{"g1", "Fotos", 42}),
            R"({"group_id":"g1","group_name":"Fotos","count":42})");
}

TEST(BackupQueueItem, SpellsItsMimeMemberMime) {
  EXPECT_EQ(to_json(BackupQueueItem{"c1", "a.jpg", "image/jpeg", 99, "g1", "Fotos", 1, "pendiente"}),
            R"({"cid":"c1","filename":"a.jpg","mime":"image/jpeg","size":99,"group_id":"g1",)"
            R"("group_name":"Fotos","replicas":1,"status":"pendiente"})");
}

}  // namespace
}  // namespace quorbelle::ui
