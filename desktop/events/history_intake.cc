/*
 * Screens a page of history rows, stores what is left and logs the tallies of both steps.
 * Screening edits the caller's vector in place, and storing then works on that shortened vector,
 * so the indexes in RowsTaken::stored refer to the screened rows and not to the page as it
 * arrived. The logging functions only read the tallies.
 */
#include "desktop/events/history_intake.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/encoding.h"
#include "core/log/log.h"
#include "desktop/events/deletion.h"

namespace quorbelle::events {

namespace {

std::string_view head(std::string_view id) { return id.substr(0, 8); }

}  // namespace

Screening screen_history_rows(store::Store& store, std::string_view group_id,
                              std::vector<wire::ChatMessage>& rows, ByteView own, std::int64_t now) {
  Screening out;
  std::optional<std::int64_t> first_second;
  bool one_second = true;
  std::vector<std::string> own_ids;
  std::erase_if(rows, [&](wire::ChatMessage& m) {
    // A row without an id is counted here too, although its group may be the right one.
    if (m.group_id != group_id || m.id.empty()) {
      ++out.other_group;
      return true;
    }
    // This comes before the key is taken: a far-future stamp must not become `last`, which the
    // caller reports as the page's end.
    if (dated_too_far_ahead(m.timestamp, now)) {
      ++out.ahead;
      return true;
    }
    wire::MessageKey key = wire::key_of(m);
    if (!first_second) first_second = m.timestamp;
    if (m.timestamp != *first_second) one_second = false;
    // Keeps the greatest key, not the final row's, so an unsorted page works: stamps 100, 102, 101
    // give 102. Own rows count as well, since they are removed only below.
    if (!out.last || *out.last < key) out.last = std::move(key);
    // Without the empty check, an empty `own` would match every row whose sender is empty.
    if (!own.empty() && std::ranges::equal(m.sender_peer_id, own)) {
      own_ids.push_back(m.id);
      return true;
    }
    // A malformed media id costs the row only that field; the message itself stays.
    if (!m.media_cid.empty() && !is_lower_hex_id(m.media_cid)) m.media_cid.clear();
    return false;
  });
  // one_second starts out true, so a page with no usable row has to be excluded here.
  out.one_second = out.last.has_value() && one_second;
  // Rows in this node's name that it holds are its own messages come back: no
  // claim. The others were never sent by it.
  if (!own_ids.empty()) {
    auto held = store.messages().stored_message_ids(group_id, own_ids);
    // If the lookup fails, `known` is empty and every own id counts as a claim. That alters only
    // the tally, as the rows are already gone. With ids a, b, c and only a held, as_own is 2.
    const std::unordered_set<std::string> known =
        held ? std::unordered_set<std::string>(held->begin(), held->end())
             : std::unordered_set<std::string>{};
    out.as_own = static_cast<std::size_t>(std::count_if(
        own_ids.begin(), own_ids.end(), [&](const std::string& id) { return known.count(id) == 0; }));
  }
  return out;
}

void log_screening(const Screening& s, std::string_view target, std::string_view source,
                   std::string_view group_id) {
  if (s.other_group > 0) {
    log::warn(target, "[SYNC] Dropped {} messages of other groups in the page of group {} from {}",
              s.other_group, head(group_id), source);
  }
  if (s.ahead > 0) {
    log::warn(target,
              "[SYNC] Refused {} messages from {} in the page of group {}: dated more than an hour ahead",
              s.ahead, source, head(group_id));
  }
  if (s.as_own > 0) {
    log::warn(target,
              "[SYNC] Refused {} messages from {} in the page of group {}: they claim this node as sender",
              s.as_own, source, head(group_id));
  }
}

RowsTaken store_history_rows(store::Store& store, std::string_view group_id,
                             const std::vector<wire::ChatMessage>& rows, ByteView source) {
  RowsTaken out;
  if (rows.empty()) return out;
  auto sorted = store.messages().store_history_page(group_id, rows, source);
  // When the whole call fails, every row counts as failed, which the caller recognises by failed
  // equalling the page size.
  if (!sorted) {
    out.failed = rows.size();
    return out;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Relies on one result per row, in the order of `rows`.
    switch ((*sorted)[i]) {
      case store::Received::kStored: out.stored.push_back(i); break;
      // A replaced row is in both tallies: three new rows, one replaced and one known give four
      // stored and one replaced.
      case store::Received::kReplaced:
        out.stored.push_back(i);
        ++out.replaced;
        break;
      case store::Received::kOtherSender: ++out.other_sender; break;
      case store::Received::kDeleted: ++out.deleted; break;
      case store::Received::kNotJoined: ++out.not_joined; break;
      case store::Received::kFailed: ++out.failed; break;
      // Rows already held are no failure and enter no tally, so the tallies may add up to less
      // than the page.
      case store::Received::kKnown:
      case store::Received::kRepeated: break;
    }
  }
  return out;
}

void log_rows_taken(const RowsTaken& t, std::string_view target, std::string_view source,
                    std::string_view group_id) {
  if (t.not_joined > 0) {
    log::info(target, "[SYNC] Page of group {} from {} not stored: the group is not joined", head(group_id),
              source);
  }
  if (t.other_sender > 0) {
    log::warn(
        target,
        "[SYNC] Refused {} messages from {} that restate stored messages of group {} under another sender",
        t.other_sender, source, head(group_id));
  }
  if (t.deleted > 0) {
    log::info(target, "[SYNC] Passed over {} messages of group {} from {}: their senders deleted them",
              t.deleted, head(group_id), source);
  }
  if (t.replaced > 0) {
    log::info(target,
              "[SYNC] {} messages of group {} that only hearsay held were replaced by the copy from {}",
              t.replaced, head(group_id), source);
  }
  if (t.failed > 0) {
    log::warn(target, "[SYNC] {} messages of the page of group {} from {} could not be stored", t.failed,
              head(group_id), source);
  }
}

}  // namespace quorbelle::events
