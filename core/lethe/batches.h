#pragma once
// The replication loop sends each peer its content ids in batches, so no single
// request outgrows what a peer answers in one go.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/crypto/peer_id.h"

namespace quorbelle::lethe {

inline constexpr std::size_t kCidBatchSize = 500;

// Every peer's list cut into consecutive batches of at most 500, in the map's
// order, a peer's batches one after the other; a peer without ids gives none.
std::vector<std::pair<crypto::PeerId, std::vector<std::string>>> batch_cids_by_peer(
    std::unordered_map<crypto::PeerId, std::vector<std::string>> cids_by_peer);

}  // namespace quorbelle::lethe
