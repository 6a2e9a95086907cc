// Joined groups and the directory of known groups.
#include <string>

#include "core/store/rows.h"
#include "core/store/store.h"

namespace quorbelle::store {

namespace {

using wire::Group;

constexpr std::string_view kGroupValues =
    " (id, name, description, avatar_cid, creator_peer_id, created_at, topic_ids, tags, member_count, creator_name)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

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

Status write_group(Connection& conn, const std::string& sql, const Group& group, const std::string& topics,
                   const std::string& tags) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto b = bind_group(*stmt, group, topics, tags); !b) return b;
  return stmt->run();
}

Result<std::vector<Group>> query_groups(Connection& conn, std::string_view table) {
  std::string sql(kGroupColumns);
  sql += " FROM ";
  sql += table;
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  std::vector<Group> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return out;
    auto group = group_from_row(*stmt);
    if (!group) return group.error();
    out.push_back(std::move(*group));
  }
}

Result<std::optional<Group>> query_group(Connection& conn, std::string_view table, std::string_view id) {
  std::string sql(kGroupColumns);
  sql += " FROM ";
  sql += table;
  sql += " WHERE id = ?1";
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind(1, id); !b) return b.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Group>();
  auto group = group_from_row(*stmt);
  if (!group) return group.error();
  return std::optional<Group>(std::move(*group));
}

Status run_one(Connection& conn, std::string_view sql, std::string_view id) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind(1, id); !b) return b;
  return stmt->run();
}

}  // namespace

bool is_stub_group_name(std::string_view name) {
  return name.size() < 20 && (name.starts_with("grupo_") || name.starts_with("group_"));
}

Status Store::save_group(const Group& group) {
  const std::string topics = json_string_array(group.topic_ids);
  const std::string tags = json_string_array(group.tags);
  std::string sql = "INSERT INTO groups";
  sql += kGroupValues;
  sql += kUpsertGroupConflict;
  return with_write([&](Connection& conn) { return write_group(conn, sql, group, topics, tags); });
}

Result<std::vector<Group>> Store::list_groups() {
  return with_read([&](Connection& conn) { return query_groups(conn, "groups"); });
}

Result<std::optional<Group>> Store::get_group(std::string_view group_id) {
  return with_read([&](Connection& conn) { return query_group(conn, "groups", group_id); });
}

Result<std::optional<Bytes>> Store::get_group_creator(std::string_view group_id) {
  return with_read([&](Connection& conn) -> Result<std::optional<Bytes>> {
    auto stmt = Statement::prepare(conn, "SELECT creator_peer_id FROM groups WHERE id = ?1");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind(1, group_id); !b) return b.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return std::optional<Bytes>();
    auto creator = stmt->blob(0);
    if (!creator) return creator.error();
    return std::optional<Bytes>(std::move(*creator));
  });
}

Status Store::delete_group_row(std::string_view group_id) {
  return with_write([&](Connection& conn) { return run_one(conn, "DELETE FROM groups WHERE id = ?1", group_id); });
}

Status Store::save_directory_entry(const Group& group) {
  const std::string topics = json_string_array(group.topic_ids);
  const std::string tags = json_string_array(group.tags);
  std::string sql = is_stub_group_name(group.name) ? "INSERT OR IGNORE INTO directory" : "INSERT OR REPLACE INTO directory";
  sql += kGroupValues;
  return with_write([&](Connection& conn) { return write_group(conn, sql, group, topics, tags); });
}

Result<std::vector<Group>> Store::list_directory() {
  return with_read([&](Connection& conn) { return query_groups(conn, "directory"); });
}

Result<std::optional<Group>> Store::get_directory_entry(std::string_view group_id) {
  return with_read([&](Connection& conn) { return query_group(conn, "directory", group_id); });
}

Result<std::int64_t> Store::count_directory() {
  return with_read([&](Connection& conn) -> Result<std::int64_t> {
    auto stmt = Statement::prepare(conn, "SELECT COUNT(*) FROM directory");
    if (!stmt) return stmt.error();
    if (auto s = stmt->step_row(); !s) return s.error();
    return stmt->integer(0);
  });
}

Status Store::delete_group_data(std::string_view group_id) {
  static constexpr std::string_view kDeletions[] = {
      "DELETE FROM messages WHERE group_id = ?1",   "DELETE FROM groups WHERE id = ?1",
      "DELETE FROM directory WHERE id = ?1",        "DELETE FROM reports WHERE group_id = ?1",
      "DELETE FROM likes WHERE group_id = ?1",      "DELETE FROM tombstones WHERE group_id = ?1",
      "DELETE FROM reputation WHERE group_id = ?1", "DELETE FROM group_stats WHERE group_id = ?1",
      "DELETE FROM group_sync_state WHERE group_id = ?1",
  };
  return with_write([&](Connection& conn) -> Status {
    for (std::string_view sql : kDeletions) {
      if (auto s = run_one(conn, sql, group_id); !s) return s;
    }
    return {};
  });
}

Result<std::int64_t> Store::repair_placeholder_group_names() {
  return with_write([&](Connection& conn) -> Result<std::int64_t> {
    auto from_groups = conn.exec(
        "UPDATE directory SET name = (SELECT g.name FROM groups g WHERE g.id = directory.id) "
        "WHERE (name LIKE 'grupo_%' OR name LIKE 'group_%') AND LENGTH(name) < 20 "
        "AND EXISTS (SELECT 1 FROM groups g WHERE g.id = directory.id "
        "AND g.name NOT LIKE 'grupo_%' AND g.name NOT LIKE 'group_%')");
    if (!from_groups) return from_groups.error();
    std::int64_t changed = conn.changes();
    auto from_directory = conn.exec(
        "UPDATE groups SET "
        "name = (SELECT d.name FROM directory d WHERE d.id = groups.id), "
        "description = COALESCE((SELECT NULLIF(d.description, '') FROM directory d WHERE d.id = groups.id), "
        "description), "
        "creator_name = COALESCE((SELECT NULLIF(d.creator_name, '') FROM directory d WHERE d.id = groups.id), "
        "creator_name) "
        "WHERE (name LIKE 'grupo_%' OR name LIKE 'group_%') AND LENGTH(name) < 20 "
        "AND EXISTS (SELECT 1 FROM directory d WHERE d.id = groups.id "
        "AND d.name NOT LIKE 'grupo_%' AND d.name NOT LIKE 'group_%' AND d.name != '')");
    if (!from_directory) return from_directory.error();
    return changed + conn.changes();
  });
}

}  // namespace quorbelle::store
