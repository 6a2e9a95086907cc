/*
 * Cuts each peer's id list into slices of at most kCidBatchSize and moves the strings into them
 * instead of copying, which the by-value map allows.
 */
#include "core/lethe/batches.h"

#include <algorithm>
#include <iterator>

namespace quorbelle::lethe {

std::vector<std::pair<crypto::PeerId, std::vector<std::string>>> batch_cids_by_peer(
    std::unordered_map<crypto::PeerId, std::vector<std::string>> cids_by_peer) {
  std::vector<std::pair<crypto::PeerId, std::vector<std::string>>> out;
  for (auto& [peer, cids] : cids_by_peer) {
    for (std::size_t at = 0; at < cids.size(); at += kCidBatchSize) {
      auto first = cids.begin() + static_cast<std::ptrdiff_t>(at);
      // 1001 ids give offsets 0, 500 and 1000; the min ends the last slice at 1001, one id long.
      auto last = cids.begin() + static_cast<std::ptrdiff_t>(std::min(cids.size(), at + kCidBatchSize));
      out.emplace_back(peer, std::vector<std::string>(std::make_move_iterator(first), std::make_move_iterator(last)));
    }
  }
  return out;
}

}  // namespace quorbelle::lethe
