/*
 * Copies groups, uploads and attesters into the records and texts that commands hand on. Both
 * group views go through card_of(), so a field added there reaches the directory and the trending
 * cards alike. The upload list reads the records themselves, which is why their full definition is
 * included here and not just the forward declaration of the header.
 */
#include "desktop/events/command_projections.h"

#include "desktop/state/upload_record.h"

namespace quorbelle::events {
namespace {

// The joined mark comes from the caller's set, not from the group.
ui::GroupCard card_of(const wire::Group& g, const JoinedGroupIds& joined) {
  ui::GroupCard card;
  card.id = g.id;
  card.name = g.name;
  card.description = g.description;
  card.creator_name = g.creator_name;
  card.created_at = g.created_at;
  card.tags = g.tags;
  card.member_count = g.member_count;
  card.is_joined = joined.contains(g.id);
  return card;
}

}  // namespace

std::vector<ui::GroupCard> collect_directory_cards(std::span<const wire::Group> groups,
                                                   const JoinedGroupIds& joined) {
  std::vector<ui::GroupCard> out;
  out.reserve(groups.size());
  for (const wire::Group& g : groups) out.push_back(card_of(g, joined));
  return out;
}

std::vector<ui::TrendingGroup> collect_trending_cards(std::span<const wire::Group> groups,
                                                      const JoinedGroupIds& joined) {
  std::vector<ui::TrendingGroup> out;
  out.reserve(groups.size());
  for (const wire::Group& g : groups) {
    ui::TrendingGroup card;
    // Assigns only the base part of the trending card, so its own field has to be set separately.
    static_cast<ui::GroupCard&>(card) = card_of(g, joined);
    card.activity_score = 0;
    out.push_back(std::move(card));
  }
  return out;
}

std::vector<ui::UploadProgress> collect_upload_snapshots(const UploadRegistry& uploads) {
  std::vector<ui::UploadProgress> out;
  out.reserve(uploads.size());
  for (const auto& [id, record] : uploads) {
    // A registered id may hold a null pointer; it is skipped, so the list can be shorter than the
    // registry.
    if (!record) continue;
    ui::UploadProgress p;
    p.upload_id = record->upload_id;
    p.filename = record->filename;
    p.mime_type = record->mime_type;
    p.bytes_total = record->bytes_total;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> collect_attester_ids(
    std::span<const std::pair<crypto::PeerId, std::int64_t>> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  // The number paired with each attester is dropped, and a repeated attester is listed again.
  for (const auto& [attester, at] : entries) out.push_back(attester.to_base58());
  return out;
}

}  // namespace quorbelle::events
