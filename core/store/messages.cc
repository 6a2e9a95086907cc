// Messages table: the upsert every writer uses, deletion, pages and lookups; the
// nerve outbox.
#include "core/store/messages.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/runtime/wall_clock.h"
#include "core/store/groups.h"
#include "core/store/history.h"
#include "core/store/rows.h"

namespace quorbelle::store {
namespace {

using wire::ChatMessage;

// A message id is public, so anyone can publish a "copy" of a stored message. On
// conflict the stored row keeps everything it says, author included (who may
// delete a message is decided by sender_peer_id, and reports count against it);
// a copy only fills fields the stored row left empty, such as the thumbnail that
// a history-sync copy travels without.
#define QB_FILL_TEXT(col) #col " = CASE WHEN length(messages." #col ") = 0 THEN excluded." #col " ELSE messages." #col " END, "
#define QB_FILL_INT(col) #col " = CASE WHEN messages." #col " = 0 THEN excluded." #col " ELSE messages." #col " END, "
constexpr std::string_view kUpsertMessage =
    "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, reply_to_id, media_cid, "
    "media_type, media_filename, media_size, media_width, media_height, thumb_cid, thumb_data, hls_manifest, "
    "hls_init_cid, hls_segment_cids, reshare_of_msg_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
    "ON CONFLICT(group_id, id) DO UPDATE SET "
    QB_FILL_TEXT(sender_name)
    QB_FILL_INT(timestamp)
    QB_FILL_TEXT(text)
    QB_FILL_TEXT(reply_to_id)
    QB_FILL_TEXT(media_cid)
    QB_FILL_TEXT(media_type)
    QB_FILL_TEXT(media_filename)
    QB_FILL_INT(media_size)
    QB_FILL_INT(media_width)
    QB_FILL_INT(media_height)
    QB_FILL_TEXT(thumb_cid)
    QB_FILL_TEXT(thumb_data)
    QB_FILL_TEXT(hls_manifest)
    QB_FILL_TEXT(hls_init_cid)
    QB_FILL_TEXT(hls_segment_cids)
    "reshare_of_msg_id = CASE WHEN length(messages.reshare_of_msg_id) = 0 THEN excluded.reshare_of_msg_id "
    "ELSE messages.reshare_of_msg_id END";
#undef QB_FILL_TEXT
#undef QB_FILL_INT

// The size a message adds to its group's figures: its claim, at most the bound.
// A stored size is the unsigned claim's bits, so a negative one is a huge claim.
std::int64_t counted_size(std::uint64_t claimed) {
  return static_cast<std::int64_t>(std::min(claimed, kMaxCountedMediaSize));
}
std::int64_t counted_size(std::int64_t stored) { return counted_size(static_cast<std::uint64_t>(stored)); }

constexpr auto kMaxTotal = static_cast<std::int64_t>(kMaxGroupTotalSize);

// Running totals are held within kMaxGroupTotalSize; a total that an earlier
// version let turn into a float comes back to the bound with the next change.
constexpr std::string_view kUpsertStats =
    "INSERT INTO group_stats (group_id, message_count, total_size) "
    "VALUES (?1, ?2, ?3) "
    "ON CONFLICT(group_id) DO UPDATE SET "
    "message_count = MAX(0, message_count + excluded.message_count), "
    "total_size = MIN(MAX(0, MIN(total_size, ?4) + excluded.total_size), ?4)";
constexpr std::string_view kLowerStats =
    "UPDATE group_stats SET message_count = MAX(0, message_count - 1), "
    "total_size = MAX(0, MIN(total_size, ?3) - ?1) WHERE group_id = ?2";

// What the upkeep needs to know of a stored message; absent when it is not stored.
struct StoredRow {
  std::int64_t media_size = 0;
  bool no_segments = false;
  Bytes sender;
};

Result<std::optional<StoredRow>> stored_row(Connection& conn, std::string_view group_id,
                                            std::string_view message_id) {
  return query_optional(conn,
                        "SELECT media_size, length(hls_segment_cids) = 0, sender_peer_id FROM messages "
                        "WHERE id = ?1 AND group_id = ?2",
                        as_record<StoredRow, std::int64_t, bool, Bytes>, message_id, group_id);
}

// The row itself, without the upkeep that goes with it, on the upsert statement
// the caller prepared (once for a whole page, which may write thousands of rows).
Status write_row(Statement& upsert, const ChatMessage& m, const std::string& segments) {
  upsert.reset();
  if (auto bound = upsert.bind_all(m.id, m.group_id, m.sender_peer_id, m.sender_name, m.timestamp, m.text,
                                   m.reply_to_id, m.media_cid, m.media_type, m.media_filename,
                                   static_cast<std::int64_t>(m.media_size), m.media_width, m.media_height,
                                   m.thumb_cid, m.thumb_data, m.hls_manifest, m.hls_init_cid, segments,
                                   m.reshare_of_msg_id);
      !bound) {
    return bound;
  }
  return upsert.run();
}

Status write_row(Connection& conn, const ChatMessage& m, const std::string& segments) {
  auto upsert = Statement::prepare(conn, kUpsertMessage);
  if (!upsert) return upsert.error();
  return write_row(*upsert, m, segments);
}

// The upsert and the upkeep that goes with it, inside the caller's transaction,
// given what is stored under the message's id.
Status upsert_message(Connection& conn, const ChatMessage& m, const Result<std::optional<StoredRow>>& stored) {
  if (!stored) return stored.error();
  const std::string segments = join_segment_cids(m.hls_segment_cids);
  if (auto upserted = write_row(conn, m, segments); !upserted) return upserted;

  const bool existing = stored->has_value();
  // The upsert keeps a stored segment list and fills only an empty one.
  if (!segments.empty() && (!existing || (*stored)->no_segments)) {
    if (auto s = add_hls_segments(conn, m.group_id, m.id, m.hls_segment_cids); !s) return s;
  }
  const std::int64_t count_delta = existing ? 0 : 1;
  // Likewise a stored size, filling only one that was 0.
  const std::int64_t size_delta = existing && (*stored)->media_size != 0 ? 0 : counted_size(m.media_size);
  return run(conn, kUpsertStats, m.group_id, count_delta, size_delta, kMaxTotal);
}

Status upsert_message(Connection& conn, const ChatMessage& m) {
  return upsert_message(conn, m, stored_row(conn, m.group_id, m.id));
}

// Removes the stored row and lowers the figures, inside the caller's transaction.
Status erase_message(Connection& conn, std::string_view group_id, std::string_view message_id,
                     const StoredRow& stored) {
  if (auto s = run(conn, "DELETE FROM messages WHERE id = ?1 AND group_id = ?2", message_id, group_id); !s) return s;
  if (auto s = drop_hls_segments(conn, group_id, message_id); !s) return s;
  if (auto s = run(conn, "DELETE FROM hearsay WHERE group_id = ?1 AND message_id = ?2", group_id, message_id); !s) {
    return s;
  }
  return run(conn, kLowerStats, counted_size(stored.media_size), group_id, kMaxTotal);
}

Result<bool> group_held(Connection& conn, std::string_view group_id) {
  auto row = query_optional<std::int64_t>(conn, "SELECT 1 FROM groups WHERE id = ?1", group_id);
  if (!row) return row.error();
  return row->has_value();
}

// ---- hearsay: rows whose only word is another peer's

// What a copy of a message says, for telling copies that agree from copies that
// differ: everything but the inline preview, which history copies may leave out.
Bytes content_digest(const ChatMessage& m) {
  ChatMessage c = m;
  c.thumb_data.clear();
  const Bytes encoded = c.encode();
  const Sha256Digest d = sha256(encoded);
  return Bytes(d.begin(), d.end());
}

struct Voucher {
  Bytes source;
  Bytes digest;
};

Result<std::vector<Voucher>> vouchers(Connection& conn, std::string_view group_id, std::string_view message_id) {
  return query_list(conn, "SELECT source, digest FROM hearsay WHERE group_id = ?1 AND message_id = ?2",
                    as_record<Voucher, Bytes, Bytes>, group_id, message_id);
}

// A source's word about a row; each source counts once, and a row keeps at most
// kVouchersPerRow of them.
constexpr std::size_t kVouchersPerRow = 8;

Status add_voucher(Connection& conn, std::string_view group_id, std::string_view message_id, ByteView source,
                   const Bytes& digest, const std::vector<Voucher>& known) {
  for (const Voucher& v : known) {
    if (std::equal(v.source.begin(), v.source.end(), source.begin(), source.end())) return {};
  }
  if (known.size() >= kVouchersPerRow) return {};
  return run(conn, "INSERT OR REPLACE INTO hearsay (group_id, message_id, source, digest) VALUES (?1, ?2, ?3, ?4)",
             group_id, message_id, source, digest);
}

std::size_t agreeing(const std::vector<Voucher>& known, const Bytes& digest) {
  return static_cast<std::size_t>(
      std::count_if(known.begin(), known.end(), [&](const Voucher& v) { return v.digest == digest; }));
}

Result<ChatMessage> stored_message(Connection& conn, std::string_view group_id, std::string_view message_id) {
  std::string sql(kMessageColumns);
  sql += " FROM messages WHERE id = ?1 AND group_id = ?2";
  return query_one(conn, sql, message_from_row, message_id, group_id);
}

// The stored row gives way to `m`: removed (with its figures and its hearsay)
// and `m` written in its place.
Status replace_row(Connection& conn, const ChatMessage& m, const StoredRow& stored) {
  if (auto s = erase_message(conn, m.group_id, m.id, stored); !s) return s;
  return upsert_message(conn, m, std::optional<StoredRow>());
}

bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A gossip copy and a stored row dated this close to now are one message on its
// way: a page that named its id first (under another sender, or with another
// text) must not keep it out.
constexpr std::int64_t kInTransitSeconds = 600;

bool in_transit(std::int64_t timestamp, std::int64_t now) {
  return timestamp >= now - kInTransitSeconds && timestamp <= now + kInTransitSeconds;
}

// A page's message against a stored row of its id, inside the caller's
// transaction. `source` is the answering peer (or the nerve that listed it);
// a row whose sender is that peer is its own word, any other is hearsay.
Result<Received> take_stored_copy(Connection& conn, const ChatMessage& m, ByteView source, const StoredRow& stored) {
  auto known = vouchers(conn, m.group_id, m.id);
  if (!known) return known.error();
  if (known->empty()) return same_bytes(stored.sender, m.sender_peer_id) ? Received::kKnown : Received::kOtherSender;
  if (same_bytes(source, m.sender_peer_id)) {
    if (auto s = replace_row(conn, m, stored); !s) return s.error();
    return Received::kReplaced;
  }
  const Bytes digest = content_digest(m);
  auto current = stored_message(conn, m.group_id, m.id);
  if (!current) return current.error();
  const Bytes stored_digest = content_digest(*current);
  if (auto s = add_voucher(conn, m.group_id, m.id, source, digest, *known); !s) return s.error();
  if (digest == stored_digest) return Received::kKnown;
  auto now_known = vouchers(conn, m.group_id, m.id);
  if (!now_known) return now_known.error();
  if (agreeing(*now_known, digest) <= agreeing(*now_known, stored_digest)) return Received::kOtherSender;
  // More sources agree on this copy than on the stored one: it takes the row's
  // place, still as hearsay, with every word given so far.
  if (auto s = replace_row(conn, m, stored); !s) return s.error();
  for (const Voucher& v : *now_known) {
    if (auto s = add_voucher(conn, m.group_id, m.id, v.source, v.digest, {}); !s) return s.error();
  }
  return Received::kReplaced;
}

// A page's new message, inside the caller's transaction: written, and its
// source's word kept when it speaks of another sender.
Status take_new_copy(Connection& conn, const ChatMessage& m, ByteView source) {
  if (auto s = upsert_message(conn, m, std::optional<StoredRow>()); !s) return s;
  if (same_bytes(source, m.sender_peer_id)) return {};
  return add_voucher(conn, m.group_id, m.id, source, content_digest(m), {});
}

// Sorts one message of a page against the store and stores it when it is new,
// inside the caller's transaction.
Result<Received> take_page_message(Connection& conn, const ChatMessage& m, ByteView source) {
  auto deleted = deletion_stands(conn, m.group_id, m.id, m.sender_peer_id);
  if (!deleted) return deleted.error();
  if (*deleted) return Received::kDeleted;
  auto stored = stored_row(conn, m.group_id, m.id);
  if (!stored) return stored.error();
  if (*stored) return take_stored_copy(conn, m, source, **stored);
  if (auto s = take_new_copy(conn, m, source); !s) return s.error();
  return Received::kStored;
}

// How many ids one look-up statement names: its text stays the same for every
// chunk (the last one padded with NULL, which matches nothing), so that it is
// compiled once, and its parameters stay far below SQLite's limit.
constexpr std::size_t kIdsPerLookup = 250;

const std::string& stored_senders_sql() {
  static const std::string sql = [] {
    std::string out = "SELECT id, sender_peer_id FROM messages WHERE group_id = ?1 AND id IN (";
    for (std::size_t i = 0; i < kIdsPerLookup; ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("?{}", i + 2);
    }
    out += ')';
    return out;
  }();
  return sql;
}

// The senders of those of `ids` stored in the group, inside the caller's
// transaction: a statement per chunk of ids, not one per id.
Result<std::unordered_map<std::string, Bytes>> stored_senders(Connection& conn, std::string_view group_id,
                                                              std::span<const std::string_view> ids) {
  std::unordered_map<std::string, Bytes> out;
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerLookup) {
    auto stmt = prepare(conn, stored_senders_sql(), group_id);
    if (!stmt) return stmt.error();
    for (std::size_t k = 0; k < kIdsPerLookup; ++k) {
      const int index = static_cast<int>(k) + 2;
      auto bound = at + k < ids.size() ? stmt->bind(index, ids[at + k]) : stmt->bind_null(index);
      if (!bound) return bound.error();
    }
    Status status = stmt->each_row([&](const Statement& row) -> Status {
      auto id = row.get<std::string>(0);
      if (!id) return id.error();
      auto sender = row.get<Bytes>(1);
      if (!sender) return sender.error();
      out.insert_or_assign(std::move(*id), std::move(*sender));
      return {};
    });
    if (!status) return status.error();
  }
  return out;
}

// The messages of a page against the store, inside the caller's transaction:
// the page's stored ids found by one look-up per chunk; the new ones are written
// with one prepared statement and the group's figures raised once for all of
// them, the stored ones sorted one by one.
Result<std::vector<Received>> take_page(Connection& conn, std::string_view group_id, std::span<const ChatMessage> page,
                                        ByteView source, std::vector<Received> taken) {
  std::vector<std::string_view> ids;
  ids.reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (taken[i] == Received::kStored) ids.push_back(page[i].id);
  }
  auto held = stored_senders(conn, group_id, ids);
  if (!held) return held.error();
  auto upsert = Statement::prepare(conn, kUpsertMessage);
  if (!upsert) return upsert.error();
  std::int64_t added = 0;
  std::int64_t added_size = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (taken[i] != Received::kStored) continue;
    const ChatMessage& m = page[i];
    auto deleted = deletion_stands(conn, group_id, m.id, m.sender_peer_id);
    if (!deleted) return deleted.error();
    if (*deleted) {
      taken[i] = Received::kDeleted;
      continue;
    }
    if (held->count(m.id) != 0) {
      auto stored = stored_row(conn, group_id, m.id);
      if (!stored) return stored.error();
      if (!*stored) return Error(ErrorCode::kInternal, "stored row went during its page");
      auto sorted = take_stored_copy(conn, m, source, **stored);
      if (!sorted) return sorted.error();
      taken[i] = *sorted;
      continue;
    }
    const std::string segments = join_segment_cids(m.hls_segment_cids);
    if (auto s = write_row(*upsert, m, segments); !s) return s.error();
    if (!segments.empty()) {
      if (auto s = add_hls_segments(conn, m.group_id, m.id, m.hls_segment_cids); !s) return s.error();
    }
    if (!same_bytes(source, m.sender_peer_id)) {
      if (auto s = add_voucher(conn, group_id, m.id, source, content_digest(m), {}); !s) return s.error();
    }
    ++added;
    // Each size is at most the bound, so the sum held at it never overflows.
    added_size = std::min(added_size + counted_size(m.media_size), kMaxTotal);
  }
  if (added > 0) {
    if (auto s = run(conn, kUpsertStats, group_id, added, added_size, kMaxTotal); !s) return s.error();
  }
  return taken;
}

// A whole-message query: the 19 columns, then `tail`; the first row that does
// not map fails the query. `limit` is the page size the caller asked for.
template <class... Args>
Result<std::vector<ChatMessage>> query_messages(Connection& conn, std::int64_t limit, std::string_view tail,
                                                const Args&... args) {
  std::string sql(kMessageColumns);
  sql += ' ';
  sql += tail;
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return stmt.error();
  std::vector<ChatMessage> out;
  // Pages are small and their size is known: one allocation instead of moving
  // whole messages through every growth step.
  out.reserve(limit > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(limit, 2000)) : 16);
  Status status = stmt->each_row([&](const Statement& row) -> Status {
    auto message = message_from_row(row);
    if (!message) return message.error();
    out.push_back(std::move(*message));
    return {};
  });
  if (!status) return status.error();
  return out;
}

Result<std::vector<ChatMessage>> reversed(Result<std::vector<ChatMessage>> page) {
  if (page) std::reverse(page->begin(), page->end());
  return page;
}

}  // namespace

Status Messages::insert_message(const ChatMessage& m) {
  return db_.write([&](Connection& conn) { return upsert_message(conn, m); });
}

Status Messages::insert_messages(std::span<const ChatMessage> messages) {
  return db_.write([&](Connection& conn) -> Status {
    for (const ChatMessage& m : messages) {
      if (auto s = upsert_message(conn, m); !s) return s;
    }
    return {};
  });
}

Result<bool> Messages::set_message_hls(std::string_view group_id, std::string_view message_id,
                                       std::string_view manifest, std::string_view init_cid,
                                       std::span<const std::string> segment_cids) {
  const std::string segments = join_segment_cids({segment_cids.begin(), segment_cids.end()});
  return db_.write([&](Connection& conn) -> Result<bool> {
    auto changed = execute(conn,
                           "UPDATE messages SET hls_manifest = ?3, hls_init_cid = ?4, hls_segment_cids = ?5 "
                           "WHERE group_id = ?1 AND id = ?2",
                           group_id, message_id, manifest, init_cid, segments);
    if (!changed) return changed.error();
    if (*changed == 0) return false;
    if (auto s = drop_hls_segments(conn, group_id, message_id); !s) return s.error();
    if (auto s = add_hls_segments(conn, group_id, message_id, {segment_cids.begin(), segment_cids.end()}); !s) {
      return s.error();
    }
    return true;
  });
}

Status erase_message_row(Connection& conn, std::string_view group_id, std::string_view message_id,
                         std::int64_t media_size) {
  StoredRow stored;
  stored.media_size = media_size;
  return erase_message(conn, group_id, message_id, stored);
}

Status Messages::delete_message(std::string_view group_id, std::string_view message_id) {
  return db_.write([&](Connection& conn) -> Status {
    auto stored = stored_row(conn, group_id, message_id);
    if (!stored) return stored.error();
    if (!*stored) return {};
    return erase_message(conn, group_id, message_id, **stored);
  });
}

Result<Received> Messages::store_received(const ChatMessage& m, std::int64_t now) {
  return db_.write([&](Connection& conn) -> Result<Received> {
    auto held = group_held(conn, m.group_id);
    if (!held) return held.error();
    if (!*held) return Received::kNotJoined;
    auto deleted = deletion_stands(conn, m.group_id, m.id, m.sender_peer_id);
    if (!deleted) return deleted.error();
    if (*deleted) return Received::kDeleted;
    auto stored = stored_row(conn, m.group_id, m.id);
    if (!stored) return stored.error();
    if (*stored) {
      auto known = vouchers(conn, m.group_id, m.id);
      if (!known) return known.error();
      if (!known->empty()) {
        // A row only a page vouched for gives way to its sender's own copy, and
        // to any publisher's while the message is on its way and no second
        // source agreed with the page.
        const bool own = same_bytes((*stored)->sender, m.sender_peer_id);
        bool unconfirmed = false;
        if (!own) {
          auto current = stored_message(conn, m.group_id, m.id);
          if (!current) return current.error();
          unconfirmed = agreeing(*known, content_digest(*current)) <= 1 && in_transit(current->timestamp, now) &&
                        in_transit(m.timestamp, now);
        }
        if (!own && !unconfirmed) return Received::kOtherSender;
        if (auto s = replace_row(conn, m, **stored); !s) return s.error();
        return Received::kReplaced;
      }
      if (!same_bytes((*stored)->sender, m.sender_peer_id)) return Received::kOtherSender;
    }
    if (auto s = upsert_message(conn, m, stored); !s) return s.error();
    return Received::kStored;
  });
}

Result<std::vector<Received>> Messages::store_history_page(std::string_view group_id,
                                                           std::span<const ChatMessage> page, ByteView source) {
  // Which messages the page's own order leaves to be written: one per id, of the group.
  std::vector<Received> out(page.size(), Received::kStored);
  std::unordered_set<std::string_view> seen;
  seen.reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i].group_id != group_id) {
      out[i] = Received::kNotJoined;
    } else if (!seen.insert(page[i].id).second) {
      out[i] = Received::kRepeated;
    }
  }
  auto whole = db_.write([&](Connection& conn) -> Result<std::vector<Received>> {
    auto held = group_held(conn, group_id);
    if (!held) return held.error();
    if (!*held) return std::vector<Received>(page.size(), Received::kNotJoined);
    return take_page(conn, group_id, page, source, out);
  });
  if (whole) return whole;
  // One transaction per message: a write that fails costs only its own message.
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (out[i] != Received::kStored) continue;
    auto r = db_.write([&](Connection& conn) { return take_page_message(conn, page[i], source); });
    out[i] = r ? *r : Received::kFailed;
  }
  return out;
}

Result<std::vector<ChatMessage>> Messages::list_recent_messages(std::string_view group_id, std::int64_t limit) {
  return db_.read([&](Connection& conn) {
    return reversed(query_messages(
        conn, limit, "FROM messages WHERE group_id = ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2",
        group_id, limit));
  });
}

Result<std::vector<ChatMessage>> Messages::list_messages_before(std::string_view group_id, std::int64_t before_ts,
                                                                std::string_view before_id, std::int64_t limit) {
  return db_.read([&](Connection& conn) {
    return reversed(query_messages(conn, limit,
                                   "FROM messages WHERE group_id = ?1 AND (timestamp < ?2 OR (timestamp = ?2 AND id < ?3)) "
                                   "ORDER BY timestamp DESC, id DESC LIMIT ?4",
                                   group_id, before_ts, before_id, limit));
  });
}

Result<std::vector<ChatMessage>> Messages::list_messages_after(std::string_view group_id, std::int64_t after_ts,
                                                               std::int64_t limit) {
  return db_.read([&](Connection& conn) {
    return query_messages(
        conn, limit, "FROM messages WHERE group_id = ?1 AND timestamp > ?2 ORDER BY timestamp ASC, id ASC LIMIT ?3",
        group_id, after_ts, limit);
  });
}

Result<std::vector<ChatMessage>> Messages::list_messages_after_key(std::string_view group_id, std::int64_t after_ts,
                                                                   std::string_view after_id, std::int64_t limit) {
  return db_.read([&](Connection& conn) {
    return query_messages(conn, limit,
                          "FROM messages WHERE group_id = ?1 AND (timestamp > ?2 OR (timestamp = ?2 AND id > ?3)) "
                          "ORDER BY timestamp ASC, id ASC LIMIT ?4",
                          group_id, after_ts, after_id, limit);
  });
}

Result<std::vector<ChatMessage>> Messages::list_group_media_messages(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    return query_messages(conn, -1, "FROM messages WHERE group_id = ?1 AND media_cid != '' ORDER BY timestamp ASC, id ASC",
                          group_id);
  });
}

Result<std::vector<GroupMediaRow>> Messages::list_group_media_page(std::string_view group_id,
                                                                   const std::optional<MediaPageCursor>& after,
                                                                   std::int64_t limit) {
  auto read_row = [](const Statement& st) -> Result<GroupMediaRow> {
    return GroupMediaRow{st.text_or_empty(0),
                         st.integer_or(1, 0),
                         st.text_or_empty(2),
                         st.text_or_empty(3),
                         st.text_or_empty(4),
                         static_cast<std::uint64_t>(st.integer_or(5, 0)),
                         st.blob_or_empty(6)};
  };
  return db_.read([&](Connection& conn) -> Result<std::vector<GroupMediaRow>> {
    if (!after) {
      return query_list(conn,
                        "SELECT id, timestamp, media_cid, media_filename, media_type, media_size, thumb_data\n"
                        "FROM messages WHERE group_id = ?1 AND media_cid != ''\n"
                        "ORDER BY timestamp DESC, id DESC LIMIT ?2",
                        read_row, group_id, limit);
    }
    return query_list(conn,
                      "SELECT id, timestamp, media_cid, media_filename, media_type, media_size, thumb_data\n"
                      "FROM messages WHERE group_id = ?1 AND media_cid != ''\n"
                      "AND (timestamp < ?2 OR (timestamp = ?2 AND id < ?3))\n"
                      "ORDER BY timestamp DESC, id DESC LIMIT ?4",
                      read_row, group_id, after->timestamp, after->id, limit);
  });
}

Result<std::optional<ChatMessage>> Messages::get_message_by_media(std::string_view media_cid) {
  std::string sql(kMessageColumns);
  // The condition of the partial media index lets the planner use it.
  sql += " FROM messages WHERE media_cid = ?1 AND media_cid != '' LIMIT 1";
  return db_.read([&](Connection& conn) { return query_optional(conn, sql, message_from_row, media_cid); });
}

Result<std::optional<std::string>> Messages::first_message_with_media(std::string_view group_id,
                                                                      std::string_view media_cid) {
  if (media_cid.empty()) return std::optional<std::string>();
  return db_.read([&](Connection& conn) {
    return query_optional<std::string>(conn,
                                       "SELECT id FROM messages WHERE group_id = ?1 AND media_cid = ?2 AND "
                                       "media_cid != '' ORDER BY timestamp ASC, id ASC LIMIT 1",
                                       group_id, media_cid);
  });
}

Result<std::string> Messages::get_message_text(std::string_view message_id) {
  return db_.read(
      [&](Connection& conn) { return query_one<std::string>(conn, "SELECT text FROM messages WHERE id = ?1", message_id); });
}

Result<std::optional<Bytes>> Messages::get_message_sender(std::string_view group_id, std::string_view message_id) {
  return db_.read([&](Connection& conn) {
    return query_optional<Bytes>(conn, "SELECT sender_peer_id FROM messages WHERE id = ?1 AND group_id = ?2",
                                 message_id, group_id);
  });
}

Result<std::unordered_map<std::string, Bytes>> Messages::get_message_senders(std::string_view group_id,
                                                                             std::span<const std::string> message_ids) {
  return db_.read([&](Connection& conn) -> Result<std::unordered_map<std::string, Bytes>> {
    std::unordered_map<std::string, Bytes> out;
    for (const std::string& id : message_ids) {
      auto sender = query_optional<Bytes>(conn, "SELECT sender_peer_id FROM messages WHERE id = ?1 AND group_id = ?2",
                                          id, group_id);
      if (!sender) return sender.error();
      if (*sender) out.emplace(id, std::move(**sender));
    }
    return out;
  });
}

Result<std::optional<ChatMessage>> Messages::get_message(std::string_view group_id, std::string_view message_id) {
  std::string sql(kMessageColumns);
  sql += " FROM messages WHERE id = ?1 AND group_id = ?2";
  return db_.read([&](Connection& conn) { return query_optional(conn, sql, message_from_row, message_id, group_id); });
}

Result<std::optional<std::string>> Messages::latest_sender_name(ByteView sender_peer_id) {
  return db_.read([&](Connection& conn) {
    return query_optional<std::string>(
        conn, "SELECT sender_name FROM messages WHERE sender_peer_id = ?1 ORDER BY timestamp DESC LIMIT 1",
        sender_peer_id);
  });
}

Result<std::int64_t> Messages::count_group_messages(std::string_view group_id) {
  return db_.read([&](Connection& conn) {
    return query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM messages WHERE group_id = ?1", group_id);
  });
}

std::int64_t Messages::count_messages() {
  auto count = db_.read([&](Connection& conn) { return query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM messages"); });
  return count ? *count : 0;
}

std::int64_t Messages::latest_message_timestamp(std::string_view group_id) {
  auto latest = db_.read([&](Connection& conn) {
    return query_one<std::int64_t>(conn, "SELECT COALESCE(MAX(timestamp), 0) FROM messages WHERE group_id = ?1",
                                   group_id);
  });
  return latest ? *latest : 0;
}

std::int64_t Messages::latest_message_timestamp_until(std::string_view group_id, std::int64_t until,
                                                      ByteView not_from) {
  auto latest = db_.read([&](Connection& conn) {
    if (!not_from.empty()) {
      return query_one<std::int64_t>(conn,
                                     "SELECT COALESCE(MAX(timestamp), 0) FROM messages WHERE group_id = ?1 AND "
                                     "timestamp <= ?2 AND sender_peer_id != ?3",
                                     group_id, until, not_from);
    }
    return query_one<std::int64_t>(
        conn, "SELECT COALESCE(MAX(timestamp), 0) FROM messages WHERE group_id = ?1 AND timestamp <= ?2", group_id,
        until);
  });
  return latest ? *latest : 0;
}

Result<std::vector<std::string>> Messages::stored_message_ids(std::string_view group_id,
                                                              std::span<const std::string> ids) {
  if (ids.empty()) return std::vector<std::string>{};
  const std::string list = nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump();
  return db_.read([&](Connection& conn) {
    return query_list<std::string>(
        conn, "SELECT id FROM messages WHERE group_id = ?1 AND id IN (SELECT value FROM json_each(?2))", group_id,
        list);
  });
}

Result<std::vector<GroupWithMedia>> Messages::list_groups_with_media(std::string_view media_cid) {
  return db_.read([&](Connection& conn) {
    return query_list(conn,
                      "SELECT DISTINCT m.group_id, COALESCE(d.name, g.name, m.group_id) "
                      "FROM messages m "
                      "LEFT JOIN directory d ON d.id = m.group_id "
                      "LEFT JOIN groups g ON g.id = m.group_id "
                      "WHERE m.media_cid = ?1 AND m.media_cid != ''",
                      as_record<GroupWithMedia, std::string, std::string>, media_cid);
  });
}

// ---- Nerve outbox ----

Status Messages::nerve_outbox_enqueue(std::string_view msg_id, std::string_view group_id, ByteView envelope) {
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) {
    return run(conn,
               "INSERT OR IGNORE INTO nerve_outbox (msg_id, group_id, envelope, attempts, created_at, "
               "last_attempt) VALUES (?1, ?2, ?3, 0, ?4, 0)",
               msg_id, group_id, envelope, now);
  });
}

Result<std::vector<OutboxEntry>> Messages::nerve_outbox_pending(std::int64_t limit) {
  return db_.read([&](Connection& conn) {
    return query_list(conn,
                      "SELECT msg_id, group_id, envelope, attempts FROM nerve_outbox ORDER BY created_at ASC LIMIT ?1",
                      as_record<OutboxEntry, std::string, std::string, Bytes, std::int64_t>, limit);
  });
}

Result<std::vector<OutboxEntry>> Messages::nerve_outbox_page(const std::optional<OutboxCursor>& after,
                                                           std::int64_t limit) {
  constexpr auto kRow = as_record<OutboxEntry, std::string, std::string, Bytes, std::int64_t, std::int64_t>;
  return db_.read([&](Connection& conn) -> Result<std::vector<OutboxEntry>> {
    if (!after) {
      return query_list(conn,
                        "SELECT msg_id, group_id, envelope, attempts, created_at FROM nerve_outbox "
                        "ORDER BY created_at ASC, msg_id ASC LIMIT ?1",
                        kRow, limit);
    }
    auto rows = query_list(conn,
                           "SELECT msg_id, group_id, envelope, attempts, created_at FROM nerve_outbox "
                           "WHERE created_at > ?1 OR (created_at = ?1 AND msg_id > ?2) "
                           "ORDER BY created_at ASC, msg_id ASC LIMIT ?3",
                           kRow, after->created_at, after->msg_id, limit);
    if (!rows) return rows;
    const auto taken = static_cast<std::int64_t>(rows->size());
    if (limit >= 0 && taken >= limit) return rows;
    auto wrapped = query_list(conn,
                              "SELECT msg_id, group_id, envelope, attempts, created_at FROM nerve_outbox "
                              "WHERE created_at < ?1 OR (created_at = ?1 AND msg_id <= ?2) "
                              "ORDER BY created_at ASC, msg_id ASC LIMIT ?3",
                              kRow, after->created_at, after->msg_id, limit < 0 ? limit : limit - taken);
    if (!wrapped) return wrapped;
    for (auto& row : *wrapped) rows->push_back(std::move(row));
    return rows;
  });
}

Status Messages::nerve_outbox_mark_attempt(std::string_view msg_id) {
  const std::int64_t now = runtime::unix_seconds();
  return db_.write([&](Connection& conn) {
    return run(conn, "UPDATE nerve_outbox SET attempts = attempts + 1, last_attempt = ?2 WHERE msg_id = ?1", msg_id,
               now);
  });
}

Status Messages::nerve_outbox_remove(std::string_view msg_id) {
  return db_.write([&](Connection& conn) { return run(conn, "DELETE FROM nerve_outbox WHERE msg_id = ?1", msg_id); });
}

}  // namespace quorbelle::store
