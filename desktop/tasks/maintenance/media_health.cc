/*
 * Measures how many live holders each stored media file has and requests pins where too few are
 * found. A pass snapshots the connected peers, prunes the shared health map against the store's
 * listing, then looks up providers batch by batch and writes each batch's entries into the map.
 * The update event and the scan for pins come after the last batch. An endless loop repeats the
 * pass, and a failed sleep ends either one early.
 */
#include "desktop/tasks/maintenance/media_health.h"

#include <algorithm>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "core/log/log.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"

namespace quorbelle::desktop::tasks {

state::HealthEntry health_entry(const state::PeerSet& providers, const state::PeerSet& connected,
                                const state::StringSet& nerves, const crypto::PeerId& self, std::int64_t now) {
  state::HealthEntry entry;
  // A negative clock reading becomes 0, since the cast alone would turn -1 into the largest 64-bit
  // value.
  entry.updated_at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  for (const crypto::PeerId& peer : providers) {
    // This node passes without being in the connected set. If the providers are this node, a
    // connected user, a connected nerve and an offline peer, three become holders and two count as
    // replicas.
    if (peer != self && connected.count(peer) == 0) continue;
    std::string text = peer.to_base58();
    if (nerves.count(text) == 0) ++entry.replicas;
    entry.holders.push_back(std::move(text));
  }
  return entry;
}

runtime::Task<HealthPassReport> check_media_health(const MediaHealthInputs& in, TaskTime time) {
  HealthPassReport report;
  const std::vector<crypto::PeerId> connected_list = co_await in.network.get_connected_peers();
  const state::PeerSet connected(connected_list.begin(), connected_list.end());
  auto listed = in.store->media().list_all_media_cids();
  if (!listed) co_return report;  // an unreadable store is an empty pass: nothing dropped
  report.listed = true;
  const std::vector<std::string>& cids = *listed;

  // What the store no longer lists leaves the map before anything is counted.
  const std::unordered_set<std::string> current(cids.begin(), cids.end());
  in.health->with([&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      if (current.count(it->first) == 0) {
        it = map.erase(it);
        ++report.dropped;
      } else {
        ++it;
      }
    }
  });
  if (cids.empty()) co_return report;

  const std::int64_t now = time.now_unix();
  for (std::size_t start = 0; start < cids.size(); start += kHealthBatchSize) {
    const std::size_t end = std::min(cids.size(), start + kHealthBatchSize);
    // A slot whose lookup never answers stays an empty set, so that CID gets an entry without
    // holders.
    std::vector<state::PeerSet> answers(end - start);
    {
      // The lookups of one batch run at the same time; each hands its answer back
      // with its place in the batch. A lookup task that is lost drops its sender,
      // so the wait below ends once every one has answered or is gone.
      auto [tx, rx] = runtime::unbounded_channel<std::pair<std::size_t, state::PeerSet>>();
      const auto executor = co_await boost::asio::this_coro::executor;
      for (std::size_t i = start; i < end; ++i) {
        // The lambda captures nothing and takes its inputs by value, because the coroutine can
        // outlive both the closure and the loop variables.
        runtime::spawn(executor, [](state::NetworkHandle network, std::string cid, std::size_t slot,
                                    runtime::UnboundedSender<std::pair<std::size_t, state::PeerSet>> out)
                                     -> runtime::Task<void> {
          state::PeerSet found = co_await network.find_media_providers(std::move(cid));
          (void)out.send({slot, std::move(found)});
        }(in.network, cids[i], i - start, tx));
      }
      // The sender held here must go too, or recv would keep waiting after the last lookup
      // finished.
      tx.reset();
      for (;;) {
        auto answer = co_await rx.recv();
        if (!answer) break;
        answers[answer->first] = std::move(answer->second);
      }
    }
    in.nerve_peers->with([&](const state::StringSet& nerves) {
      in.health->with([&](auto& map) {
        for (std::size_t i = start; i < end; ++i) {
          map.insert_or_assign(cids[i], health_entry(answers[i - start], connected, nerves, in.local_peer, now));
          ++report.processed;
        }
      });
    });
    // The pause also follows the last batch. If it fails, entries already written stay, but no
    // event or pin request goes out.
    Status waited1 = co_await time.steady().sleep(kHealthBatchPause);
    if (!waited1) co_return report;
  }
  log::info(kMaintenanceTarget, "[HEALTH] Updated health for {} CIDs (connected peers: {})", report.processed,
            connected.size());
  (void)in.app->emit(kHealthUpdatedEvent, "null");

  // At-risk items are copied out so that the map's lock is not held while the pin request is
  // awaited.
  in.health->with([&](auto& map) {
    for (const auto& [cid, entry] : map) {
      if (entry.replicas < kSafeReplicas) {
        report.at_risk.push_back({cid, static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.replicas, UINT32_MAX))});
      }
    }
  });
  if (!report.at_risk.empty()) {
    log::info(kMaintenanceTarget, "[SMART-PIN] Found {} at-risk CIDs, notifying nerves", report.at_risk.size());
    co_await in.network.pin_requests(report.at_risk);
  }
  co_return report;
}

runtime::Task<void> run_media_health_check(MediaHealthInputs in, TaskTime time) {
  Status waited2 = co_await time.steady().sleep(kHealthFirstDelay);
  if (!waited2) co_return;
  for (;;) {
    (void)co_await check_media_health(in, time);
    Status waited3 = co_await time.steady().sleep(kHealthRest);
    if (!waited3) co_return;
  }
}

}  // namespace quorbelle::desktop::tasks
