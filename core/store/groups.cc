// Joined groups, the directory of known groups, group figures and sync state.
#include "core/store/groups.h"

#include <algorithm>
#include <string>

#include "core/store/rows.h"

namespace quorbelle::store {
namespace {

using wire::Group;

// Who may delete a joined group is decided by its stored creator, so a record
// from the network may fill an unknown (empty) creator but never replace a known
// one, nor the name shown for that creator once there is one. Every other column
// is replaced as a whole-row replace would.
constexpr std::string_view kUpsertGroupConflict =
    " ON CONFLICT(id) DO UPDATE SET "
    "name = excluded.name, "
    "description = excluded.description, "
    "avatar_cid = excluded.avatar_cid, "
    "creator_peer_id = CASE WHEN length(groups.creator_peer_id) > 0 THEN groups.creator_peer_id "
    "ELSE excluded.creator_peer_id END, "
    "created_at = excluded.created_at, "
    "topic_ids = excluded.topic_ids, "
    "tags = excluded.tags, "
    "member_count = excluded.member_count, "
    "creator_name = CASE WHEN length(groups.creator_peer_id) > 0 AND length(groups.creator_name) > 0 "
    "THEN groups.creator_name ELSE excluded.creator_name END";

// The column list opens the statement, so the tables passed in must share the columns
// group_from_row reads. The table name and tail are spliced in as text: pass literals, start the
// tail with a space, and leave values to bound parameters such as ?1.
std::string group_query(std::string_view table, std::string_view tail = {}) {
  std::string sql(kGroupColumns);
  sql += " FROM ";
  sql += table;
  sql += tail;
  return sql;
}

// Signed, because SQLite binds 64-bit integers as signed; 2^62 fits.
constexpr auto kMaxTotal = static_cast<std::int64_t>(kMaxGroupTotalSize);

// The sizes are compared first because std::equal walks b for the length of a. Two empty views are
// equal, so a caller for whom empty means unknown must rule that out itself.
bool same_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The first record of a group names its creator only when its id proves it, or
// when the creator published it itself; anyone else's word is hearsay.
Group first_directory_record(const Group& incoming, ByteView publisher) {
  Group first = incoming;
  const bool self_published =
      !incoming.creator_peer_id.empty() && same_bytes(incoming.creator_peer_id, publisher);
  // Only the creator id is dropped. The record is still stored, and its creator_name stays as the
  // publisher wrote it.
  if (!wire::creator_is_proven(incoming) && !self_published) first.creator_peer_id.clear();
  return first;
}

}  // namespace

// Works in three steps: a new proof wins outright, then the publisher decides whether the stored
// or the incoming record is the base, then proven fields are put back. Both records must be of the
// same group; save_entry ensures this by looking the stored one up by the incoming id.
Group merge_directory_entry(const Group& stored, const Group& incoming, ByteView publisher) {
  const bool stored_proven = wire::creator_is_proven(stored);
  const bool incoming_proven = wire::creator_is_proven(incoming);
  // A proven creator replaces one that was only claimed: what the claimant
  // wrote goes with its claim, and the proven record is taken whole.
  if (incoming_proven && !stored_proven) return incoming;
  const bool known_creator = !stored.creator_peer_id.empty();
  // With a known creator only the publisher counts, not whom the record names. With none known,
  // the record must name its own publisher. An empty publisher matches in neither case, since both
  // compare it with a non-empty creator.
  const bool from_creator = known_creator ? same_bytes(stored.creator_peer_id, publisher)
                                          : !incoming.creator_peer_id.empty() &&
                                                same_bytes(incoming.creator_peer_id, publisher);
  Group merged = stored;
  if (from_creator) {
    merged = incoming;
    // The whole-record copy above also brought the incoming creator, so a known one is put back:
    // if Ana publishes a record of her group that names Mallory, its name and description are
    // taken and the creator stays Ana.
    merged.creator_peer_id = known_creator ? stored.creator_peer_id : incoming.creator_peer_id;
  } else {
    // A stub name counts as missing here, so "grupo_b" gives way to "Pesca", but "Pesca" does not
    // give way to a later "Robado".
    if ((merged.name.empty() || wire::is_placeholder_name(merged.name)) && !incoming.name.empty()) merged.name = incoming.name;
    if (merged.description.empty()) merged.description = incoming.description;
    if (merged.avatar_cid.empty()) merged.avatar_cid = incoming.avatar_cid;
    if (merged.creator_name.empty()) merged.creator_name = incoming.creator_name;
    if (merged.created_at == 0) merged.created_at = incoming.created_at;
    if (merged.topic_ids.empty()) merged.topic_ids = incoming.topic_ids;
    if (merged.tags.empty()) merged.tags = incoming.tags;
  }
  // What the id proves stays as it is proven.
  if (stored_proven) {
    // Needed after either branch: it reverts a rename by the creator and also a fill, should the
    // proven name look like a stub or the proven time be 0. With "Cocina" and 1700000000 proven,
    // the creator's record saying "Otra cosa", 1600000000 and "nueva" changes only the
    // description. The creator needs no restoring, as both branches kept it.
    merged.name = stored.name;
    merged.created_at = stored.created_at;
  }
  return merged;
}

// Unlike a directory entry, a group's first record is stored with the creator it names, proven or
// not; the conflict clause protects that creator from then on.
Status Groups::save_group(const Group& group) {
  std::string sql = "INSERT INTO groups";
  sql += kGroupInsertColumns;
  sql += kUpsertGroupConflict;
  return db_.write([&](Connection& conn) { return write_group_row(conn, sql, group); });
}

Result<std::vector<Group>> Groups::list_groups() {
  return db_.read([&](Connection& conn) { return query_list(conn, group_query("groups"), group_from_row); });
}

Result<std::optional<Group>> Groups::get_group(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    return query_optional(conn, group_query("groups", " WHERE id = ?1"), group_from_row, group_id);
  });
}

// No row gives nullopt, while a joined group whose creator is unknown gives empty bytes, so a
// caller deciding on the creator must tell the two apart.
Result<std::optional<Bytes>> Groups::get_group_creator(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    return query_optional<Bytes>(conn, "SELECT creator_peer_id FROM groups WHERE id = ?1", group_id);
  });
}

// Removes only the joined row; messages, figures and the directory entry stay. delete_group_data
// is the one that clears those.
Status Groups::delete_group_row(std::string_view group_id) {
  return db_.write([&](Connection& conn) { return run(conn, "DELETE FROM groups WHERE id = ?1", group_id); });
}

namespace {

// One record into the directory, inside the caller's write; kAlreadyExists when
// it is new and `admit_new` refuses it.
Status save_entry(Connection& conn, const Group& group, ByteView publisher, const std::function<bool()>& admit_new,
                  bool& added) {
  std::string insert = "INSERT OR IGNORE INTO directory";
  insert += kGroupInsertColumns;
  std::string replace = "INSERT OR REPLACE INTO directory";
  replace += kGroupInsertColumns;
  // Set before the first early return, so a failed read leaves it false. It turns true before the
  // insert runs, so it means something only when the returned status is a success.
  added = false;
  auto stored = query_optional(conn, group_query("directory", " WHERE id = ?1"), group_from_row, group.id);
  if (!stored) return stored.error();
  if (!*stored) {
    // An empty function admits everything. It is asked only once the id is known to be absent, so
    // known groups are updated whatever it would answer.
    if (admit_new && !admit_new()) return Error(ErrorCode::kAlreadyExists, "not admitted");
    added = true;
    return write_group_row(conn, insert, first_directory_record(group, publisher));
  }
  // Comes after the new-id branch, so a stub can still open an entry but not touch an existing
  // one. It returns success, and the batch counts the record as saved.
  if (wire::is_placeholder_name(group.name)) return {};
  return write_group_row(conn, replace, merge_directory_entry(**stored, group, publisher));
}

}  // namespace

Status Groups::save_directory_entry(const Group& group, ByteView publisher) {
  // One write: the entry read is the one replaced.
  return db_.write([&](Connection& conn) -> Status {
    bool added = false;
    return save_entry(conn, group, publisher, {}, added);
  });
}

// The records share one connection and are handled in order, so an id that appears twice is
// admitted and listed in added once; its second record is merged into the first.
Result<Groups::SavedEntries> Groups::save_directory_entries(std::span<const Group> groups, ByteView publisher,
                                                            const std::function<bool()>& admit_new) {
  return db_.write([&](Connection& conn) -> Result<SavedEntries> {
    SavedEntries out;
    for (const Group& group : groups) {
      bool added = false;
      Status saved = save_entry(conn, group, publisher, admit_new, added);
      if (!saved) {
        // A refusal skips one record, while any other error leaves the lambda and undoes the whole
        // batch, records already saved included.
        if (saved.error().code() == ErrorCode::kAlreadyExists) continue;
        return saved.error();
      }
      ++out.saved;
      if (added) out.added.push_back(group.id);
    }
    return out;
  });
}

Status Groups::prove_group_creator(const Group& record) {
  if (!wire::creator_is_proven(record)) {
    return Error(ErrorCode::kInvalidArgument, "the group's id does not prove its creator");
  }
  return db_.write([&](Connection& conn) {
    // Description, avatar, topics, tags and member count stay as they were. An id that is not
    // joined matches no row, which SQLite does not treat as an error, so nothing is inserted.
    return run(conn,
               "UPDATE groups SET creator_peer_id = ?2, creator_name = ?3, name = ?4, created_at = ?5 WHERE id = ?1",
               record.id, record.creator_peer_id, record.creator_name, record.name, record.created_at);
  });
}

Result<std::vector<Group>> Groups::list_directory() {
  return db_.read([&](Connection& conn) { return query_list(conn, group_query("directory"), group_from_row); });
}

Result<std::optional<Group>> Groups::get_directory_entry(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    return query_optional(conn, group_query("directory", " WHERE id = ?1"), group_from_row, group_id);
  });
}

Result<std::int64_t> Groups::count_directory() {
  return db_.read([&](Connection& conn) { return query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM directory"); });
}

Status Groups::delete_group_data(std::string_view group_id) {
  // Each statement binds the same id as ?1; groups and directory key it as id, the others as
  // group_id.
  static constexpr std::string_view kDeletions[] = {
      "DELETE FROM messages WHERE group_id = ?1",   "DELETE FROM groups WHERE id = ?1",
      "DELETE FROM directory WHERE id = ?1",        "DELETE FROM reports WHERE group_id = ?1",
      "DELETE FROM likes WHERE group_id = ?1",      "DELETE FROM tombstones WHERE group_id = ?1",
      "DELETE FROM reputation WHERE group_id = ?1", "DELETE FROM group_stats WHERE group_id = ?1",
      "DELETE FROM group_sync_state WHERE group_id = ?1", "DELETE FROM hls_segments WHERE group_id = ?1",
      "DELETE FROM hearsay WHERE group_id = ?1",    "DELETE FROM history_gaps WHERE group_id = ?1",
      "DELETE FROM deleted_messages WHERE group_id = ?1",
  };
  return db_.write([&](Connection& conn) -> Status {
    for (std::string_view sql : kDeletions) {
      // Leaving with the error rolls back the deletions already made, so a group is not left half
      // removed.
      if (auto s = run(conn, sql, group_id); !s) return s;
    }
    return {};
  });
}

namespace {

// wire::is_placeholder_name in SQL: bytes counted, the prefix compared exactly
// (LIKE would take '_' for any character and ignore case).
std::string placeholder_sql(std::string_view column) {
  // LENGTH of a text counts characters, so the cast to BLOB is what counts bytes: "grupo_ñññññññ"
  // has 13 characters but 6 + 14 = 20 bytes, and is therefore a real name.
  const std::string c(column);
  return "(LENGTH(CAST(" + c + " AS BLOB)) < 20 AND SUBSTR(" + c + ", 1, 6) IN ('grupo_', 'group_'))";
}

}  // namespace

Result<std::int64_t> Groups::repair_placeholder_group_names() {
  return db_.write([&](Connection& conn) -> Result<std::int64_t> {
    // The first pass fixes directory names from groups, the second the reverse. An id repaired in
    // the first has a real name in groups, so the second does not select it and no id is counted
    // twice. If both sides hold stubs, neither changes.
    auto from_groups = conn.exec(
        "UPDATE directory SET name = (SELECT g.name FROM groups g WHERE g.id = directory.id) "
        "WHERE " + placeholder_sql("name") + " AND EXISTS (SELECT 1 FROM groups g WHERE g.id = directory.id "
        "AND NOT " + placeholder_sql("g.name") + ")");
    if (!from_groups) return from_groups.error();
    // Read before the next statement, because SQLite reports only the rows of the latest one.
    std::int64_t changed = conn.changes();
    // NULLIF turns an empty directory text into NULL and COALESCE then keeps the group's own: a
    // directory entry ("Jardín", '', "luis") renames the group and sets its creator name, but
    // leaves its description "own".
    auto from_directory = conn.exec(
        "UPDATE groups SET "
        "name = (SELECT d.name FROM directory d WHERE d.id = groups.id), "
        "description = COALESCE((SELECT NULLIF(d.description, '') FROM directory d WHERE d.id = groups.id), "
        "description), "
        "creator_name = COALESCE((SELECT NULLIF(d.creator_name, '') FROM directory d WHERE d.id = groups.id), "
        "creator_name) "
        "WHERE " + placeholder_sql("name") + " AND EXISTS (SELECT 1 FROM directory d WHERE d.id = groups.id "
        "AND NOT " + placeholder_sql("d.name") + " AND d.name != '')");
    if (!from_directory) return from_directory.error();
    return changed + conn.changes();
  });
}

Result<GroupStats> Groups::get_group_stats(std::string_view group_id) {
  return db_.read([&](Connection& conn) -> Result<GroupStats> {
    auto figures = query_optional(conn, "SELECT message_count, total_size FROM group_stats WHERE group_id = ?1",
                                  as_record<std::pair<std::int64_t, double>, std::int64_t, double>, group_id);
    if (!figures) return figures.error();
    if (!*figures) return GroupStats{};
    // A float total is one that overflowed before sizes were bounded.
    const auto [count, size] = **figures;
    // Clamped while still a double, since converting one outside the target's range to an integer
    // is undefined. A stored 1.0e19 reads as 2^62.
    const double total = std::clamp(size, 0.0, static_cast<double>(kMaxGroupTotalSize));
    return GroupStats{static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)),
                      static_cast<std::uint64_t>(total)};
  });
}

Result<std::int64_t> Groups::rebuild_group_stats() {
  // One transaction: a failed refill must not leave the table empty. Each size
  // counts up to the bound (a negative stored size is a huge unsigned claim);
  // TOTAL sums in floating point, so no claim overflows it.
  return db_.write([&](Connection& conn) -> Result<std::int64_t> {
    // Clearing first also drops rows of groups that have no messages left, which the grouped
    // insert would not revisit.
    if (auto s = run(conn, "DELETE FROM group_stats"); !s) return s.error();
    // Sizes 2^62, 2^62, -16 and 5 count as 2^44 three times plus 5. The outer MIN then bounds the
    // sum before the cast, so an integer is stored.
    return execute(conn,
                   "INSERT INTO group_stats (group_id, message_count, total_size) "
                   "SELECT group_id, COUNT(*), "
                   "CAST(MIN(TOTAL(CASE WHEN media_size < 0 OR media_size > ?1 THEN ?1 ELSE media_size END), ?2) "
                   "AS INTEGER) FROM messages GROUP BY group_id",
                   static_cast<std::int64_t>(kMaxCountedMediaSize), kMaxTotal);
  });
}

Result<bool> Groups::needs_full_history_sync(std::string_view group_id) {
  return db_.read([&](Connection& conn) -> Result<bool> {
    auto synced = query_optional<std::int64_t>(
        conn, "SELECT full_history_synced FROM group_sync_state WHERE group_id = ?1", group_id);
    if (!synced) return synced.error();
    // A missing row means the same as a stored 0: the history is still to be fetched.
    return !*synced || **synced == 0;
  });
}

Status Groups::mark_full_history_synced(std::string_view group_id) {
  return db_.write([&](Connection& conn) {
    // Safe to repeat, as a second call sets the same 1. The flag goes away with its row in
    // delete_group_data, after which a full sync is needed again.
    return run(conn,
               "INSERT INTO group_sync_state (group_id, full_history_synced) VALUES (?1, 1) "
               "ON CONFLICT(group_id) DO UPDATE SET full_history_synced = 1",
               group_id);
  });
}

}  // namespace quorbelle::store
