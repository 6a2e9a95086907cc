/*
 * Turns stored chat messages into the records the page shows and writes message, group and
 * directory records as JSON. MessageView::from_chat_message() copies the wire fields, then adds
 * the local time and the Base64 thumbnail; the producer sets the ownership and availability flags
 * before serialize() runs. The serializers emit keys in call order, and only MessageView leaves
 * out empty members. DirectoryPage::make() works out the paging fields, so serialize() just writes
 * them.
 */
#include "core/ui/message_records.h"

#include <ctime>
#include <limits>
#include <utility>

#include "core/base/encoding.h"
#include "core/ui/to_json.h"

namespace quorbelle::ui {

// The sender's id comes from the parameter; message.sender_peer_id itself is not read, so the
// caller must pass the text that belongs to this message.
MessageView MessageView::from_chat_message(const wire::ChatMessage& message,
                                           std::string sender_peer_id) {
  MessageView v;
  v.id = message.id;
  v.group_id = message.group_id;
  v.sender_name = message.sender_name;
  v.sender_peer_id = std::move(sender_peer_id);
  v.text = message.text;
  v.timestamp = message.timestamp;
  v.time_str = local_time_hhmm(message.timestamp);
  v.media_cid = message.media_cid;
  v.media_type = message.media_type;
  v.media_filename = message.media_filename;
  v.media_size = message.media_size;
  v.media_width = message.media_width;
  v.media_height = message.media_height;
  v.thumb_cid = message.thumb_cid;
  // Without thumbnail bytes this is empty text, which makes serialize() drop the key.
  v.thumb_data_b64 = base64_encode(message.thumb_data);
  v.hls_manifest = message.hls_manifest;
  v.hls_init_cid = message.hls_init_cid;
  v.hls_segment_cids = message.hls_segment_cids;
  v.reply_to_id = message.reply_to_id;
  v.reshare_of_msg_id = message.reshare_of_msg_id;
  return v;
}

void MessageView::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "id", id);
  write_member(w, "group_id", group_id);
  write_member(w, "sender_name", sender_name);
  write_member(w, "sender_peer_id", sender_peer_id);
  write_member(w, "text", text);
  write_member(w, "timestamp", timestamp);
  write_member(w, "time_str", time_str);
  write_member(w, "is_own", is_own);
  write_member(w, "media_cid", media_cid);
  write_member(w, "media_type", media_type);
  write_member(w, "media_filename", media_filename);
  write_member(w, "media_size", media_size);
  write_member(w, "media_width", media_width);
  write_member(w, "media_height", media_height);
  write_member(w, "media_available", media_available);
  write_member(w, "media_on_disk", media_on_disk);
  write_member(w, "media_start_ready", media_start_ready);
  write_member(w, "thumb_cid", thumb_cid);
  // From here on an empty value means no key at all, so a reader must treat a missing key as
  // empty. For the segment list only the number of entries counts: a list holding one empty string
  // is still written.
  if (!thumb_data_b64.empty()) write_member(w, "thumb_data_b64", thumb_data_b64);
  if (!hls_manifest.empty()) write_member(w, "hls_manifest", hls_manifest);
  if (!hls_init_cid.empty()) write_member(w, "hls_init_cid", hls_init_cid);
  if (!hls_segment_cids.empty()) write_member(w, "hls_segment_cids", hls_segment_cids);
  if (!reply_to_id.empty()) write_member(w, "reply_to_id", reply_to_id);
  if (!reshare_of_msg_id.empty()) write_member(w, "reshare_of_msg_id", reshare_of_msg_id);
  w.end_object();
}

std::string local_time_hhmm(std::int64_t seconds) {
  // Where time_t is narrower than 64 bits, the cast below could change the value and yield a
  // plausible but wrong time, so values outside its range return empty text. With a 64-bit time_t
  // the block is discarded at compile time.
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    if (seconds < std::numeric_limits<std::time_t>::min() ||
        seconds > std::numeric_limits<std::time_t>::max()) {
      return {};
    }
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // localtime_r() fails when the year does not fit the int in std::tm, as for the largest 64-bit
  // second count. It fills a local struct, so no static buffer is shared between threads.
  if (localtime_r(&t, &parts) == nullptr) return {};
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof(buf), "%H:%M", &parts);
  return std::string(buf, n);
}

void GroupListItem::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "id", id);
  write_member(w, "name", name);
  write_member(w, "description", description);
  write_member(w, "message_count", message_count);
  write_member(w, "total_size", total_size);
  write_member(w, "is_current", is_current);
  write_member(w, "is_creator", is_creator);
  w.end_object();
}

// Writes the members without the enclosing braces, so that TrendingGroup can append its score
// inside the same object.
void GroupCard::serialize_members(JsonWriter& w) const {
  write_member(w, "id", id);
  write_member(w, "name", name);
  write_member(w, "description", description);
  write_member(w, "creator_name", creator_name);
  write_member(w, "created_at", created_at);
  write_member(w, "tags", tags);
  write_member(w, "member_count", member_count);
  write_member(w, "is_joined", is_joined);
}

void GroupCard::serialize(JsonWriter& w) const {
  w.begin_object();
  serialize_members(w);
  w.end_object();
}

// This hides GroupCard::serialize() and does not override it, as neither is virtual. Writing a
// TrendingGroup through a GroupCard reference would leave out activity_score.
void TrendingGroup::serialize(JsonWriter& w) const {
  w.begin_object();
  serialize_members(w);
  write_member(w, "activity_score", activity_score);
  w.end_object();
}

DirectoryPage DirectoryPage::make(std::vector<GroupCard> groups, std::uint64_t total,
                                  std::uint64_t offset) {
  DirectoryPage page;
  // The size must be taken before groups is moved from further down.
  page.nerve_page_size = groups.size();
  // The test subtracts instead of adding, so it cannot overflow itself. With offset 2^64 - 2 and
  // two groups the plain sum would wrap to 0, and 0 < total would claim more pages; the saturated
  // end is 2^64 - 1 instead.
  const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - page.nerve_page_size
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + page.nerve_page_size;
  // Strictly less: offset 3 with 2 groups ends at 5, so a total of 5 leaves nothing more, while
  // offset 3 with 1 group ends at 4 and does.
  page.has_more = end < total;
  page.total = total;
  page.groups = std::move(groups);
  return page;
}

void DirectoryPage::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "groups", groups);
  write_member(w, "total", total);
  write_member(w, "has_more", has_more);
  write_member(w, "nerve_page_size", nerve_page_size);
  w.end_object();
}

void GroupReplication::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "group_id", group_id);
  write_member(w, "group_name", group_name);
  write_member(w, "description", description);
  write_member(w, "message_count", message_count);
  write_member(w, "replication", replication);
  write_member(w, "target", target);
  write_member(w, "syncing", syncing);
  write_member(w, "nerves_with_group", nerves_with_group);
  write_member(w, "has_nerves", has_nerves);
  write_member(w, "total_known_nerves", total_known_nerves);
  write_member(w, "queryable_nerves", queryable_nerves);
  w.end_object();
}

}  // namespace quorbelle::ui
