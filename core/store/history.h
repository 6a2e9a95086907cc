#pragma once
// What a group's replicated history needs besides its messages: the deletions
// made by the messages' senders, which no history source may undo, and where
// each group's catch-up stands (the start of a gap in its history, persisted so
// that a restart keeps it, and the last time the group was known whole).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/store/database.h"

namespace quorbelle::store {

// Whose deletion a record is, and, for this node's own, whether it went out.
enum class DeletionOwner : std::int64_t {
  kPeer = 0,        // a member's verified deletion, received
  kOwnPending = 1,  // this node's own, not yet published to any member
  kOwnSent = 2,     // this node's own, published
};

struct DeletionRecord {
  std::string group_id;
  std::string message_id;
  Bytes sender;                 // the message's sender, who deleted it
  std::int64_t deleted_at = 0;  // when this node recorded it
  DeletionOwner owner = DeletionOwner::kPeer;
  std::int64_t sent_at = 0;  // own deletions: when last published
  std::string media_cid;     // the deleted message's media, for the signal

  bool operator==(const DeletionRecord&) const = default;
};

// Where a group's catch-up stands.
struct GapState {
  std::string group_id;
  // The time after which the group's history may lack messages (the after_ts of
  // the request that fills it); none while the group is whole.
  std::optional<std::int64_t> gap_from;
  // When the group was last known whole; 0 when never.
  std::int64_t whole_until = 0;

  bool operator==(const GapState&) const = default;
};

// Creates the tables of this area (a step of the schema's upgrade).
Status create_history_tables(Connection& conn);

// Inside a caller's transaction: whether a deletion stands against a message of
// this id by `sender` (every record of a message that was held here stands
// against any copy of its id; one recorded before the message came, only
// against the deleter's own).
Result<bool> deletion_stands(Connection& conn, std::string_view group_id, std::string_view message_id,
                             ByteView sender);

class History {
 public:
  // How many deletions of messages this node never held are kept per group and
  // deleter: a signer cannot fill the table with deletions of ids it made up.
  static constexpr std::int64_t kUnheldPerSender = 500;
  // Own deletions are sent again to members coming back for this long.
  static constexpr std::int64_t kResendForSeconds = 30 * 24 * 3600;

  explicit History(Database& db) : db_(db) {}

  // Records the deletion of `message_id` by `sender` and removes the message (and
  // lowers its group's figures), in one transaction. A stored message of another
  // sender is neither removed nor recorded (false). True when recorded. A
  // deletion of a message not held here is recorded within kUnheldPerSender.
  Result<bool> record_deletion(std::string_view group_id, std::string_view message_id, ByteView sender,
                               DeletionOwner owner, std::int64_t now, std::string_view media_cid = {});
  Result<std::optional<DeletionRecord>> get_deletion(std::string_view group_id, std::string_view message_id);
  // This node's own deletions of the group to publish: every pending one, and
  // those sent within kResendForSeconds of `now`, oldest first, at most `limit`.
  Result<std::vector<DeletionRecord>> own_deletions(std::string_view group_id, std::int64_t now,
                                                    std::int64_t limit);
  // The groups holding own deletions not yet sent.
  Result<std::vector<std::string>> groups_with_pending_deletions();
  Status mark_deletion_sent(std::string_view group_id, std::string_view message_id, std::int64_t now);

  // ---- catch-up state
  Result<std::optional<GapState>> gap(std::string_view group_id);
  Result<std::vector<GapState>> list_gaps();
  // A gap opens at `from`; an open one that starts earlier stays as it is.
  Status open_gap(std::string_view group_id, std::int64_t from);
  // The gap was filled up to `to`: it now starts there (never earlier than it did).
  Status advance_gap(std::string_view group_id, std::int64_t to);
  // The gap was filled from `filled_from` on: it closes, unless it opened
  // earlier meanwhile, and the group was whole at `whole_until`.
  Status close_gap(std::string_view group_id, std::int64_t filled_from, std::int64_t whole_until);
  // The groups without a gap were whole at `now`.
  Status mark_whole(const std::vector<std::string>& group_ids, std::int64_t now);
  Status forget_gap(std::string_view group_id);

 private:
  Database& db_;
};

}  // namespace quorbelle::store
