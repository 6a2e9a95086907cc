#pragma once
// The messages table, the per-group figures its writes keep current, and the
// nerve outbox of sent messages. One row per (group_id, id).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/store/database.h"
#include "core/wire/chat_message.h"

namespace quorbelle::store {

// A group that holds some media, with the name to show for it.
struct GroupWithMedia {
  std::string group_id;
  std::string display_name;  // directory name, else joined-group name, else the id

  bool operator==(const GroupWithMedia&) const = default;
};

// The media columns of one message, for walks over a group's media that must
// not hold every message (and its inline preview) at once.
struct GroupMediaRow {
  std::string id;
  std::int64_t timestamp = 0;
  std::string media_cid;
  std::string media_filename;
  std::string media_type;
  std::uint64_t media_size = 0;
  Bytes thumb_data;

  bool operator==(const GroupMediaRow&) const = default;
};

// Where a walk through a group's media stands: the last message it took.
struct MediaPageCursor {
  std::int64_t timestamp = 0;
  std::string id;
};

// A queued envelope of a sent message that no nerve has acknowledged yet.
struct OutboxEntry {
  std::string msg_id;
  std::string group_id;
  Bytes envelope;  // the encoded GossipEnvelope exactly as published
  std::int64_t attempts = 0;
  std::int64_t created_at = 0;  // filled by nerve_outbox_page only

  bool operator==(const OutboxEntry&) const = default;
};

// Where a walk through the outbox stands: the last row it took.
struct OutboxCursor {
  std::int64_t created_at = 0;
  std::string msg_id;
};

// What became of one message received from a peer.
enum class Received {
  kStored,       // stored now
  kKnown,        // already stored as sent by the same sender
  kOtherSender,  // its id is stored under another sender: refused
  kNotJoined,    // its group is not held here: not stored
  kRepeated,     // a page's second copy of an id: left to its first copy
  kFailed,       // its write failed; the others of its page still land
  kDeleted,      // its sender deleted it: never stored again
  kReplaced,     // it took the place of a row that only a page vouched for
};

class Messages {
 public:
  explicit Messages(Database& db) : db_(db) {}

  // Stores the message and counts it into its group's figures, both or neither.
  // A message id is public, so a stored message keeps its content against later
  // copies from anyone: a copy only fills the fields the stored one left empty
  // (a history-sync copy travels without the thumbnail that a live copy brings).
  Status insert_message(const wire::ChatMessage& message);
  // The same for each message, all in one transaction: all land or none.
  Status insert_messages(std::span<const wire::ChatMessage> messages);
  // A message from its verified publisher, stored in one transaction with the
  // checks that guard it: its group must be held here (a row in groups), a
  // message its sender deleted stays deleted (kDeleted), and an id stored under
  // another sender is refused. A row that only a history page vouched for
  // (hearsay) gives way (kReplaced) to its sender's own copy, and to another
  // publisher's while both are dated within minutes of `now` (the message on its
  // way, the page having named its id first) and no second source agreed with
  // the page. A copy from the same sender fills what the stored one left empty
  // and reads kStored, as insert_message does.
  Result<Received> store_received(const wire::ChatMessage& message, std::int64_t now);
  // A history page of `group_id` from `source` (the answering peer's id in byte
  // form, or another name of where the rows came from), one outcome per message
  // in order, all in one transaction. Nothing is stored for a group not held
  // here (all kNotJoined) nor for a message its sender deleted (kDeleted). A row
  // whose sender is `source` is that peer's own word and stands like its gossip
  // copy; a row about anyone else is hearsay, stored as such with the source's
  // word, and gives way to the sender's own copy. Of a stored id: a vouched row
  // stays (kKnown, or kOtherSender under another sender); a hearsay row gives way
  // to the sender's own page (kReplaced) or to a copy more sources agree on than
  // on it, and otherwise stays. A repeated id counts once; a message of another
  // group is kNotJoined. Should the transaction fail, the messages go one by
  // one, so that a message whose write fails costs only itself.
  Result<std::vector<Received>> store_history_page(std::string_view group_id, std::span<const wire::ChatMessage> page,
                                                   ByteView source);
  // Replaces the HLS package of a stored message: the way the sender's own node
  // adds the package of a video it posted (a copy from the network never can).
  // False when no such message is stored.
  Result<bool> set_message_hls(std::string_view group_id, std::string_view message_id, std::string_view manifest,
                               std::string_view init_cid, std::span<const std::string> segment_cids);
  // Deletes the row and lowers the figures, in one transaction.
  Status delete_message(std::string_view group_id, std::string_view message_id);

  // Pages come back oldest first; a negative limit means no limit.
  Result<std::vector<wire::ChatMessage>> list_recent_messages(std::string_view group_id, std::int64_t limit);
  // Messages strictly before the cursor (timestamp, then id in byte order).
  Result<std::vector<wire::ChatMessage>> list_messages_before(std::string_view group_id, std::int64_t before_ts,
                                                              std::string_view before_id, std::int64_t limit);
  // Messages with a timestamp strictly greater than after_ts, oldest first.
  Result<std::vector<wire::ChatMessage>> list_messages_after(std::string_view group_id, std::int64_t after_ts,
                                                             std::int64_t limit);
  // Messages strictly after the key (timestamp, then id in byte order), oldest first.
  Result<std::vector<wire::ChatMessage>> list_messages_after_key(std::string_view group_id, std::int64_t after_ts,
                                                                 std::string_view after_id, std::int64_t limit);
  Result<std::vector<wire::ChatMessage>> list_group_media_messages(std::string_view group_id);
  // Up to `limit` of the group's messages that carry media, newest first
  // (timestamp, then id, both descending), strictly after the cursor. A column
  // that cannot be read as its type reads empty.
  Result<std::vector<GroupMediaRow>> list_group_media_page(std::string_view group_id,
                                                           const std::optional<MediaPageCursor>& after,
                                                           std::int64_t limit);
  Result<std::optional<wire::ChatMessage>> get_message_by_media(std::string_view media_cid);
  Result<std::optional<std::string>> first_message_with_media(std::string_view group_id, std::string_view media_cid);
  // Fails with kNotFound ("Query returned no rows") when no group has the id.
  Result<std::string> get_message_text(std::string_view message_id);
  Result<std::optional<Bytes>> get_message_sender(std::string_view group_id, std::string_view message_id);
  // The senders of those of the ids that are stored in the group, in one read.
  Result<std::unordered_map<std::string, Bytes>> get_message_senders(std::string_view group_id,
                                                                     std::span<const std::string> message_ids);
  Result<std::optional<wire::ChatMessage>> get_message(std::string_view group_id, std::string_view message_id);
  Result<std::optional<std::string>> latest_sender_name(ByteView sender_peer_id);
  Result<std::int64_t> count_group_messages(std::string_view group_id);
  std::int64_t count_messages();                                     // 0 on any failure
  std::int64_t latest_message_timestamp(std::string_view group_id);  // 0 on any failure
  // The newest timestamp of the group not later than `until`: one message dated far
  // ahead by an outside source cannot move a catch-up's starting point past now.
  // With `not_from`, that sender's own messages are passed over: what this node
  // sent while a peer was away says nothing of what that peer sent meanwhile.
  std::int64_t latest_message_timestamp_until(std::string_view group_id, std::int64_t until,
                                              ByteView not_from = {});  // 0 on any failure
  // Which of `ids` the group already holds, in one read.
  Result<std::vector<std::string>> stored_message_ids(std::string_view group_id, std::span<const std::string> ids);
  Result<std::vector<GroupWithMedia>> list_groups_with_media(std::string_view media_cid);

  // ---- Nerve outbox ----
  // Keeps an entry already queued under msg_id unchanged.
  Status nerve_outbox_enqueue(std::string_view msg_id, std::string_view group_id, ByteView envelope);
  // Oldest first; a negative limit means no limit; one bad row fails the call.
  Result<std::vector<OutboxEntry>> nerve_outbox_pending(std::int64_t limit);
  // Up to `limit` rows in (created_at, msg_id) order that come after `after`,
  // continued from the oldest row when the end is reached (no row twice), so that
  // a walk page by page reaches every row however many old rows stay queued.
  Result<std::vector<OutboxEntry>> nerve_outbox_page(const std::optional<OutboxCursor>& after, std::int64_t limit);
  Status nerve_outbox_mark_attempt(std::string_view msg_id);
  Status nerve_outbox_remove(std::string_view msg_id);

 private:
  Database& db_;
};

}  // namespace quorbelle::store
