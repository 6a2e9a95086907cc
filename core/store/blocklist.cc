// The content filter's blocklist and the log of media it refused.
#include "core/store/blocklist.h"

#include "core/runtime/wall_clock.h"

namespace quorbelle::store {

// Writes the entries one by one inside a single write; an entry whose hash and type are already
// stored replaces that row, category and time included.
Result<std::uint64_t> Blocklist::import_remote_blocklist(std::span<const wire::BlocklistEntry> entries) {
  // One time for the whole import, so its rows sort together in list_blocked_hashes() with no
  // fixed order among them.
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) -> Result<std::uint64_t> {
    std::uint64_t written = 0;
    for (const wire::BlocklistEntry& entry : entries) {
      auto inserted = run(conn,
                          "INSERT OR REPLACE INTO blocked_hashes (hash, hash_type, category, source, added_at)\n"
                          "VALUES (?1, ?2, ?3, 'remote_blocklist', ?4)",
                          entry.hash, entry.type, entry.category, now);
      // Returning the error undoes the rows already inserted: if the third of three entries fails,
      // the first two go as well.
      if (!inserted) return inserted.error();
      // Counts entries, not distinct rows: a hash and type given twice in one import count 2 and
      // leave one row.
      ++written;
    }
    return written;
  });
}

Result<std::vector<wire::BlocklistEntry>> Blocklist::list_blocked_hashes() {
  return db_.read([&](Connection& conn) {
    return query_list(conn, "SELECT hash, hash_type, category FROM blocked_hashes ORDER BY added_at",
                      as_record<wire::BlocklistEntry, std::string, std::string, std::string>);
  });
}

// The type is part of the condition because the same hash text can also be stored under another
// type, such as phash, and must not match then.
Result<bool> Blocklist::is_sha256_blocked(std::string_view hash) {
  return db_.read([&](Connection& conn) {
    return query_exists(conn, "SELECT 1 FROM blocked_hashes WHERE hash = ?1 AND hash_type = 'sha256' LIMIT 1", hash);
  });
}

// A plain INSERT, so a new event never overwrites an earlier one.
Status Blocklist::record_blocked_event(std::string_view cid, std::string_view hash_matched, std::string_view hash_type,
                                       std::string_view category, std::string_view source_context) {
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) {
    return run(conn,
               "INSERT INTO blocked_events (cid, hash_matched, hash_type, category, source_context, blocked_at)\n"
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               cid, hash_matched, hash_type, category, source_context, now);
  });
}

std::int64_t Blocklist::count_blocked_hashes(std::string_view hash_type) {
  auto count = db_.read([&](Connection& conn) {
    return query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM blocked_hashes WHERE hash_type = ?1", hash_type);
  });
  // A caller cannot tell a failed query from an empty table here.
  return count ? *count : 0;
}

std::int64_t Blocklist::count_blocked_events() {
  auto count = db_.read(
      [&](Connection& conn) { return query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM blocked_events"); });
  return count ? *count : 0;
}

}  // namespace quorbelle::store
