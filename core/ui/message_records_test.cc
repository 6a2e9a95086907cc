/*
 * Checks how message and group records are filled and written as JSON. Small builders,
 * text_message() and card(), supply a base record whose expected text is kept beside them as a
 * constant; the tests alter a copy and compare against that text plus the difference. Tests that
 * depend on local time first fix the zone through ScopedTimeZone, which changes the environment of
 * the whole process and restores it at the end of the scope. The remaining tests cover paging
 * arithmetic and the bare-string events.
 */
#include "core/ui/message_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/ui/to_json.h"

namespace quorbelle::ui {
namespace {

// time_str is a literal here, not computed from timestamp, so tests using this message do not
// depend on the machine's time zone. The media members keep their defaults.
MessageView text_message() {
  MessageView m;
  m.id = "6f1c2d3e-0000-4000-8000-000000000001";
  m.group_id = "ab01";
  m.sender_name = "Ana";
  m.sender_peer_id = "12D3KooWAbc";
  m.text = "hola";
  m.timestamp = 1700000000;
  m.time_str = "22:13";
  m.is_own = true;
  return m;
}

// Covers the members up to is_own and ends in a comma, so a test continues directly with
// "media_cid". It must change together with text_message().
constexpr const char* kTextMessagePrefix =
    R"({"id":"6f1c2d3e-0000-4000-8000-000000000001","group_id":"ab01","sender_name":"Ana",)"
    R"("sender_peer_id":"12D3KooWAbc","text":"hola","timestamp":1700000000,"time_str":"22:13",)"
    R"("is_own":true,)";

TEST(MessageView, TextMessageLeavesOutTheSixOptionalMembers) {
  EXPECT_EQ(to_json(text_message()),
            std::string(kTextMessagePrefix) +
                R"("media_cid":"","media_type":"","media_filename":"","media_size":0,)"
                R"("media_width":0,"media_height":0,"media_available":false,)"
                R"("media_on_disk":false,"media_start_ready":false,"thumb_cid":""})");
}

TEST(MessageView, EveryOptionalMemberInItsPlace) {
  MessageView m = text_message();
  m.media_cid = "c1";
  m.media_type = "video/mp4";
  m.media_filename = "v.mp4";
  // 5000000000 is more than 32 bits can hold, so a narrowing of media_size would show up in the
  // text.
  m.media_size = 5000000000ULL;
  m.media_width = 1920;
  m.media_height = 1080;
  m.media_available = true;
  m.media_on_disk = true;
  m.media_start_ready = true;
  m.thumb_cid = "t1";
  // The length 3 leaves out the literal's terminating zero byte, which would otherwise be encoded
  // too.
  m.thumb_data_b64 = base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>("abc"), 3));
  m.hls_manifest = "#EXTM3U\n";
  m.hls_init_cid = "i1";
  m.hls_segment_cids = {"s1", "s2"};
  m.reply_to_id = "r1";
  m.reshare_of_msg_id = "x1";
  EXPECT_EQ(to_json(m),
            std::string(kTextMessagePrefix) +
                R"("media_cid":"c1","media_type":"video/mp4","media_filename":"v.mp4",)"
                R"("media_size":5000000000,"media_width":1920,"media_height":1080,)"
                R"("media_available":true,"media_on_disk":true,"media_start_ready":true,)"
                R"("thumb_cid":"t1","thumb_data_b64":"YWJj","hls_manifest":"#EXTM3U\n",)"
                R"("hls_init_cid":"i1","hls_segment_cids":["s1","s2"],"reply_to_id":"r1",)"
                R"("reshare_of_msg_id":"x1"})");
}

// Each optional member alone: its key appears exactly when it is non-empty, right
// after thumb_cid (the others being absent).
TEST(MessageView, EachOptionalMemberAlone) {
  // Lambdas without captures convert to plain function pointers, which lets each case carry its
  // own assignment.
  struct Case {
    void (*set)(MessageView&);
    const char* member;
  };
  // The segment list case holds one empty string: the list itself is not empty, so the key must
  // appear with [""].
  const Case cases[] = {
      {[](MessageView& m) { m.thumb_data_b64 = "QQ=="; }, R"("thumb_data_b64":"QQ==")"},
      {[](MessageView& m) { m.hls_manifest = "#EXTM3U"; }, R"("hls_manifest":"#EXTM3U")"},
      {[](MessageView& m) { m.hls_init_cid = "i"; }, R"("hls_init_cid":"i")"},
      {[](MessageView& m) { m.hls_segment_cids = {""}; }, R"("hls_segment_cids":[""])"},
      {[](MessageView& m) { m.reply_to_id = "r"; }, R"("reply_to_id":"r")"},
      {[](MessageView& m) { m.reshare_of_msg_id = "x"; }, R"("reshare_of_msg_id":"x")"},
  };
  const std::string base = to_json(text_message());
  for (const auto& c : cases) {
    MessageView m = text_message();
    c.set(m);
    // Removes the closing brace of the base text, then adds the one member and a new brace. This
    // works because the optional members come last; a new member written after them would break
    // the expectation.
    const std::string expected =
        base.substr(0, base.size() - 1) + "," + c.member + "}";
    EXPECT_EQ(to_json(m), expected) << c.member;
  }
}

TEST(MessageView, TextEscapesAndNegativeTimestamp) {
  MessageView m = text_message();
  m.text = "linea 1\n\"cita\" \xF0\x9F\x98\x80";
  m.timestamp = -86400;
  const std::string json = to_json(m);
  // The expected text switches between raw and ordinary literals because \xF0 is not an escape
  // inside a raw string. The newline and quotes must be escaped in the output, whereas the four
  // UTF-8 bytes of the emoji pass through unchanged.
  EXPECT_NE(json.find(R"("text":"linea 1\n\"cita\" )" "\xF0\x9F\x98\x80" R"(","timestamp":-86400,)"),
            std::string::npos)
      << json;
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied at once, since the pointer from getenv() may no longer be valid after
    // setenv() changes the variable.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    set(tz);
  }
  ~ScopedTimeZone() {
    // An unset TZ and an empty one mean different things to the C library, so an unset variable is
    // removed again instead of being set to "".
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own copy of the zone rules; tzset() makes it read the restored
    // variable. POSIX does not require localtime_r() to do so itself.
    tzset();
  }
  void set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Holds no value when TZ was not set at construction.
  std::optional<std::string> saved_;
};

TEST(LocalTimeHhmm, FormatsInTheLocalZone) {
  ScopedTimeZone tz("UTC");
  EXPECT_EQ(local_time_hhmm(0), "00:00");
  // 32759 seconds are 09:05:59; the seconds are dropped, not rounded up to 09:06.
  EXPECT_EQ(local_time_hhmm(9 * 3600 + 5 * 60 + 59), "09:05");
  // Times before 1970 count backwards from midnight, so -60 falls in the last minute of the
  // previous day.
  EXPECT_EQ(local_time_hhmm(-60), "23:59");
  tz.set("QBT-1");  // POSIX form: one hour east of UTC, no zone file needed
  EXPECT_EQ(local_time_hhmm(0), "01:00");
  // A year far beyond what the calendar functions hold cannot be converted.
  EXPECT_EQ(local_time_hhmm(std::numeric_limits<std::int64_t>::max()), "");
}

// Every wire field set here has a distinct place in the expected text, so a forgotten or crossed
// copy is noticed. The timestamp 32700 is 9 * 3600 + 5 * 60 and gives "09:05" only because the
// zone is fixed to UTC. The peer id text is unrelated to the two bytes in the message, which shows
// that it is passed through rather than derived.
TEST(MessageView, FromChatMessageCopiesFieldsAndEncodesThumbnail) {
  ScopedTimeZone tz("UTC");
  wire::ChatMessage c;
  c.id = "m1";
  c.group_id = "g1";
  c.sender_peer_id = {0x00, 0x24};
  c.sender_name = "Ana";
  c.timestamp = 9 * 3600 + 5 * 60;
  c.text = "t";
  c.reply_to_id = "r1";
  c.media_cid = "c1";
  c.media_type = "video/mp4";
  c.media_filename = "v.mp4";
  c.media_size = 7;
  c.media_width = 2;
  c.media_height = 3;
  c.thumb_cid = "t1";
  c.thumb_data = {'a', 'b', 'c'};
  c.hls_manifest = "#EXTM3U";
  c.hls_init_cid = "i1";
  c.hls_segment_cids = {"s1"};
  c.reshare_of_msg_id = "x1";
  EXPECT_EQ(to_json(MessageView::from_chat_message(c, "12D3KooWAbc")),
            R"({"id":"m1","group_id":"g1","sender_name":"Ana","sender_peer_id":"12D3KooWAbc",)"
            R"("text":"t","timestamp":32700,"time_str":"09:05","is_own":false,"media_cid":"c1",)"
            R"("media_type":"video/mp4","media_filename":"v.mp4","media_size":7,"media_width":2,)"
            R"("media_height":3,"media_available":false,"media_on_disk":false,)"
            R"("media_start_ready":false,"thumb_cid":"t1","thumb_data_b64":"YWJj",)"
            R"("hls_manifest":"#EXTM3U","hls_init_cid":"i1","hls_segment_cids":["s1"],)"
            R"("reply_to_id":"r1","reshare_of_msg_id":"x1"})");
  // No thumbnail bytes: the member is left out rather than written empty.
  c.thumb_data.clear();
  EXPECT_EQ(to_json(MessageView::from_chat_message(c, "p")).find("thumb_data_b64"), std::string::npos);
}

// An optional that holds a group must produce the same text as the group itself, with no wrapper
// around it; an empty one is null.
TEST(GroupListItem, GoldenAndLookupShapes) {
  GroupListItem g{"g1", "Fotos", "desc", 12, 3456, true, false};
  EXPECT_EQ(to_json(g),
            R"({"id":"g1","name":"Fotos","description":"desc","message_count":12,)"
            R"("total_size":3456,"is_current":true,"is_creator":false})");
  EXPECT_EQ(to_json(std::optional<GroupListItem>{}), "null");
  EXPECT_EQ(to_json(std::optional<GroupListItem>{g}), to_json(g));
  EXPECT_EQ(to_json(std::vector<GroupListItem>{}), "[]");
}

// Uses edge values on purpose in the number fields: a negative created_at and a member_count of
// 2^32 - 1, the largest its type holds.
GroupCard card() {
  return GroupCard{"g2", "Viajes", "", "Bea", -5, {"a", "b"}, 4294967295u, true};
}

// Has no braces, so that the same text serves for a plain card, a trending group with its extra
// member and a page's list.
constexpr const char* kCardMembers =
    R"("id":"g2","name":"Viajes","description":"","creator_name":"Bea","created_at":-5,)"
    R"("tags":["a","b"],"member_count":4294967295,"is_joined":true)";

TEST(GroupCard, GoldenWithAndWithoutTags) {
  EXPECT_EQ(to_json(card()), std::string("{") + kCardMembers + "}");
  GroupCard untagged = card();
  untagged.tags.clear();
  EXPECT_NE(to_json(untagged).find(R"("tags":[],)"), std::string::npos);
}

TEST(TrendingGroup, CardMembersThenZeroScore) {
  // Initializes the GroupCard base from card() and leaves activity_score at its default of 0.
  TrendingGroup t{card()};
  EXPECT_EQ(to_json(std::vector<TrendingGroup>{t}),
            std::string("[{") + kCardMembers + R"(,"activity_score":0}])");
}

TEST(DirectoryPage, HasMoreFromOffsetAndSize) {
  struct Case {
    std::size_t groups;
    std::uint64_t total;
    std::uint64_t offset;
    bool has_more;
  };
  // There is more only while offset + groups is below total: 0 + 2 < 5 is true and 3 + 2 < 5 is
  // false. An offset past the end, 10 of 5, gives an empty page with nothing more.
  const Case cases[] = {
      {0, 0, 0, false},
      {2, 5, 0, true},
      {2, 5, 3, false},  // 3 + 2 == 5
      {1, 5, 3, true},
      {0, 5, 10, false},
      // An offset at the top of the range must not wrap round to "more".
      {2, 10, std::numeric_limits<std::uint64_t>::max() - 1, false},
  };
  for (const auto& c : cases) {
    const auto page = DirectoryPage::make(std::vector<GroupCard>(c.groups, card()), c.total, c.offset);
    EXPECT_EQ(page.has_more, c.has_more) << c.groups << " " << c.total << " " << c.offset;
    EXPECT_EQ(page.nerve_page_size, c.groups);
  }
  EXPECT_EQ(to_json(DirectoryPage::make({card()}, 7, 0)),
            std::string(R"({"groups":[{)") + kCardMembers +
                R"(}],"total":7,"has_more":true,"nerve_page_size":1})");
  EXPECT_EQ(to_json(DirectoryPage::make({}, 0, 0)),
            R"({"groups":[],"total":0,"has_more":false,"nerve_page_size":0})");
}

// target is not assigned, so the 3 in the expected text comes from kTargetReplicas; changing that
// constant changes this output.
TEST(GroupReplication, Golden) {
  GroupReplication r;
  r.group_id = "g3";
  r.group_name = "N";
  r.description = "d";
  r.message_count = 10;
  r.replication = 2;
  r.syncing = true;
  r.nerves_with_group = {"p1", "p2"};
  r.has_nerves = true;
  r.total_known_nerves = 4;
  r.queryable_nerves = 3;
  EXPECT_EQ(to_json(r),
            R"({"group_id":"g3","group_name":"N","description":"d","message_count":10,)"
            R"("replication":2,"target":3,"syncing":true,"nerves_with_group":["p1","p2"],)"
            R"("has_nerves":true,"total_known_nerves":4,"queryable_nerves":3})");
}

// The page tells these events from a message by JSON type, so each must be a quoted string and not
// an object.
TEST(NewMessageEvent, BulkFormsAreBareStrings) {
  EXPECT_EQ(to_json(kNewMessageP2pSync), R"("p2p-sync")");
  EXPECT_EQ(to_json(kNewMessageSync), R"("sync")");
  EXPECT_EQ(to_json(kNewMessageNostrNerveSync), R"("nostr-nerve-sync")");
}

}  // namespace
}  // namespace quorbelle::ui
