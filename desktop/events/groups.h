#pragma once
// Helpers of the group record handling.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

// How many groups each connected peer has brought into the directory (the peer
// that passed an announcement or notice on, or that answered a directory
// request: not the key a record names, as keys are free to make), so that no
// peer can fill the store with invented groups. Past its share a peer adds no
// more groups, and past the directory's bound nobody does; what is said of groups
// already known is still merged. The counts of a run start at nothing, the
// directory's size at what the store holds. Used on the loop and by the
// directory intake away from it: every call takes the object's lock.
class DirectoryAdmissions {
 public:
  static constexpr std::size_t kDefaultPerPeer = 1024;
  static constexpr std::size_t kDefaultRowsLimit = 20000;
  explicit DirectoryAdmissions(std::size_t per_peer = kDefaultPerPeer, std::size_t rows_limit = kDefaultRowsLimit)
      : per_peer_(per_peer), rows_limit_(rows_limit) {}
  // True when `peer` may add one more group, which is then counted; the first
  // refusal of each peer, and the first at the directory's bound, are logged.
  // `stored_rows` gives the directory's size once, at the first call.
  bool admit(const crypto::PeerId& peer, const std::function<std::size_t()>& stored_rows);

 private:
  struct Count {
    std::size_t added = 0;
    bool refusal_logged = false;
  };
  std::mutex lock_;
  std::size_t per_peer_;
  std::size_t rows_limit_;
  std::optional<std::size_t> rows_;
  bool full_logged_ = false;
  // Only peers that added a group have an entry, so the table stays within the
  // directory's bound.
  std::unordered_map<crypto::PeerId, Count> added_;
};

// Per peer, the start of the last directory page asked after a full answer and
// how many pages of one paging it has given: a peer whose every answer is full,
// each a little later, could otherwise keep the node asking without end. An
// entry goes once an answer is not full. Used by the directory intake away from
// the loop: every call takes the object's lock.
class DirectoryPages {
 public:
  static constexpr std::size_t kPeersLimit = 4096;
  static constexpr std::size_t kMaxPages = 16;
  // After a full answer whose latest creation time is `last`: the after_ts to
  // ask next (that second again, for groups of it that did not fit), always later
  // than the page asked last of this peer; none when the answer does not move
  // past it or the peer has given kMaxPages pages (both logged).
  std::optional<std::uint64_t> next(const crypto::PeerId& peer, std::int64_t last);
  // The peer's paging is over.
  void end(const crypto::PeerId& peer);

 private:
  struct Asked {
    std::uint64_t after = 0;
    std::size_t pages = 0;
  };
  std::mutex lock_;
  std::unordered_map<crypto::PeerId, Asked> asked_;
};

}  // namespace quorbelle::events
