// Tombstones, the moderation state of a page of messages, and the vote sums
// over one sender's messages. Likes and reports name peers in text form while
// messages keep senders in byte form; the queries compare hex(byte form).
#include <map>
#include <optional>
#include <span>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/encoding.h"
#include "core/crypto/peer_id.h"
#include "core/store/query_util.h"
#include "core/store/store.h"

namespace quorbelle::store {
namespace {

// The IN list "?first, ?first+1, ..." for `count` parameters.
std::string in_list(std::uint32_t first, std::size_t count) {
  if (count == 0) return {};
  const auto names = numbered_placeholders(first, first + static_cast<std::uint32_t>(count) - 1);
  return fmt::format("{}", fmt::join(names, ", "));
}

// Prepares `sql` and binds the leading parameters, then the ids in order.
template <class... Lead>
Result<Statement> prepare_with_ids(Connection& conn, const std::string& sql, std::span<const std::string> ids,
                                   const Lead&... lead) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(lead...); !bound) return bound.error();
  int index = static_cast<int>(sizeof...(Lead));
  for (const std::string& id : ids) {
    if (auto bound = stmt->bind(++index, id); !bound) return bound.error();
  }
  return stmt;
}

// Steps a statement leniently: unreadable rows are skipped, a stepping error
// ends the rows of this statement only.
template <class Fn>
void each_row(Statement& stmt, Fn&& fn) {
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) return;
    fn(stmt);
  }
}

// The byte form of a peer from its hex text (either case), bound as a blob so
// that the comparison with messages.sender_peer_id can use an index. Text that
// is not hex names no sender.
std::optional<Bytes> sender_bytes(std::string_view peer_hex) {
  auto bytes = from_hex(peer_hex);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::vector<std::string> numbered_placeholders(std::uint32_t first, std::uint32_t last) {
  std::vector<std::string> out;
  if (last < first) return out;
  out.reserve(static_cast<std::size_t>(last - first) + 1);
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(fmt::format("?{}", i));
  return out;
}

Status Store::save_tombstone(std::string_view message_id, std::string_view group_id, double weighted_report_sum,
                             std::int64_t hidden_at) {
  auto held = lock_writer();
  auto stmt = Statement::prepare(*held,
                                 "INSERT OR REPLACE INTO tombstones (message_id, group_id, weighted_report_sum, "
                                 "hidden_at)\n"
                                 "VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(message_id, group_id, weighted_report_sum, hidden_at); !bound) return bound;
  return stmt->run();
}

Result<std::uint64_t> Store::prune_orphan_tombstones() {
  auto held = lock_writer();
  auto stmt = Statement::prepare(*held,
                                 "DELETE FROM tombstones WHERE NOT EXISTS (\n"
                                 "SELECT 1 FROM reports\n"
                                 "WHERE reports.group_id = tombstones.group_id\n"
                                 "AND reports.message_id = tombstones.message_id\n"
                                 ")");
  if (!stmt) return stmt.error();
  if (auto ran = stmt->run(); !ran) return ran.error();
  return static_cast<std::uint64_t>(held->changes());
}

Result<std::map<std::string, ModerationState>> Store::get_moderation_batch(std::string_view group_id,
                                                                          std::span<const std::string> message_ids,
                                                                          std::string_view local_peer_id) {
  std::map<std::string, ModerationState> states;
  if (message_ids.empty()) return states;
  for (const std::string& id : message_ids) states.try_emplace(id);

  // Rows are matched back to the requested ids; any other id is ignored.
  auto state_of = [&](const Statement& s) -> ModerationState* {
    auto id = s.text(0);
    if (!id) return nullptr;
    auto it = states.find(*id);
    return it == states.end() ? nullptr : &it->second;
  };
  const std::string ids_after_group = in_list(2, message_ids.size());
  const std::string ids_after_peer = in_list(3, message_ids.size());

  auto held = lock_reader();
  {
    auto stmt = prepare_with_ids(*held,
                                 fmt::format("SELECT message_id, COUNT(*), COALESCE(SUM(voter_score), 0.0)\n"
                                             "FROM likes WHERE group_id = ?1 AND message_id IN ({}) GROUP BY message_id",
                                             ids_after_group),
                                 message_ids, group_id);
    if (!stmt) return stmt.error();
    each_row(*stmt, [&](const Statement& s) {
      auto count = s.integer(1);
      auto total = query::number(s, 2);
      ModerationState* state = state_of(s);
      if (!count || !total || state == nullptr) return;
      state->like_count = *count;
      state->weighted_like_sum = *total;
    });
  }
  {
    auto stmt = prepare_with_ids(
        *held,
        fmt::format("SELECT message_id, COUNT(*), COALESCE(SUM(reporter_score), 0.0)\n"
                    "FROM reports WHERE group_id = ?1 AND message_id IN ({}) GROUP BY message_id",
                    ids_after_group),
        message_ids, group_id);
    if (!stmt) return stmt.error();
    each_row(*stmt, [&](const Statement& s) {
      auto count = s.integer(1);
      auto total = query::number(s, 2);
      ModerationState* state = state_of(s);
      if (!count || !total || state == nullptr) return;
      state->report_count = *count;
      state->weighted_sum = *total;
    });
  }
  {
    auto stmt = prepare_with_ids(
        *held,
        fmt::format("SELECT message_id FROM tombstones WHERE group_id = ?1 AND message_id IN ({})", ids_after_group),
        message_ids, group_id);
    if (!stmt) return stmt.error();
    each_row(*stmt, [&](const Statement& s) {
      if (ModerationState* state = state_of(s)) state->is_tombstoned = true;
    });
  }
  {
    auto stmt = prepare_with_ids(*held,
                                 fmt::format("SELECT message_id FROM likes WHERE group_id = ?1 AND voter_peer_id = ?2 "
                                             "AND message_id IN ({})",
                                             ids_after_peer),
                                 message_ids, group_id, local_peer_id);
    if (!stmt) return stmt.error();
    each_row(*stmt, [&](const Statement& s) {
      if (ModerationState* state = state_of(s)) state->user_liked = true;
    });
  }
  {
    auto stmt = prepare_with_ids(*held,
                                 fmt::format("SELECT message_id FROM reports WHERE group_id = ?1 AND reporter_peer_id = "
                                             "?2 AND message_id IN ({})",
                                             ids_after_peer),
                                 message_ids, group_id, local_peer_id);
    if (!stmt) return stmt.error();
    each_row(*stmt, [&](const Statement& s) {
      if (ModerationState* state = state_of(s)) state->user_reported = true;
    });
  }
  return states;
}

Result<double> Store::non_reciprocal_like_score(std::string_view group_id, std::string_view peer_hex,
                                                std::string_view peer_id) {
  const std::optional<Bytes> sender = sender_bytes(peer_hex);
  if (!sender) return 0.0;
  auto held = lock_reader();
  std::vector<std::pair<std::string, double>> received;
  {
    auto stmt = Statement::prepare(*held,
                                   "SELECT l.voter_peer_id, l.voter_score\n"
                                   "FROM messages m\n"
                                   "INNER JOIN likes l ON l.group_id = m.group_id AND l.message_id = m.id\n"
                                   "WHERE m.group_id = ?1 AND m.sender_peer_id = ?2");
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_all(group_id, *sender); !bound) return bound.error();
    each_row(*stmt, [&](const Statement& s) {
      auto voter = s.text(0);
      auto score = query::number(s, 1);
      if (voter && score) received.emplace_back(std::move(*voter), *score);
    });
  }
  if (received.empty()) return 0.0;

  std::set<Bytes> liked_senders;
  {
    auto stmt = Statement::prepare(*held,
                                   "SELECT DISTINCT m.sender_peer_id\n"
                                   "FROM likes l\n"
                                   "INNER JOIN messages m ON l.group_id = m.group_id AND l.message_id = m.id\n"
                                   "WHERE l.group_id = ?1 AND l.voter_peer_id = ?2");
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_all(group_id, peer_id); !bound) return bound.error();
    each_row(*stmt, [&](const Statement& s) {
      if (auto liked = s.blob(0)) liked_senders.insert(std::move(*liked));
    });
  }
  double total = 0.0;
  for (const auto& [voter, score] : received) {
    if (!liked_senders.empty()) {
      // Likes exchanged both ways count for neither side.
      // A voter text that is not a peer id cannot be one of those senders.
      if (auto voter_id = crypto::PeerId::from_text(voter);
          voter_id && liked_senders.contains(voter_id->to_bytes())) {
        continue;
      }
    }
    total += score;
  }
  return total;
}

Result<double> Store::sum_reports_against_sender(std::string_view group_id, std::string_view peer_hex) {
  const std::optional<Bytes> sender = sender_bytes(peer_hex);
  if (!sender) return 0.0;
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held,
                                 "SELECT COALESCE(SUM(r.reporter_score), 0.0)\n"
                                 "FROM messages m\n"
                                 "INNER JOIN reports r ON r.group_id = m.group_id AND r.message_id = m.id\n"
                                 "WHERE m.group_id = ?1 AND m.sender_peer_id = ?2");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(group_id, *sender); !bound) return bound.error();
  if (auto row = stmt->step_row(); !row) return row.error();
  return query::number(*stmt, 0);
}

Result<std::optional<std::int64_t>> Store::last_report_against_sender(std::string_view group_id,
                                                                      std::string_view peer_hex) {
  const std::optional<Bytes> sender = sender_bytes(peer_hex);
  if (!sender) return std::optional<std::int64_t>();
  auto held = lock_reader();
  auto stmt = Statement::prepare(*held,
                                 "SELECT MAX(r.timestamp)\n"
                                 "FROM messages m\n"
                                 "INNER JOIN reports r ON r.group_id = m.group_id AND r.message_id = m.id\n"
                                 "WHERE m.group_id = ?1 AND m.sender_peer_id = ?2");
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_all(group_id, *sender); !bound) return bound.error();
  if (auto row = stmt->step_row(); !row) return row.error();
  if (stmt->column_type(0) == ColumnType::kNull) return std::optional<std::int64_t>();
  auto latest = stmt->integer(0);
  if (!latest) return latest.error();
  return std::optional<std::int64_t>(*latest);
}

}  // namespace quorbelle::store
