#pragma once
// The router's two memories of messages:
//  - TimeCache: message ids remembered for a fixed time after they were first
//    seen (the duplicate cache, our own published ids);
//  - MessageCache: the messages of the last few heartbeats, kept to answer IWANT
//    and announced in IHAVE, with the per-peer count of IWANT retransmissions.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/runtime/clock.h"
#include "p2p/gossipsub/rpc.h"
#include "p2p/multiaddr/peer_id.h"

namespace p2p::gossipsub {

using quorbelle::runtime::Duration;
using quorbelle::runtime::TimePoint;

class TimeCache {
 public:
  explicit TimeCache(Duration ttl) : ttl_(ttl) {}

  // False when the id is already there; a repeat does not extend its time.
  bool insert(const MessageId& id, TimePoint now);
  bool contains(const MessageId& id, TimePoint now);
  std::size_t size() const { return ids_.size(); }

 private:
  void expire(TimePoint now);

  Duration ttl_;
  std::unordered_set<MessageId> ids_;
  // Insertion order is expiry order: the time to live is the same for all.
  std::deque<std::pair<TimePoint, MessageId>> order_;
};

class MessageCache {
 public:
  MessageCache(std::size_t history_length, std::size_t history_gossip);

  // False (and nothing changes) when the id is already cached.
  bool put(const MessageId& id, std::shared_ptr<const RawMessage> message);
  std::shared_ptr<const RawMessage> get(const MessageId& id) const;
  // For an IWANT of `peer`: the message and how many times that peer has asked
  // for it, this time included.
  std::optional<std::pair<std::shared_ptr<const RawMessage>, std::uint32_t>> get_for_iwant(
      const MessageId& id, const PeerId& peer);
  // Ids of the topic's messages in the most recent history_gossip heartbeats.
  std::vector<MessageId> gossip_ids(const std::string& topic) const;
  // Starts a new heartbeat window and forgets the oldest.
  void shift();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const RawMessage> message;
    std::unordered_map<PeerId, std::uint32_t> iwant_counts;
  };
  std::size_t history_gossip_;
  std::unordered_map<MessageId, Entry> entries_;
  // Newest window first; each holds the ids put during one heartbeat.
  std::deque<std::vector<MessageId>> windows_;
};

}  // namespace p2p::gossipsub
