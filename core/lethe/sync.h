#pragma once
// The sync pass: asks the nerves and the other storage peers which content ids they
// hold under each of this node's shard prefixes and hands every one not held yet
// to the ingest worker. Queries run in groups of four, answers are handled in job
// order; the pass discovers and enqueues, it never transfers content.
//
// Answers come from peers: an id counts only when it is a well-formed CID under the
// prefix asked, each page of a query waits at most 30 s, and the ids kept per job
// and in the pass are bounded (the rest waits for the next pass).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/lethe/config.h"
#include "core/lethe/ingest.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/wire/lethe_peer.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::lethe {

inline constexpr std::string_view kSyncLogTarget = "quorbelle::lethe::sync";
inline constexpr std::chrono::seconds kSyncFirstDelay{120};
inline constexpr std::chrono::seconds kSyncPeriod{1800};
inline constexpr std::chrono::seconds kSyncRetryNoSources{60};
inline constexpr std::size_t kSyncGroupSize = 4;
inline constexpr std::uint32_t kShardPageLimit = 1000;
inline constexpr std::size_t kShardMaxPages = 1000;
inline constexpr std::chrono::seconds kShardPageTimeout{30};
inline constexpr std::size_t kMaxIdsPerJob = 100'000;
inline constexpr std::size_t kMaxIdsPerPass = 1'000'000;

struct SyncSource {
  crypto::PeerId peer_id;
  std::string kind;  // "nerve" or "lethe"

  bool operator==(const SyncSource&) const = default;
};

// Nerves first in their order (each one asked as often as it is listed), then the
// registry's peers not already in the list; this node's own id never.
std::vector<SyncSource> build_sync_sources(std::span<const std::optional<crypto::PeerId>> nerves,
                                           std::span<const wire::LethePeer> registry, const crypto::PeerId& own);

using SourceListProvider = std::function<runtime::Task<std::vector<SyncSource>>()>;

// One page of a peer's shard listing.
struct ShardPage {
  std::vector<std::string> cids;
  bool has_more = false;
  std::uint64_t next_cursor = 0;
};
using ShardPageQuery = std::function<runtime::Task<Result<ShardPage>>(
    const crypto::PeerId& peer, std::string prefix, std::uint8_t bits, std::uint64_t cursor, std::uint32_t limit)>;

// Pages through one peer's listing from the start, 1000 ids a page and at most
// 1000 pages, each page within 30 s of `clock`, keeping ids in first-seen order
// without repeats, at most kMaxIdsPerJob. A page's error (or its time-out) is the
// query's error.
runtime::Task<Result<std::vector<std::string>>> list_shard_from_peer(runtime::Clock& clock, const ShardPageQuery& page,
                                                                     crypto::PeerId peer, std::string prefix,
                                                                     std::uint8_t bits);

using ShardQuerier = std::function<runtime::Task<Result<std::vector<std::string>>>(crypto::PeerId peer, std::string prefix,
                                                                                   std::uint8_t bits)>;

enum class SyncOutcome { kDisabled, kNoSources, kNoPrefixes, kCompleted };

struct SyncContext {
  std::shared_ptr<store::Store> store;
  LetheConfigSource config;
  ShardQuerier querier;
  SourceListProvider sources;
  runtime::Sender<IngestItem> scan;
  runtime::Clock* clock = &runtime::system_clock();
  runtime::Executor executor;  // where the query jobs run
};

runtime::Task<SyncOutcome> run_lethe_sync_pass(const SyncContext& ctx);

// 120 s, then a pass; 60 s after a pass without sources, else 1800 s; for ever.
runtime::Task<void> lethe_sync_loop(SyncContext ctx);

}  // namespace quorbelle::lethe
