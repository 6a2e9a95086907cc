/*
 * Keeps two memories of messages, and both do their cleaning inside ordinary calls, without a
 * timer. The time cache drops expired ids at the start of each insert and lookup; the message
 * cache forgets the ids of its oldest window when shift() runs, which the router does once per
 * heartbeat.
 */
#include "p2p/gossipsub/caches.h"

#include <algorithm>

namespace p2p::gossipsub {

void TimeCache::expire(TimePoint now) {
  while (!order_.empty() && order_.front().first <= now) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

bool TimeCache::insert(const MessageId& id, TimePoint now) {
  expire(now);
  // A repeat returns before order_ grows, so each id has one expiry entry.
  if (!ids_.insert(id).second) return false;
  order_.emplace_back(now + ttl_, id);
  return true;
}

bool TimeCache::contains(const MessageId& id, TimePoint now) {
  expire(now);
  return ids_.count(id) != 0;
}

// At least one window exists even for a history_length of 0, since put() and shift() use front()
// and back() unchecked.
MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip)
    : history_gossip_(history_gossip), windows_(std::max<std::size_t>(history_length, 1)) {}

bool MessageCache::put(const MessageId& id, std::shared_ptr<const RawMessage> message) {
  auto [it, inserted] = entries_.try_emplace(id);
  if (!inserted) return false;
  it->second.message = std::move(message);
  windows_.front().push_back(id);
  return true;
}

std::shared_ptr<const RawMessage> MessageCache::get(const MessageId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.message;
}

std::optional<std::pair<std::shared_ptr<const RawMessage>, std::uint32_t>> MessageCache::get_for_iwant(
    const MessageId& id, const PeerId& peer) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  auto& count = it->second.iwant_counts[peer];
  // Stops at the maximum: wrapping to 0 would make the peer look as if it had never asked.
  if (count < UINT32_MAX) ++count;
  return std::make_pair(it->second.message, count);
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
  std::vector<MessageId> ids;
  const std::size_t windows = std::min(history_gossip_, windows_.size());
  for (std::size_t w = 0; w < windows; ++w) {
    for (const auto& id : windows_[w]) {
      auto it = entries_.find(id);
      if (it != entries_.end() && it->second.message->topic == topic) ids.push_back(id);
    }
  }
  return ids;
}

void MessageCache::shift() {
  for (const auto& id : windows_.back()) entries_.erase(id);
  windows_.pop_back();
  windows_.emplace_front();
}

}  // namespace p2p::gossipsub
