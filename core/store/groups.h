#pragma once
// The joined groups, the directory of known groups, each group's message
// figures and whether its full history has been received.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/store/database.h"
#include "core/wire/group.h"

namespace quorbelle::store {

// Media sizes are claims of the sender. The figures count each message's size
// up to kMaxCountedMediaSize and hold a group's total at most kMaxGroupTotalSize,
// so the running sums stay integers whatever a peer claims.
inline constexpr std::uint64_t kMaxCountedMediaSize = std::uint64_t{1} << 44;  // 16 TiB
inline constexpr std::uint64_t kMaxGroupTotalSize = std::uint64_t{1} << 62;

// A group's message count and media total, kept by the message writes.
struct GroupStats {
  std::uint64_t message_count = 0;
  std::uint64_t total_size = 0;

  bool operator==(const GroupStats&) const = default;
};

// Whoever may delete a group is decided by its creator, and its name and
// description are the creator's to choose; yet any peer can publish a record of
// any group. A creator the group's id proves (wire::creator_is_proven) replaces
// one that was only claimed, and the proven record is then taken whole; what an
// id proves (name, creator, creation time) never changes after. Otherwise a
// later record replaces an entry only when it comes from the entry's creator
// (its publisher is the stored creator, or, while none is known, the creator the
// record names). Anyone else's record only fills what the entry lacks (a stub or
// empty name, empty texts, tags and topics, an unknown creation time); it never
// sets a creator, nor the member count the page shows as the group's (any peer
// could claim millions for any group).
wire::Group merge_directory_entry(const wire::Group& stored, const wire::Group& incoming, ByteView publisher);

class Groups {
 public:
  explicit Groups(Database& db) : db_(db) {}

  // Upsert. Who may delete a group is decided by its creator, so a stored
  // creator is never replaced here, nor the name shown for it once there is one.
  Status save_group(const wire::Group& group);
  // Sets a joined group's creator, creator name, name and creation time from a
  // record whose id proves them; any other record is refused (kInvalidArgument).
  // The one way a stored creator changes: a proof outranks a first sighting.
  Status prove_group_creator(const wire::Group& record);
  Result<std::vector<wire::Group>> list_groups();
  Result<std::optional<wire::Group>> get_group(std::string_view group_id);
  Result<std::optional<Bytes>> get_group_creator(std::string_view group_id);
  Status delete_group_row(std::string_view group_id);

  // The group's first record is stored as it is, but for a creator that neither
  // its id proves nor its publisher is; a later one is merged into the stored
  // entry by merge_directory_entry, except that a stub-named record
  // ("grupo_"/"group_", under 20 bytes) changes nothing. `publisher` is the peer
  // that published the record itself (gossip's verified source), empty when
  // nobody vouches for it (a directory answer, which speaks of others' groups, a
  // DHT record, a nerve's list, the node's own copy).
  Status save_directory_entry(const wire::Group& group, ByteView publisher = {});
  // A batch of records from one source, each saved as save_directory_entry
  // would, in one write. `admit_new` is asked for each record whose id the
  // directory does not hold yet; a refused one is skipped. What was saved (every
  // record taken, stub names included) and the ids added.
  struct SavedEntries {
    std::size_t saved = 0;
    std::vector<std::string> added;
  };
  Result<SavedEntries> save_directory_entries(std::span<const wire::Group> groups, ByteView publisher,
                                              const std::function<bool()>& admit_new);
  Result<std::vector<wire::Group>> list_directory();
  Result<std::optional<wire::Group>> get_directory_entry(std::string_view group_id);
  Result<std::int64_t> count_directory();

  // Everything the store holds for the group except outbox, media index and
  // shared files, in one transaction.
  Status delete_group_data(std::string_view group_id);
  // Copies real names over stub names between groups and directory; rows changed.
  Result<std::int64_t> repair_placeholder_group_names();

  // (0, 0) for a group without figures; negative stored values read as 0.
  Result<GroupStats> get_group_stats(std::string_view group_id);
  // Recounts the figures from the messages in one transaction; returns the rows written.
  Result<std::int64_t> rebuild_group_stats();
  Result<bool> needs_full_history_sync(std::string_view group_id);
  Status mark_full_history_synced(std::string_view group_id);

 private:
  Database& db_;
};

}  // namespace quorbelle::store
