// Likes and reports carried by history pages. Whoever relays a page, a record
// counts only when its author signed it, and it is weighed with the author's
// reputation as this node computes it: the score written in the record is the
// relaying peer's word and is not taken. A stored report can bring its message's
// weighted sum to the hiding threshold, which records the tombstone at once.

#include "core/base/encoding.h"
#include "core/log/log.h"
#include "core/store/reputation.h"
#include "core/wire/record_batch.h"
#include "desktop/events/moderation.h"
#include "desktop/events/sync_events.h"
#include "desktop/state/moderation_checks.h"

namespace quorbelle::events {

namespace {

// History batches name the author by its text form. The author as a peer id, when
// the text is one.
std::optional<PeerId> author_of(ByteView text_bytes) {
  const std::string text(text_bytes.begin(), text_bytes.end());
  auto peer = PeerId::from_text(text);
  if (!peer) return std::nullopt;
  return *peer;
}

bool verified(const std::optional<PeerId>& author, ByteView signature, std::string_view kind,
              std::string_view message_id, std::string_view group_id, std::int64_t timestamp) {
  if (!author) return false;
  return state::verify_signed_fields(author->to_bytes(), signature, kind, message_id, group_id, timestamp);
}

void log_counts(std::string_view kind, std::size_t imported, std::size_t rejected, const PeerId& peer) {
  if (imported != 0) log::info(kTarget, "[SYNC] Imported {} new {} from {}", imported, kind, peer.to_base58());
  if (rejected != 0) {
    log::warn(kTarget, "[SYNC] Rejected {} {} with invalid signatures from {}", rejected, kind, peer.to_base58());
  }
}

// Records the tombstone when the message's stored weights reach its threshold.
void hide_when_due(store::Store& store, const wire::ContentReport& r) {
  const LocalSum local = local_report_sum(store, r.group_id, r.message_id);
  if (local.hidden) (void)store.moderation().save_tombstone(r.message_id, r.group_id, local.sum, r.timestamp);
}

}  // namespace

void import_history_likes(const PeerId& peer, ByteView batch, store::Store& store) {
  std::size_t imported = 0;
  std::size_t rejected = 0;
  for (const wire::ContentLike& l : wire::decode_like_batch(batch)) {
    const auto voter = author_of(l.voter_peer_id);
    if (!verified(voter, l.signature, "like", l.message_id, l.group_id, l.timestamp)) {
      ++rejected;
      continue;
    }
    const double weight = local_author_weight(store, l.group_id, voter->to_bytes());
    auto inserted = store.moderation().insert_like(l.id, l.message_id, l.group_id, voter->to_base58(), weight,
                                                   l.timestamp, l.signature);
    if (inserted && *inserted) ++imported;
  }
  log_counts("likes", imported, rejected, peer);
}

void import_history_reports(const PeerId& peer, ByteView batch, store::Store& store) {
  std::size_t imported = 0;
  std::size_t rejected = 0;
  for (const wire::ContentReport& r : wire::decode_report_batch(batch)) {
    const auto reporter = author_of(r.reporter_peer_id);
    if (!verified(reporter, r.signature, "report", r.message_id, r.group_id, r.timestamp)) {
      ++rejected;
      continue;
    }
    const double weight = local_author_weight(store, r.group_id, reporter->to_bytes());
    auto inserted = store.moderation().insert_report(r.id, r.message_id, r.group_id, reporter->to_base58(), weight,
                                                     r.reason, r.timestamp, r.signature);
    if (!inserted || !*inserted) continue;
    ++imported;
    hide_when_due(store, r);
  }
  log_counts("reports", imported, rejected, peer);
}

}  // namespace quorbelle::events
