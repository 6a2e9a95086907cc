// The content filter's blocklist and the log of media it refused.
#include <string>
#include <vector>

#include "core/store/query_util.h"
#include "core/store/store.h"

namespace quorbelle::store {

Result<std::uint64_t> Store::import_remote_blocklist(std::span<const wire::BlocklistEntry> entries) {
  const std::int64_t now = query::unix_now();
  auto held = lock_writer();
  auto tx = WriteTransaction::begin(*held);
  if (!tx) return tx.error();
  std::uint64_t written = 0;
  for (const wire::BlocklistEntry& entry : entries) {
    auto stmt = Statement::prepare(*held,
                                   "INSERT OR REPLACE INTO blocked_hashes (hash, hash_type, category, source, added_at)\n"
                                   "VALUES (?1, ?2, ?3, 'remote_blocklist', ?4)");
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_all(entry.hash, entry.type, entry.category, now); !bound) return bound.error();
    if (auto ran = stmt->run(); !ran) return ran.error();
    ++written;
  }
  if (auto committed = tx->commit(); !committed) return committed.error();
  return written;
}

Result<std::vector<wire::BlocklistEntry>> Store::list_blocked_hashes() {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT hash, hash_type, category FROM blocked_hashes ORDER BY added_at");
  if (!stmt) return stmt.error();
  std::vector<wire::BlocklistEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto hash = stmt->text(0);
    if (!hash) return hash.error();
    auto type = stmt->text(1);
    if (!type) return type.error();
    auto category = stmt->text(2);
    if (!category) return category.error();
    out.push_back(wire::BlocklistEntry{std::move(*hash), std::move(*type), std::move(*category)});
  }
  return out;
}

Result<bool> Store::is_sha256_blocked(std::string_view hash) {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT 1 FROM blocked_hashes WHERE hash = ?1 AND hash_type = 'sha256' LIMIT 1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(hash); !bound) return bound.error();
  return stmt->step();
}

Status Store::record_blocked_event(std::string_view cid, std::string_view hash_matched, std::string_view hash_type,
                                   std::string_view category, std::string_view source_context) {
  const std::int64_t now = query::unix_now();
  auto held = lock_writer();
  auto stmt = Statement::prepare(*held,
                                 "INSERT INTO blocked_events (cid, hash_matched, hash_type, category, source_context, "
                                 "blocked_at)\n"
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(cid, hash_matched, hash_type, category, source_context, now); !bound) return bound;
  return stmt->run();
}

std::int64_t Store::count_blocked_hashes(std::string_view hash_type) {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT COUNT(*) FROM blocked_hashes WHERE hash_type = ?1");
  if (!stmt || !stmt->bind_all(hash_type)) return 0;
  auto count = query::single_integer(*stmt);
  return count ? *count : 0;
}

std::int64_t Store::count_blocked_events() {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT COUNT(*) FROM blocked_events");
  if (!stmt) return 0;
  auto count = query::single_integer(*stmt);
  return count ? *count : 0;
}

}  // namespace quorbelle::store
