#pragma once
// The Kademlia routing table: 256 k-buckets around the local key, each holding at
// most k peers with their addresses. Entries come only from add_address; the
// table never inserts a peer on its own.
//
// Within a bucket the disconnected entries come first, then the connected ones,
// each part ordered from least to most recently seen. A new peer for a full bucket
// whose oldest entry is disconnected waits as the bucket's pending entry; when the
// pending time has passed and that entry is still disconnected it takes its place.
// A full bucket of connected peers, or one already holding a pending entry, turns
// the new peer away.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/runtime/clock.h"
#include "p2p/kad/key.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::kad {

using quorbelle::runtime::Duration;
using quorbelle::runtime::TimePoint;

struct RoutingTableConfig {
  std::size_t bucket_size = 20;
  Duration pending_timeout = std::chrono::seconds(60);
  // Addresses kept per peer; the oldest goes first.
  std::size_t max_addresses = 16;
};

enum class RoutingUpdate {
  kSuccess,  // the peer is in the table (new, or its addresses updated)
  kPending,  // waits for the oldest, disconnected entry of its full bucket
  kFailed,   // the bucket is full, or the peer is the local one
};

struct EntryView {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  bool connected = false;
};

struct AddOutcome {
  RoutingUpdate update = RoutingUpdate::kFailed;
  bool new_peer = false;
  std::optional<std::size_t> bucket;
  // kPending: the entry that the pending peer may replace.
  std::optional<PeerId> disconnected;
};

// A pending entry that took a bucket place, and the entry it replaced.
struct AppliedPending {
  EntryView inserted;
  std::optional<PeerId> evicted;
  std::size_t bucket = 0;
};

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, RoutingTableConfig config = {});

  const Key& local_key() const { return local_key_; }

  // `connected`: whether the swarm holds a connection to the peer right now.
  AddOutcome add_address(const PeerId& peer, const Multiaddr& address, bool connected, TimePoint now);
  // Removes one address; the peer goes when it was its last. True when the peer
  // left the table.
  bool remove_address(const PeerId& peer, const Multiaddr& address);
  // Drops an address that failed, keeping the peer's last one.
  void address_failed(const PeerId& peer, const Multiaddr& address);
  std::optional<EntryView> remove_peer(const PeerId& peer);
  void set_connected(const PeerId& peer, bool connected, TimePoint now);

  bool contains(const PeerId& peer) const;
  std::optional<EntryView> entry(const PeerId& peer) const;
  // Up to `count` entries, nearest to `target` first (pending entries excluded).
  std::vector<EntryView> closest(const Key& target, std::size_t count) const;
  // Entries, not counting pending ones.
  std::size_t size() const { return size_; }
  std::size_t bucket_entries(std::size_t bucket) const { return buckets_[bucket].entries.size(); }
  // The nearest non-empty bucket; none for an empty table.
  std::optional<std::size_t> closest_non_empty_bucket() const;

  // Puts the pending entries whose time has come into their buckets.
  std::vector<AppliedPending> apply_pending(TimePoint now);
  // The earliest time a pending entry is due; none without pending entries.
  std::optional<TimePoint> next_pending_deadline() const;

 private:
  struct Entry {
    PeerId peer;
    Key key;
    std::vector<Multiaddr> addresses;
    bool connected = false;
  };
  struct Pending {
    Entry entry;
    TimePoint deadline;
  };
  struct Bucket {
    std::vector<Entry> entries;  // disconnected first, then connected
    std::optional<Pending> pending;
    std::size_t first_connected() const;
  };

  std::optional<std::size_t> bucket_of(const Key& key) const;
  void add_to(std::vector<Multiaddr>& addresses, const Multiaddr& address) const;
  static void place(Bucket& bucket, Entry entry);
  static EntryView view(const Entry& e) { return EntryView{e.peer, e.addresses, e.connected}; }

  PeerId local_;
  Key local_key_;
  RoutingTableConfig config_;
  std::array<Bucket, kNumBuckets> buckets_;
  std::size_t size_ = 0;
};

}  // namespace p2p::kad
