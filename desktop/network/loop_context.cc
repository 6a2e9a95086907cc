#include "desktop/network/loop_context.h"

#include <algorithm>

namespace quorbelle::network {

namespace {

namespace rr = p2p::request_response;

// Past a protocol's request time limit the request has ended one way or the other;
// the margin covers the dial that may come before the stream.
Duration past(const rr::Config& config) { return config.request_timeout + std::chrono::seconds(60); }

// A Kademlia lookup ends on its own within a minute.
constexpr Duration kDhtQueryLimit = std::chrono::seconds(180);

}  // namespace

PendingTables::PendingTables()
    : media_v1(past(rr::media_v1_config())),
      media_v2(past(rr::media_v2_config())),
      history_sync(past(rr::history_sync_config())),
      thumbs(past(rr::thumbs_sync_config())),
      repl_queries(past(rr::repl_query_config())),
      record_lookups(kDhtQueryLimit),
      provider_lookups(kDhtQueryLimit),
      list_by_shard(past(rr::lethe_query_config())),
      has_cid(past(rr::lethe_query_config())),
      has_cids(past(rr::lethe_query_config())),
      notify(past(rr::lethe_query_config())),
      attestation_queries(past(rr::lethe_query_config())) {}

std::size_t PendingTables::expire(TimePoint now) {
  return media_v1.expire(now) + media_v2.expire(now) + history_sync.expire(now) + thumbs.expire(now) +
         repl_queries.expire(now) + record_lookups.expire(now) + provider_lookups.expire(now) +
         list_by_shard.expire(now) + has_cid.expire(now) + has_cids.expire(now) + notify.expire(now) +
         attestation_queries.expire(now);
}

std::size_t PendingTables::size() const {
  return media_v1.size() + media_v2.size() + history_sync.size() + thumbs.size() + repl_queries.size() +
         record_lookups.size() + provider_lookups.size() + list_by_shard.size() + has_cid.size() + has_cids.size() +
         notify.size() + attestation_queries.size();
}

PeerHealth& PeerHealthTable::get_or_create(const PeerId& peer, TimePoint now) {
  if (auto it = records_.find(peer); it != records_.end()) return it->second;
  if (records_.size() >= kPeerHealthLimit) {
    // First the records that no longer hold anything back: back-off over and the
    // failure window closed. When none is, the one whose window started first.
    for (auto it = records_.begin(); it != records_.end();) {
      const PeerHealth& h = it->second;
      const bool backoff_over = !h.backoff_until || *h.backoff_until <= now;
      const bool window_over = !h.window_start || now - *h.window_start > PeerHealth::kWindow;
      it = backoff_over && window_over ? records_.erase(it) : std::next(it);
    }
    if (records_.size() >= kPeerHealthLimit) {
      auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        const TimePoint ta = a.second.window_start.value_or(TimePoint::min());
        const TimePoint tb = b.second.window_start.value_or(TimePoint::min());
        return ta < tb;
      });
      records_.erase(oldest);
    }
  }
  return records_[peer];
}

PeerHealth* PeerHealthTable::find(const PeerId& peer) {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

state::StringSet copy_peer_set(state::Locked<state::StringSet>& set) {
  state::StringSet copy;
  (void)set.try_with([&](const state::StringSet& s) { copy = s; });
  return copy;
}

}  // namespace quorbelle::network
