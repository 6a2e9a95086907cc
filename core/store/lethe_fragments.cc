// Vezuz tables: the fragments this node stores for the network, and which
// storage peers have confirmed holding copies of our own media.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/store/query_util.h"
#include "core/store/store.h"

namespace quorbelle::store {
namespace {

// Prepares one statement, binds the arguments to ?1, ?2 and so on in the order given, and runs it
// for its effect alone. The callers below pass the connection they hold through lock_writer.
template <class... Args>
Status run_write(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(args...); !bound) return bound;
  return stmt->run();
}

// Works on a connection the caller already holds, so evict_lethe_lru can measure the total under
// its writer lock instead of going through lethe_fragment_stats, which takes a reader.
Result<LetheFragmentStats> fragment_stats(Connection& conn) {
  auto stmt = Statement::prepare(conn, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM lethe_fragments");
  if (!stmt) return stmt.error();
  // An aggregate without GROUP BY yields exactly one row even for an empty table, hence step_row
  // and no loop. The sum is NULL in that case, which COALESCE turns into 0.
  if (auto row = stmt->step_row(); !row) return row.error();
  auto count = stmt->integer(0);
  if (!count) return count.error();
  auto total = stmt->integer(1);
  if (!total) return total.error();
  // Negative figures are raised to 0 first, because the cast would turn -1 into the largest
  // unsigned value.
  return LetheFragmentStats{static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0)),
                            static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0))};
}

}  // namespace

Status Store::save_lethe_fragment(std::string_view cid, std::string_view mime_type, std::uint64_t size,
                                  std::string_view shard_prefix, std::uint8_t shard_bits) {
  // Read before the lock is taken, so the row carries the time of the call and not the time the
  // writer became available.
  const std::int64_t now = query::unix_now();
  auto held = lock_writer();
  // Replacing the row of a known cid starts it afresh: both times become now and the hit count 0.
  // Since ?4 also fills last_served_at, a fragment not yet served is ranked for eviction by when
  // it was stored.
  return run_write(*held,
                   "INSERT OR REPLACE INTO lethe_fragments\n"
                   "(cid, mime_type, size, stored_at, last_served_at, hit_count, shard_prefix, shard_bits)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?4, 0, ?5, ?6)",
                   cid, mime_type, query::clamp_to_i64(size), now, shard_prefix,
                   static_cast<std::int64_t>(shard_bits));
}

Result<bool> Store::has_lethe_fragment(std::string_view cid) {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT 1 FROM lethe_fragments WHERE cid = ?1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(cid); !bound) return bound.error();
  // The step result is itself the answer: true when a row was found, false when the query ended
  // without one, and an error when it failed.
  return stmt->step();
}

Result<LetheFragmentStats> Store::lethe_fragment_stats() {
  auto held = lock_reader();
  return fragment_stats(*held);
}

Result<std::vector<LetheFragmentRef>> Store::lethe_list_all() {
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held, "SELECT cid, shard_prefix, shard_bits FROM lethe_fragments");
  if (!stmt) return stmt.error();
  std::vector<LetheFragmentRef> out;
  // Each step has three outcomes: an error ends the listing with nothing returned, false means the
  // rows are finished, and true leaves a row to read. The other loops in this code follow the same
  // pattern.
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto cid = stmt->text(0);
    if (!cid) return cid.error();
    auto prefix = stmt->text(1);
    if (!prefix) return prefix.error();
    auto bits = stmt->integer(2);
    if (!bits) return bits.error();
    // The narrowing cast below would silently turn 256 into 0, so a value outside one byte fails
    // the listing and names the fragment.
    if (*bits < 0 || *bits > 255) {
      return Error(ErrorCode::kInvalidData, fmt::format("shard_bits {} out of range for fragment {}", *bits, *cid));
    }
    out.push_back(LetheFragmentRef{std::move(*cid), std::move(*prefix), static_cast<std::uint8_t>(*bits)});
  }
  return out;
}

namespace {

// The time is kept next to the cid because list_shard_fragment_page needs both for its cursor and
// list_shard_fragments_since compares seconds.
struct ShardRow {
  std::string cid;
  std::int64_t stored_at = 0;
};

// Up to `count` rows of the shard from `from` on, in (stored_at, cid) order.
Result<std::vector<ShardRow>> shard_rows(Connection& conn, std::string_view shard_prefix, std::uint8_t shard_bits,
                                         const ShardCursor& from, std::int64_t count) {
  // The pair is compared column by column, stored_at first, and the start is included: from {100,
  // "b"} the rows (100, "b") and (101, "a") match but (100, "a") does not. Sorting by the same
  // pair lets a page continue exactly where the last one stopped.
  auto stmt = Statement::prepare(conn,
                                 "SELECT cid, stored_at FROM lethe_fragments\n"
                                 "WHERE shard_prefix = ?1 AND shard_bits = ?2 AND (stored_at, cid) >= (?3, ?4)\n"
                                 "ORDER BY stored_at ASC, cid ASC\n"
                                 "LIMIT ?5");
  if (!stmt) return stmt.error();
  // The order of the arguments must follow the numbers in the SQL, since binding goes by position.
  if (auto bound = stmt->bind_all(shard_prefix, static_cast<std::int64_t>(shard_bits), from.stored_at, from.cid, count);
      !bound) {
    return bound.error();
  }
  std::vector<ShardRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    // The only successful exit. A failure halfway drops the rows gathered so far, so callers do
    // not mistake a partial list for the end of the shard.
    if (!*row) return rows;
    auto cid = stmt->text(0);
    if (!cid) return cid.error();
    auto stored = stmt->integer(1);
    if (!stored) return stored.error();
    rows.push_back(ShardRow{std::move(*cid), *stored});
  }
}

}  // namespace

// Given rows a, b, c and limit 2, three rows are fetched, a and b are listed, and c becomes next.
// Because shard_rows includes its start, passing next back lists c first. When no extra row comes
// back, next stays absent.
Result<ShardCursorPage> Store::list_shard_fragment_page(std::string_view shard_prefix, std::uint8_t shard_bits,
                                                        const ShardCursor& from, std::uint32_t limit) {
  auto held = lock_reader();
  // One row past the page is where the next page starts.
  auto rows = shard_rows(*held, shard_prefix, shard_bits, from, static_cast<std::int64_t>(limit) + 1);
  if (!rows) return rows.error();
  ShardCursorPage page;
  if (rows->size() > limit) {
    // Index limit is the extra row. Its cid is moved into the cursor before the resize discards
    // the row.
    ShardRow& first_unlisted = (*rows)[limit];
    page.next = ShardCursor{first_unlisted.stored_at, std::move(first_unlisted.cid)};
    rows->resize(limit);
  }
  page.cids.reserve(rows->size());
  for (ShardRow& row : *rows) page.cids.push_back(std::move(row.cid));
  return page;
}

Result<ShardFragmentPage> Store::list_shard_fragments_since(std::string_view shard_prefix, std::uint8_t shard_bits,
                                                            std::int64_t since, std::uint32_t limit) {
  ShardFragmentPage page;
  // An empty shard, or one with nothing new, returns this unchanged, so the caller can ask again
  // from the same second.
  page.next_since = since;
  auto held = lock_reader();
  auto rows = shard_rows(*held, shard_prefix, shard_bits, ShardCursor{since, ""}, static_cast<std::int64_t>(limit) + 1);
  if (!rows) return rows.error();
  if (rows->empty()) return page;
  // Must come before the code below, which reads the row at limit - 1. The fetched row proves that
  // more exists, so has_more is set while next_since does not advance.
  if (limit == 0) {
    page.has_more = true;
    return page;
  }
  std::size_t take = rows->size();
  if (rows->size() > limit) {
    // The extra row is dropped in any case; the check below may shorten the page further.
    take = limit;
    page.has_more = true;
    const std::int64_t split = (*rows)[limit].stored_at;
    // Only when the last row of the page and the extra row share a second would the page cut it.
    // For limit 3 and times 10, 10, 11, 12 they differ, so all three are listed and next_since is
    // 12. For 10, 11, 11, 11 before falls to 1 and next_since is 11.
    if ((*rows)[limit - 1].stored_at == split) {
      // The page ends inside second `split`: stop before it, so that the next
      // page, which can only start at a whole second, lists it whole. A second
      // that alone fills the page is listed to the limit and left behind.
      std::size_t before = limit;
      while (before > 0 && (*rows)[before - 1].stored_at == split) --before;
      // before is 0 when the first row is already in that second. The full page is then kept,
      // because an empty one would leave the caller at the same second again.
      if (before > 0) take = before;
    }
  }
  rows->resize(take);
  // take is at least 1 here, so back() exists. A row at INT64_MAX keeps that value, since adding 1
  // would overflow.
  page.next_since = rows->back().stored_at == INT64_MAX ? INT64_MAX : rows->back().stored_at + 1;
  page.cids.reserve(rows->size());
  for (ShardRow& row : *rows) page.cids.push_back(std::move(row.cid));
  return page;
}

Result<std::uint64_t> Store::delete_lethe_fragment(std::span<const std::string> cids) {
  if (cids.empty()) return std::uint64_t{0};
  auto held = lock_writer();
  std::uint64_t deleted = 0;
  for (const std::string& cid : cids) {
    if (auto ran = run_write(*held, "DELETE FROM lethe_fragments WHERE cid = ?1", cid); !ran) return ran.error();
    // changes() refers to the latest statement, so it has to be read before the next delete runs.
    // A cid that is not stored adds 0.
    deleted += static_cast<std::uint64_t>(held->changes());
  }
  return deleted;
}

// Failures before the first delete come back as the Result's error. A failing delete comes back
// inside a successful Result, with eviction.error set and the earlier cids in removed, so a caller
// has to check both.
Result<LetheEviction> Store::evict_lethe_lru(std::uint64_t cap) {
  auto held = lock_writer();
  auto stats = fragment_stats(*held);
  if (!stats) return stats.error();
  LetheEviction eviction;
  // Beyond saving work, this keeps the subtraction below from wrapping. A total equal to the cap
  // evicts nothing.
  if (stats->total_bytes <= cap) return eviction;
  std::uint64_t excess = stats->total_bytes - cap;

  std::vector<std::pair<std::string, std::uint64_t>> order;
  {
    // The inner scope ends this query before the deletes start on the same connection. The least
    // recently served fragments come first, and among equal times the one stored earlier.
    auto stmt = Statement::prepare(*held, "SELECT cid, size FROM lethe_fragments ORDER BY last_served_at ASC, stored_at ASC");
    if (!stmt) return stmt.error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      auto cid = stmt->text(0);
      if (!cid) return cid.error();
      auto size = stmt->integer(1);
      if (!size) return size.error();
      order.emplace_back(std::move(*cid), static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0)));
    }
  }
  for (auto& [cid, size] : order) {
    // Stops as soon as enough is freed. Total 120 with cap 70 gives an excess of 50; sizes 40 and
    // 30 bring it to 10 and then 0, and later fragments stay.
    if (excess == 0) break;
    if (auto ran = run_write(*held, "DELETE FROM lethe_fragments WHERE cid = ?1", cid); !ran) {
      // The rows deleted so far are gone for good; hand them back with the error
      // so their files are removed too.
      eviction.error = ran.error();
      return eviction;
    }
    eviction.removed.push_back(std::move(cid));
    // A fragment larger than the remaining excess would make the unsigned difference wrap, so it
    // counts as exactly enough.
    excess = size >= excess ? 0 : excess - size;
  }
  return eviction;
}

Status Store::upsert_lethe_confirmation(std::string_view peer_id, std::string_view cid, std::int64_t last_confirmed) {
  auto held = lock_writer();
  // Relies on (peer_id, cid) being unique: a repeated confirmation updates the time in place,
  // whether the new time is later or earlier.
  return run_write(*held,
                   "INSERT INTO lethe_confirmations (peer_id, cid, last_confirmed) VALUES (?1, ?2, ?3)\n"
                   "ON CONFLICT(peer_id, cid) DO UPDATE SET last_confirmed = ?3",
                   peer_id, cid, last_confirmed);
}

Status Store::delete_lethe_confirmation(std::string_view peer_id, std::string_view cid) {
  auto held = lock_writer();
  return run_write(*held, "DELETE FROM lethe_confirmations WHERE peer_id = ?1 AND cid = ?2", peer_id, cid);
}

Result<std::vector<LetheConfirmation>> Store::expire_lethe_confirmations(std::uint64_t now, std::uint64_t max_age) {
  // For now 100 and max_age 30 the cutoff is 70, and the comparison is strict, so a confirmation
  // exactly 30 old survives. If max_age exceeds now, the subtraction stops at 0.
  const std::int64_t cutoff = query::clamp_to_i64(query::saturating_sub(now, max_age));
  auto held = lock_writer();
  if (auto ran = run_write(*held, "DELETE FROM lethe_confirmations WHERE last_confirmed < ?1", cutoff); !ran) {
    return ran.error();
  }
  // Runs under the same writer lock as the delete, so the list holds what that delete left behind.
  auto stmt = Statement::prepare(*held, "SELECT peer_id, cid FROM lethe_confirmations");
  if (!stmt) return stmt.error();
  std::vector<LetheConfirmation> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto peer = stmt->text(0);
    if (!peer) return peer.error();
    auto cid = stmt->text(1);
    if (!cid) return cid.error();
    out.push_back(LetheConfirmation{std::move(*peer), std::move(*cid)});
  }
  return out;
}

Result<std::vector<std::string>> Store::list_confirmed_cids_since(std::uint64_t now, std::uint64_t window) {
  const std::int64_t cutoff = query::clamp_to_i64(query::saturating_sub(now, window));
  auto held = lock_reader();
  // The bound is inclusive, matching expire_lethe_confirmations: with equal spans, a confirmation
  // exactly at the cutoff is kept there and listed here. DISTINCT merges cids confirmed by several
  // peers.
  auto stmt = Statement::prepare(*held, "SELECT DISTINCT cid FROM lethe_confirmations WHERE last_confirmed >= ?1");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(cutoff); !bound) return bound.error();
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto cid = stmt->text(0);
    if (!cid) return cid.error();
    out.push_back(std::move(*cid));
  }
  return out;
}

// Works in two phases under one writer lock: first collect the cids that are not in keep, then
// delete them in a transaction. An empty keep set makes every cid stale and so empties the table.
Result<std::uint64_t> Store::retain_lethe_confirmations(const std::unordered_set<std::string>& keep) {
  auto held = lock_writer();
  std::vector<std::string> stale;
  {
    // Scoped so that the query is finished before the transaction begins and the same table is
    // changed.
    auto stmt = Statement::prepare(*held, "SELECT DISTINCT cid FROM lethe_confirmations");
    if (!stmt) return stmt.error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      auto cid = stmt->text(0);
      if (!cid) return cid.error();
      if (!keep.contains(*cid)) stale.push_back(std::move(*cid));
    }
  }
  // Nothing to delete, so no transaction is started.
  if (stale.empty()) return std::uint64_t{0};
  auto tx = WriteTransaction::begin(*held);
  if (!tx) return tx.error();
  std::uint64_t deleted = 0;
  for (const std::string& cid : stale) {
    // Removes the cid for all peers at once, so the count can exceed the number of stale cids.
    // Returning on an error here skips the commit.
    if (auto ran = run_write(*held, "DELETE FROM lethe_confirmations WHERE cid = ?1", cid); !ran) return ran.error();
    deleted += static_cast<std::uint64_t>(held->changes());
  }
  // The count is handed back only once the commit has succeeded; before that the deletes are not
  // final.
  if (auto committed = tx->commit(); !committed) return committed.error();
  return deleted;
}

}  // namespace quorbelle::store
