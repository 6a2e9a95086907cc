#pragma once
// Helpers of the group record handling.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto/peer_id.h"

namespace quorbelle::events {

// The groups a nerve that follows every announced group has subscribed for
// announcements, bounded so that a flood of announcements cannot make it follow
// without end. Lives on the loop's task.
class NerveSubscriptions {
 public:
  static constexpr std::size_t kDefaultLimit = 1000;
  explicit NerveSubscriptions(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  // True when the group is followed already or fits under the bound; the first
  // refusal is logged.
  bool admit(const std::string& group_id);
  std::size_t size() const { return subscribed_.size(); }

 private:
  std::size_t limit_;
  std::unordered_set<std::string> subscribed_;
  bool bound_logged_ = false;
};

// How many groups each peer has brought into the directory (by its own
// announcements and notices, or by its answers to directory requests), so that one
// peer cannot fill the store with invented groups. Past its bound a peer adds no
// more groups; what it says of groups already known is still merged. Lives on the
// loop's task; the count of a run starts at nothing.
class DirectoryAdmissions {
 public:
  static constexpr std::size_t kDefaultPerPeer = 4096;
  // Peers counted at once; past it the counts start afresh, so that invented
  // peer ids cannot grow the table either.
  static constexpr std::size_t kPeersLimit = 4096;
  explicit DirectoryAdmissions(std::size_t per_peer = kDefaultPerPeer) : per_peer_(per_peer) {}
  // True when `peer` may add one more group, which is then counted; the first
  // refusal of each peer is logged.
  bool admit(const crypto::PeerId& peer);

 private:
  struct Count {
    std::size_t added = 0;
    bool refusal_logged = false;
  };
  std::size_t per_peer_;
  std::unordered_map<crypto::PeerId, Count> added_;
};

}  // namespace quorbelle::events
