/*
 * Answers one question for a whole list of content ids. Each function passes a lambda through
 * db.read() to in_read_transaction(); the lambda queries id by id and appends one answer per id,
 * so answer i belongs to cids[i]. An id listed twice is looked up twice and keeps both places. The
 * first failed query returns its error and the answers gathered so far are dropped.
 */
#include "core/store/batch_lookups.h"

#include <utility>

#include "core/store/query_util.h"
#include "core/store/sqlite.h"

namespace quorbelle::store {

Result<std::vector<bool>> has_lethe_fragments(Database& db, std::span<const std::string> cids) {
  // Nothing is asked, so no connection or transaction is taken.
  if (cids.empty()) return std::vector<bool>{};
  const auto lookups = [&](Connection& conn) -> Result<std::vector<bool>> {
    std::vector<bool> out;
    out.reserve(cids.size());
    for (const std::string& cid : cids) {
      auto stored = query_exists(conn, "SELECT 1 FROM lethe_fragments WHERE cid = ?1", cid);
      if (!stored) return stored.error();
      out.push_back(*stored);
    }
    return out;
  };
  return db.read([&](Connection& conn) { return query::in_read_transaction(conn, lookups); });
}

Result<std::vector<std::optional<std::string>>> get_media_paths(Database& db, std::span<const std::string> cids) {
  if (cids.empty()) return std::vector<std::optional<std::string>>{};
  const auto lookups = [&](Connection& conn) -> Result<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    out.reserve(cids.size());
    for (const std::string& cid : cids) {
      // Two layers: an error is a failed query, while an empty optional means the cid has no index
      // row and is a valid answer.
      auto path = query_optional<std::string>(conn, "SELECT relative_path FROM media_index WHERE cid = ?1", cid);
      if (!path) return path.error();
      // An empty optional is appended as well; skipping it would shift the answers of the ids that
      // follow.
      out.push_back(std::move(*path));
    }
    return out;
  };
  return db.read([&](Connection& conn) { return query::in_read_transaction(conn, lookups); });
}

Result<std::vector<bool>> named_by_messages(Database& db, std::span<const std::string> cids) {
  if (cids.empty()) return std::vector<bool>{};
  const auto lookups = [&](Connection& conn) -> Result<std::vector<bool>> {
    std::vector<bool> out;
    out.reserve(cids.size());
    for (const std::string& cid : cids) {
      // Each condition is its partial index's own, so both lookups use an index.
      auto media = query_exists(conn, "SELECT 1 FROM messages WHERE media_cid = ?1 AND media_cid != ''", cid);
      if (!media) return media.error();
      // A media match settles the answer and saves the thumbnail query. The continue matters:
      // without it this cid would append a second answer and push later ones out of step.
      if (*media) {
        out.push_back(true);
        continue;
      }
      auto thumb = query_exists(conn, "SELECT 1 FROM messages WHERE thumb_cid = ?1 AND thumb_cid != ''", cid);
      if (!thumb) return thumb.error();
      out.push_back(*thumb);
    }
    return out;
  };
  return db.read([&](Connection& conn) { return query::in_read_transaction(conn, lookups); });
}

}  // namespace quorbelle::store
