#pragma once
// Projections of collections that backend commands hold into the lists they
// answer, emit or work on next: the group cards of the directory views, the
// upload list emitted when an upload starts, and two lists of the Vezuz
// commands. Each walks its input once, never changes it, and gives fresh copies
// in the input's order (a map's own order for a map).
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/ui/media_records.h"
#include "core/ui/message_records.h"
#include "core/wire/group.h"

namespace quorbelle::desktop::state {
struct UploadRecord;
}

namespace quorbelle::events {

using JoinedGroupIds = std::unordered_set<std::string>;

// One card per group, is_joined when the set holds its id (byte for byte).
std::vector<ui::GroupCard> collect_directory_cards(std::span<const wire::Group> groups,
                                                   const JoinedGroupIds& joined);
// The same cards in their trending form, activity_score 0.
std::vector<ui::TrendingGroup> collect_trending_cards(std::span<const wire::Group> groups,
                                                      const JoinedGroupIds& joined);

// One entry per registered upload with its id, name, type and total; the
// progress itself (sent bytes, speed, time left, percentage) reads 0 here, the
// progress pump reports it.
using UploadRegistry = std::unordered_map<std::string, std::shared_ptr<desktop::state::UploadRecord>>;
std::vector<ui::UploadProgress> collect_upload_snapshots(const UploadRegistry& uploads);

// The CIDs whose answer is 0: no positive answer has come for them.
template <class Map>
std::vector<std::string> collect_unavailable_cids(const Map& availability) {
  std::vector<std::string> out;
  for (const auto& [cid, answer] : availability) {
    if (answer == 0) out.push_back(cid);
  }
  return out;
}

// The attesters of one CID as base58 texts, in entry order.
std::vector<std::string> collect_attester_ids(
    std::span<const std::pair<crypto::PeerId, std::int64_t>> entries);

}  // namespace quorbelle::events
