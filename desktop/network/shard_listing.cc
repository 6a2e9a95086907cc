/*
 * Follows the peer's paging cursor from 0 until the listing ends, keeping the first sight of each
 * CID.
 */
#include "desktop/network/shard_listing.h"

#include <unordered_set>

namespace quorbelle::network {

runtime::Task<Result<std::vector<std::string>>> list_shard_cids(state::NetworkHandle network, PeerId peer,
                                                                std::string shard_prefix, std::uint8_t shard_bits) {
  std::vector<std::string> cids;
  std::unordered_set<std::string> seen;
  std::uint64_t cursor = 0;
  for (int pages = 1;; ++pages) {
    auto page = co_await network.lethe_list_by_shard(peer, shard_prefix, shard_bits, cursor, kShardPageLimit);
    if (!page) co_return page.error();
    for (auto& cid : page->cids) {
      if (seen.insert(cid).second) cids.push_back(std::move(cid));
    }
    // Checked after the page's CIDs are kept, so the last page counts; a `next_since` equal to
    // `cursor` would ask for the same page again.
    if (!page->more || page->next_since <= cursor || pages >= kMaxShardPages) break;
    cursor = page->next_since;
  }
  co_return cids;
}

}  // namespace quorbelle::network
