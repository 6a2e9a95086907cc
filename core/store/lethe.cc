// Vezuz tables: the fragments this node stores for the network, and which
// storage peers have confirmed holding copies of our own media.
#include "core/store/lethe.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/runtime/wall_clock.h"
#include "core/store/query_util.h"

namespace quorbelle::store {
namespace {

// Takes the connection so that evict_lethe_lru can measure the total inside its own write. SUM
// over an empty table is NULL, which COALESCE turns into 0, and a negative figure is raised to 0
// because the cast would make it a huge unsigned number.
Result<LetheFragmentStats> fragment_stats(Connection& conn) {
  auto figures = query_one(conn, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM lethe_fragments",
                           as_record<std::pair<std::int64_t, std::int64_t>, std::int64_t, std::int64_t>);
  if (!figures) return figures.error();
  return LetheFragmentStats{static_cast<std::uint64_t>(std::max<std::int64_t>(figures->first, 0)),
                            static_cast<std::uint64_t>(std::max<std::int64_t>(figures->second, 0))};
}

}  // namespace

// Saving a cid that is already stored replaces its row: stored_at moves to now, the hit count
// returns to 0, and the fragment goes to a later place in its shard's listing.
Status Lethe::save_lethe_fragment(std::string_view cid, std::string_view mime_type, std::uint64_t size,
                                  std::string_view shard_prefix, std::uint8_t shard_bits) {
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) {
    // ?4 fills both stored_at and last_served_at, so a fragment that has not been served yet ranks
    // for eviction by the time it was stored. The size is clamped because SQLite integers are
    // signed 64-bit.
    return run(conn,
               "INSERT OR REPLACE INTO lethe_fragments\n"
               "(cid, mime_type, size, stored_at, last_served_at, hit_count, shard_prefix, shard_bits)\n"
               "VALUES (?1, ?2, ?3, ?4, ?4, 0, ?5, ?6)",
               cid, mime_type, query::clamp_to_i64(size), now, shard_prefix, static_cast<std::int64_t>(shard_bits));
  });
}

Result<bool> Lethe::has_lethe_fragment(std::string_view cid) {
  return db_.read([&](Connection& conn) { return query_exists(conn, "SELECT 1 FROM lethe_fragments WHERE cid = ?1", cid); });
}

Result<LetheFragmentStats> Lethe::lethe_fragment_stats() { return db_.read(fragment_stats); }

Result<std::vector<LetheFragmentRef>> Lethe::lethe_list_all() {
  return db_.read([&](Connection& conn) {
    // There is no ORDER BY, so callers must not rely on the order of the result.
    return query_list(conn, "SELECT cid, shard_prefix, shard_bits FROM lethe_fragments",
                      [](const Statement& s) -> Result<LetheFragmentRef> {
                        auto row = s.record<std::tuple<std::string, std::string, std::int64_t>, std::string,
                                            std::string, std::int64_t>();
                        if (!row) return row.error();
                        auto& [cid, prefix, bits] = *row;
                        // Checked before the cast, which would turn 256 into 0 and file the
                        // fragment under another shard. One such row fails the whole listing.
                        if (bits < 0 || bits > 255) {
                          return Error(ErrorCode::kInvalidData,
                                       fmt::format("shard_bits {} out of range for fragment {}", bits, cid));
                        }
                        return LetheFragmentRef{std::move(cid), std::move(prefix), static_cast<std::uint8_t>(bits)};
                      });
  });
}

namespace {

// stored_at travels with the cid because the two together form a cursor position.
struct ShardRow {
  std::string cid;
  std::int64_t stored_at = 0;
};

// Up to `count` rows of the shard from `from` on, in (stored_at, cid) order.
Result<std::vector<ShardRow>> shard_rows(Connection& conn, std::string_view shard_prefix, std::uint8_t shard_bits,
                                         const ShardCursor& from, std::int64_t count) {
  // The row comparison looks at stored_at first and at cid only on a tie, and it includes the
  // start itself. From {100, "b"}, the row (100, "a") is left out while (100, "b") and (101, "a")
  // are listed. The ORDER BY must use the same two columns for paging to work.
  return query_list(conn,
                    "SELECT cid, stored_at FROM lethe_fragments\n"
                    "WHERE shard_prefix = ?1 AND shard_bits = ?2 AND (stored_at, cid) >= (?3, ?4)\n"
                    "ORDER BY stored_at ASC, cid ASC\n"
                    "LIMIT ?5",
                    as_record<ShardRow, std::string, std::int64_t>, shard_prefix, static_cast<std::int64_t>(shard_bits),
                    from.stored_at, from.cid, count);
}

}  // namespace

// With limit 2 and rows a, b, c, the page lists a and b, and next is the position of c. The query
// includes its start, so the following page begins with c itself. With limit 0 nothing is listed
// and next is the first matching row.
Result<ShardCursorPage> Lethe::list_shard_fragment_page(std::string_view shard_prefix, std::uint8_t shard_bits,
                                                        const ShardCursor& from, std::uint32_t limit) {
  // One row past the page is where the next page starts.
  auto rows = db_.read([&](Connection& conn) {
    // Widened before adding, so that the largest 32-bit limit does not wrap to 0.
    return shard_rows(conn, shard_prefix, shard_bits, from, static_cast<std::int64_t>(limit) + 1);
  });
  if (!rows) return rows.error();
  ShardCursorPage page;
  if (rows->size() > limit) {
    ShardRow& first_unlisted = (*rows)[limit];
    // The cid can be moved out because the resize below drops this row.
    page.next = ShardCursor{first_unlisted.stored_at, std::move(first_unlisted.cid)};
    rows->resize(limit);
  }
  page.cids.reserve(rows->size());
  for (ShardRow& row : *rows) page.cids.push_back(std::move(row.cid));
  return page;
}

// Fetches one row more than the limit, as the cursor listing does, but uses it only to tell
// whether rows remain and whether the page would cut a second in two.
Result<ShardFragmentPage> Lethe::list_shard_fragments_since(std::string_view shard_prefix, std::uint8_t shard_bits,
                                                            std::int64_t since, std::uint32_t limit) {
  ShardFragmentPage page;
  // Set first, so that an empty result hands the caller's own position back and a later query can
  // pick up from there.
  page.next_since = since;
  auto rows = db_.read([&](Connection& conn) {
    return shard_rows(conn, shard_prefix, shard_bits, ShardCursor{since, ""}, static_cast<std::int64_t>(limit) + 1);
  });
  if (!rows) return rows.error();
  if (rows->empty()) return page;
  // The one fetched row shows that something is there, but none may be listed, so next_since stays
  // put. Returning here also keeps limit - 1 below from wrapping.
  if (limit == 0) {
    page.has_more = true;
    return page;
  }
  std::size_t take = rows->size();
  if (rows->size() > limit) {
    take = limit;
    page.has_more = true;
    const std::int64_t split = (*rows)[limit].stored_at;
    // With limit 3 and stored_at 10, 11, 11, 11, the third and fourth rows share second 11. The
    // walk back goes from 3 to 1, so the page lists only the row of second 10 and next_since
    // becomes 11.
    if ((*rows)[limit - 1].stored_at == split) {
      // The page ends inside second `split`: stop before it, so that the next
      // page, which can only start at a whole second, lists it whole. A second
      // that alone fills the page is listed to the limit and left behind.
      std::size_t before = limit;
      while (before > 0 && (*rows)[before - 1].stored_at == split) --before;
      // At 0 the whole page is one second and take stays at the limit. With limit 2 and 11, 11,
      // 11, two rows are listed and next_since is 12.
      if (before > 0) take = before;
    }
  }
  rows->resize(take);
  // At least one row is left here, so back() is valid. The test for INT64_MAX avoids a signed
  // overflow.
  page.next_since = rows->back().stored_at == INT64_MAX ? INT64_MAX : rows->back().stored_at + 1;
  page.cids.reserve(rows->size());
  for (ShardRow& row : *rows) page.cids.push_back(std::move(row.cid));
  return page;
}

Result<std::uint64_t> Lethe::delete_lethe_fragment(std::span<const std::string> cids) {
  if (cids.empty()) return std::uint64_t{0};
  return db_.write([&](Connection& conn) -> Result<std::uint64_t> {
    std::uint64_t deleted = 0;
    for (const std::string& cid : cids) {
      // A cid that is not stored, or that appears a second time in the list, adds 0 to the count.
      auto changed = execute(conn, "DELETE FROM lethe_fragments WHERE cid = ?1", cid);
      if (!changed) return changed.error();
      deleted += static_cast<std::uint64_t>(*changed);
    }
    return deleted;
  });
}

// With sizes 40, 30 and 50 in serving order and a cap of 70, the excess is 50. Deleting 40 leaves
// 10, deleting 30 brings it to 0, and the fragment of 50 stays.
Result<std::vector<std::string>> Lethe::evict_lethe_lru(std::uint64_t cap) {
  return db_.write([&](Connection& conn) -> Result<std::vector<std::string>> {
    auto stats = fragment_stats(conn);
    if (!stats) return stats.error();
    std::vector<std::string> removed;
    // This also guards the unsigned subtraction that follows.
    if (stats->total_bytes <= cap) return removed;
    std::uint64_t excess = stats->total_bytes - cap;
    // The order is read in full before the first delete, so no query is being stepped while its
    // table changes. Fragments last served in the same second go oldest first.
    auto order = query_list(conn, "SELECT cid, size FROM lethe_fragments ORDER BY last_served_at ASC, stored_at ASC",
                            as_record<std::pair<std::string, std::int64_t>, std::string, std::int64_t>);
    if (!order) return order.error();
    for (auto& [cid, size] : *order) {
      if (excess == 0) break;
      if (auto gone = run(conn, "DELETE FROM lethe_fragments WHERE cid = ?1", cid); !gone) return gone.error();
      removed.push_back(std::move(cid));
      const auto freed = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
      // The last fragment removed may free more than is still needed, so the excess stops at 0
      // instead of wrapping.
      excess = freed >= excess ? 0 : excess - freed;
    }
    return removed;
  });
}

Status Lethe::upsert_lethe_confirmation(std::string_view peer_id, std::string_view cid, std::int64_t last_confirmed) {
  return db_.write([&](Connection& conn) {
    // A repeated confirmation overwrites the time even when the new one is earlier.
    return run(conn,
               "INSERT INTO lethe_confirmations (peer_id, cid, last_confirmed) VALUES (?1, ?2, ?3)\n"
               "ON CONFLICT(peer_id, cid) DO UPDATE SET last_confirmed = ?3",
               peer_id, cid, last_confirmed);
  });
}

Status Lethe::delete_lethe_confirmation(std::string_view peer_id, std::string_view cid) {
  return db_.write([&](Connection& conn) {
    return run(conn, "DELETE FROM lethe_confirmations WHERE peer_id = ?1 AND cid = ?2", peer_id, cid);
  });
}

Result<std::vector<LetheConfirmation>> Lethe::expire_lethe_confirmations(std::uint64_t now, std::uint64_t max_age) {
  // With now 100 and max_age 30 the cutoff is 70: a confirmation from 69 is deleted and one from
  // 70 stays. A max_age larger than now gives 0 instead of wrapping.
  const std::int64_t cutoff = query::clamp_to_i64(query::saturating_sub(now, max_age));
  return db_.write([&](Connection& conn) -> Result<std::vector<LetheConfirmation>> {
    if (auto gone = run(conn, "DELETE FROM lethe_confirmations WHERE last_confirmed < ?1", cutoff); !gone) {
      return gone.error();
    }
    return query_list(conn, "SELECT peer_id, cid FROM lethe_confirmations",
                      as_record<LetheConfirmation, std::string, std::string>);
  });
}

Result<std::vector<std::string>> Lethe::list_confirmed_cids_since(std::uint64_t now, std::uint64_t window) {
  const std::int64_t cutoff = query::clamp_to_i64(query::saturating_sub(now, window));
  return db_.read([&](Connection& conn) {
    // Several peers may confirm the same cid; DISTINCT lists it once.
    return query_list<std::string>(conn, "SELECT DISTINCT cid FROM lethe_confirmations WHERE last_confirmed >= ?1",
                                   cutoff);
  });
}

Result<std::uint64_t> Lethe::retain_lethe_confirmations(const std::unordered_set<std::string>& keep) {
  return db_.write([&](Connection& conn) -> Result<std::uint64_t> {
    // One pass per distinct cid is enough, since each delete takes the rows of all peers for it.
    // An empty keep set therefore clears the table.
    auto cids = query_list<std::string>(conn, "SELECT DISTINCT cid FROM lethe_confirmations");
    if (!cids) return cids.error();
    std::uint64_t deleted = 0;
    for (const std::string& cid : *cids) {
      if (keep.contains(cid)) continue;
      auto changed = execute(conn, "DELETE FROM lethe_confirmations WHERE cid = ?1", cid);
      if (!changed) return changed.error();
      deleted += static_cast<std::uint64_t>(*changed);
    }
    return deleted;
  });
}

}  // namespace quorbelle::store
