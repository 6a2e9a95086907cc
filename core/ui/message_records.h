#pragma once
// Records of messages and groups as the page receives them. Each record is written
// as one compact JSON object with its members in declaration order (to_json.h);
// the producers (commands, the event handler) fill every member themselves.
//
// The event "new-message" carries either one MessageView or one of the bare strings
// below, after a batch of messages was stored; the page tells them apart by type.
// `lookup_group` answers to_json(std::optional<GroupListItem>), null when not found.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui/json_writer.h"
#include "core/wire/chat_message.h"

namespace quorbelle::ui {

inline constexpr std::string_view kNewMessageP2pSync = "p2p-sync";
inline constexpr std::string_view kNewMessageSync = "sync";
inline constexpr std::string_view kNewMessageNostrNerveSync = "nostr-nerve-sync";

// One message as the chat view shows it. The six members marked "omitted when
// empty" are left out, key included, when they hold empty text or an empty list.
struct MessageView {
  std::string id;
  std::string group_id;
  std::string sender_name;
  std::string sender_peer_id;  // base58 text
  std::string text;
  std::int64_t timestamp = 0;  // Unix seconds
  std::string time_str;        // "%H:%M" in local time, empty when not convertible
  bool is_own = false;
  std::string media_cid;
  std::string media_type;
  std::string media_filename;
  std::uint64_t media_size = 0;
  std::uint32_t media_width = 0;
  std::uint32_t media_height = 0;
  bool media_available = false;
  bool media_on_disk = false;
  bool media_start_ready = false;
  std::string thumb_cid;
  std::string thumb_data_b64;                 // omitted when empty
  std::string hls_manifest;                   // omitted when empty
  std::string hls_init_cid;                   // omitted when empty
  std::vector<std::string> hls_segment_cids;  // omitted when empty
  std::string reply_to_id;                    // omitted when empty
  std::string reshare_of_msg_id;              // omitted when empty

  // The message's own fields, its thumbnail bytes in Base64 and its local time;
  // `sender_peer_id` is the text form of message.sender_peer_id. is_own and the
  // three media flags stay false: only the producer knows them.
  static MessageView from_chat_message(const wire::ChatMessage& message,
                                       std::string sender_peer_id);

  void serialize(JsonWriter& w) const;
};

// `seconds` as hours and minutes in the local time zone ("09:05"), the form of
// MessageView::time_str; empty when the time cannot be converted.
std::string local_time_hhmm(std::int64_t seconds);

// One joined group.
struct GroupListItem {
  std::string id;
  std::string name;
  std::string description;
  std::uint64_t message_count = 0;
  std::uint64_t total_size = 0;  // bytes of the stored messages' media
  bool is_current = false;
  bool is_creator = false;

  void serialize(JsonWriter& w) const;
};

// One group of the directory, joined or not.
struct GroupCard {
  std::string id;
  std::string name;
  std::string description;
  std::string creator_name;
  std::int64_t created_at = 0;
  std::vector<std::string> tags;
  std::uint32_t member_count = 0;
  bool is_joined = false;

  void serialize(JsonWriter& w) const;

 protected:
  void serialize_members(JsonWriter& w) const;
};

// A GroupCard followed by its activity score, which no producer computes yet: the
// trending list is ordered by member_count and the score stays 0.
struct TrendingGroup : GroupCard {
  std::uint64_t activity_score = 0;

  void serialize(JsonWriter& w) const;
};

// One page of a remote directory search.
struct DirectoryPage {
  std::vector<GroupCard> groups;
  std::uint64_t total = 0;  // matches over all pages
  bool has_more = false;
  std::uint64_t nerve_page_size = 0;  // groups.size()

  // Fills has_more and nerve_page_size from the page's offset. An offset near the
  // top of the 64-bit range saturates instead of wrapping round to "more".
  static DirectoryPage make(std::vector<GroupCard> groups, std::uint64_t total,
                            std::uint64_t offset);

  void serialize(JsonWriter& w) const;
};

// How well the nerves hold one group.
struct GroupReplication {
  static constexpr std::uint64_t kTargetReplicas = 3;

  std::string group_id;
  std::string group_name;
  std::string description;
  std::uint64_t message_count = 0;
  std::uint64_t replication = 0;
  std::uint64_t target = kTargetReplicas;
  bool syncing = false;
  std::vector<std::string> nerves_with_group;
  bool has_nerves = false;
  std::uint64_t total_known_nerves = 0;
  std::uint64_t queryable_nerves = 0;

  void serialize(JsonWriter& w) const;
};

}  // namespace quorbelle::ui
