#pragma once
// Every CID a storage peer holds under one shard, page after page of Vezuz
// ListByShard requests through the network loop: what the Vezuz sync task asks
// of the loop's shard-listing callback.
#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/task.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::network {

namespace state = quorbelle::desktop::state;
using PeerId = crypto::PeerId;

inline constexpr std::uint32_t kShardPageLimit = 1000;
inline constexpr int kMaxShardPages = 1000;

// The CIDs in the order first received, each once; or the first failure ("Network
// task dropped" when the loop is gone), the CIDs gathered so far being dropped. The
// listing ends on a page without more, on a cursor that does not advance, or after
// 1,000 pages.
runtime::Task<Result<std::vector<std::string>>> list_shard_cids(state::NetworkHandle network, PeerId peer,
                                                                std::string shard_prefix, std::uint8_t shard_bits);

}  // namespace quorbelle::network
