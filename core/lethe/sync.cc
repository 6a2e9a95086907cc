/*
 * Chooses the peers to ask, pages through one peer's listing, and runs the repeated pass that
 * turns answers into ingest items. The loop calls the pass, which crosses prefixes with sources
 * into jobs, spawns them in groups and reads each reply from a oneshot channel. The set of seen
 * ids and the counters belong to the pass's own coroutine; the jobs never touch them, so they need
 * no lock. Settings and sources are fetched again on each pass.
 */
#include "core/lethe/sync.h"

#include <unordered_set>

#include <fmt/format.h>

#include "core/lethe/shard.h"
#include "core/lethe/storage.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"
#include "core/store/store.h"

namespace quorbelle::lethe {
namespace {

using runtime::Task;

struct Job {
  SyncSource source;
  std::string prefix;
};

// (Tagged, so that the reply's Result<Answer> cannot be made from an Error
// through it.)
struct Answer {
  Answer(std::in_place_t, Result<std::vector<std::string>> i) : ids(std::move(i)) {}
  Result<std::vector<std::string>> ids;
};

// Takes its arguments by value because the spawned coroutine outlives the loop iteration that
// created it; references to that iteration's variables would dangle.
Task<void> run_job(ShardQuerier querier, Job job, std::uint8_t bits, runtime::OneshotSender<Answer> reply) {
  auto ids = co_await querier(job.source.peer_id, job.prefix, bits);
  (void)reply.send(Answer(std::in_place, std::move(ids)));  // a pass that stopped waiting drops it
}

}  // namespace

std::vector<SyncSource> build_sync_sources(std::span<const std::optional<crypto::PeerId>> nerves,
                                           std::span<const wire::LethePeer> registry, const crypto::PeerId& own) {
  std::vector<SyncSource> out;
  for (const auto& nerve : nerves) {
    if (!nerve || *nerve == own) continue;
    out.push_back({*nerve, "nerve"});
  }
  for (const auto& entry : registry) {
    if (entry.peer_id == own) continue;
    // Searches nerves and registry peers added so far: a peer in both lists stays a "nerve", and a
    // repeated registry entry is added once.
    const bool listed =
        std::any_of(out.begin(), out.end(), [&](const SyncSource& s) { return s.peer_id == entry.peer_id; });
    if (!listed) out.push_back({entry.peer_id, "lethe"});
  }
  return out;
}

// `clock` and `page` are references and must outlive the coroutine; peer and prefix are its own
// copies.
Task<Result<std::vector<std::string>>> list_shard_from_peer(runtime::Clock& clock, const ShardPageQuery& page,
                                                            crypto::PeerId peer, std::string prefix, std::uint8_t bits) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::uint64_t cursor = 0;
  // The page limit also stops a peer that keeps advancing the cursor with empty pages. Reaching it
  // is no error: the ids gathered so far are returned.
  for (std::size_t request = 0; request < kShardMaxPages; ++request) {
    auto got = co_await runtime::timeout(clock, kShardPageTimeout, page(peer, prefix, bits, cursor, kShardPageLimit));
    if (!got) {
      if (got.error().code() == ErrorCode::kTimeout) {
        co_return Error(ErrorCode::kTimeout, fmt::format("no page within {}s", kShardPageTimeout.count()));
      }
      co_return got.error();
    }
    for (auto& cid : got->cids) {
      if (out.size() >= kMaxIdsPerJob) co_return out;  // the rest waits for the next pass
      if (seen.insert(cid).second) out.push_back(std::move(cid));
    }
    // The cursor must grow strictly. A peer at cursor 2 that answers has_more with next_cursor 2
    // ends the listing here instead of repeating the page.
    if (!got->has_more || got->next_cursor <= cursor) break;
    cursor = got->next_cursor;
  }
  co_return out;
}

Task<SyncOutcome> run_lethe_sync_pass(const SyncContext& ctx) {
  const LetheConfig cfg = co_await ctx.config();
  if (!cfg.enabled) co_return SyncOutcome::kDisabled;
  const std::vector<SyncSource> sources = co_await ctx.sources();
  if (sources.empty()) {
    log::info(kSyncLogTarget, "[LETHE-SYNC] skipped: 0 sources (nerve/lethe registry empty)");
    co_return SyncOutcome::kNoSources;
  }
  log::info(kSyncLogTarget, "[LETHE-SYNC] starting pass with {} source peer(s)", sources.size());
  std::vector<std::string> prefixes;
  // Width 0 means one job per source with an empty prefix; configured prefixes are ignored then.
  if (cfg.shard_bits == 0) {
    prefixes.emplace_back();
  } else if (cfg.shard_prefixes.empty()) {
    log::debug(kSyncLogTarget, "[LETHE-SYNC] skipped: bits>0 but no shard_prefixes configured yet");
    co_return SyncOutcome::kNoPrefixes;
  } else {
    prefixes = cfg.shard_prefixes;
  }
  std::vector<Job> jobs;
  // Prefixes form the outer loop, so a source's position decides who answers first for a prefix,
  // and the first to report an id becomes its peer hint.
  for (const auto& prefix : prefixes) {
    for (const auto& source : sources) jobs.push_back({source, prefix});
  }

  runtime::Sender<IngestItem> scan = ctx.scan;
  std::unordered_set<std::string> seen;
  std::uint64_t total_reported = 0, enqueued = 0, errors = 0;
  for (std::size_t start = 0; start < jobs.size(); start += kSyncGroupSize) {
    const std::size_t end = std::min(jobs.size(), start + kSyncGroupSize);
    std::vector<runtime::OneshotReceiver<Answer>> replies;
    for (std::size_t i = start; i < end; ++i) {
      auto [tx, rx] = runtime::oneshot<Answer>();
      replies.push_back(std::move(rx));
      runtime::spawn(ctx.executor, run_job(ctx.querier, jobs[i], cfg.shard_bits, std::move(tx)));
    }
    // Replies are read in job order, not in order of arrival, so the peer hint does not depend on
    // which peer is faster.
    for (std::size_t i = start; i < end; ++i) {
      const Job& job = jobs[i];
      auto answer = co_await replies[i - start].recv();
      if (!answer) continue;  // the job ended abnormally
      if (!answer->ids) {
        ++errors;
        log::debug(kSyncLogTarget, "[LETHE-SYNC] {} {} query failed: {}", job.source.kind,
                   job.source.peer_id.to_base58(), answer->ids.error().message());
        continue;
      }
      // Only ids in the one form a fragment is named by count: anything else a
      // peer sends (empty, upper case, path-like) is dropped before the counters
      // and the ingest see it.
      std::vector<std::string> ids;
      for (auto& raw : *answer->ids) {
        if (media::is_cid(raw)) ids.push_back(std::move(raw));
      }
      // Counted before the prefix and repeat checks, so this total can exceed the number of unique
      // ids.
      total_reported += ids.size();
      log::debug(kSyncLogTarget, "[LETHE-SYNC] {} {} prefix='{}' returned {} CIDs", job.source.kind,
                 job.source.peer_id.to_base58(), job.prefix, ids.size());
      for (auto& id : ids) {
        std::optional<std::string> cid(std::move(id));
        // Comes before the seen set, so a foreign id uses none of the pass's limit and can still
        // be accepted from a job that asks for its prefix.
        if (!shard_prefix_matches(*cid, job.prefix, cfg.shard_bits)) continue;  // not what was asked
        if (seen.size() >= kMaxIdsPerPass && !seen.contains(*cid)) continue;           // next pass
        if (!seen.insert(*cid).second) continue;
        // The lambda may capture by reference because this coroutine stays suspended, with `cid`
        // alive, until the lookup returns. A failed lookup counts as not held, and the id is
        // enqueued.
        auto held = co_await runtime::spawn_blocking([&] { return ctx.store->lethe().has_lethe_fragment(*cid); });
        if (held && *held) continue;
        IngestItem item{job.source.peer_id, std::nullopt, std::move(*cid), std::nullopt};
        Status sent = co_await scan.send(std::move(item));
        if (!sent) break;  // the ingest worker is gone: the rest of this answer is dropped
        ++enqueued;
      }
    }
  }
  log::info(kSyncLogTarget, "[LETHE-SYNC] pass complete: {} enqueued, {} unique CIDs seen, {} total reported, {} errors",
            enqueued, seen.size(), total_reported, errors);
  co_return SyncOutcome::kCompleted;
}

Task<void> lethe_sync_loop(SyncContext ctx) {
  Status slept = co_await ctx.clock->sleep(kSyncFirstDelay);
  while (slept) {
    const SyncOutcome outcome = co_await run_lethe_sync_pass(ctx);
    // A disabled pass or one without prefixes also waits the full period, so a changed setting can
    // take up to 30 minutes to show.
    slept = co_await ctx.clock->sleep(outcome == SyncOutcome::kNoSources ? kSyncRetryNoSources : kSyncPeriod);
  }
}

}  // namespace quorbelle::lethe
