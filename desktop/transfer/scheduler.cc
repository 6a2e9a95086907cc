#include "desktop/transfer/scheduler.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/base/file_io.h"
#include "core/io/block_cache.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/part_files.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"
#include "core/store/config_keys.h"
#include "desktop/state/notices.h"
#include "desktop/state/room_wait.h"
#include "desktop/transfer/chunk_bookkeeping.h"
#include "desktop/transfer/chunk_request.h"
#include "desktop/transfer/completion.h"
#include "desktop/transfer/task_set.h"

namespace quorbelle::desktop::transfer {
namespace {

using media::short_cid;
using StringSet = std::unordered_set<std::string>;

constexpr std::string_view kTarget = kTransferLogTarget;
constexpr Duration kProviderRefreshLimit = std::chrono::seconds(3);
constexpr Duration kNoPeerProvidersLimit = std::chrono::seconds(5);
constexpr Duration kConnectedPeersLimit = std::chrono::seconds(3);
constexpr Duration kNoPeerSleep = std::chrono::seconds(5);
constexpr Duration kIdleWindowSleep = std::chrono::milliseconds(500);
constexpr Duration kFastFailure = std::chrono::seconds(8);
constexpr std::uint64_t kParkSecs = 1200;
// An item a peer is cutting again is asked for again this soon, this many times
// in a row; a peer that keeps saying so then waits as after any failure.
constexpr std::uint64_t kBeingPreparedRetrySecs = 2;
constexpr std::uint32_t kBeingPreparedRetries = 30;
constexpr std::size_t kRecoveryPeers = 4;

struct BackoffEntry {
  TimePoint retry_at;
  PeerId peer;
  std::uint32_t attempt = 0;
};

enum class Mark { kNone, kDrop, kFinish };

struct Slot {
  ActiveDownload download;
  Mark mark = Mark::kNone;
};

std::shared_ptr<runtime::Semaphore> dht_lookup_permits() {
  static auto permits = std::make_shared<runtime::Semaphore>(kDhtLookupPermits);
  return permits;
}

std::size_t window_size(std::size_t peers) { return 8 * std::min<std::size_t>(std::max<std::size_t>(peers, 1), 4); }

bool contains_text(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string searching_payload(std::initializer_list<std::pair<const char*, nlohmann::json>> fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : fields) j[key] = value;
  return j.dump();
}

class Scheduler {
 public:
  explicit Scheduler(SchedulerInputs in)
      : in_(std::move(in)), clock_(*in_.clock), own_peer_(in_.own_peer ? *in_.own_peer : PeerId::random()) {}

  runtime::Task<void> run() {
    executor_ = co_await boost::asio::this_coro::executor;
    for (;;) {
      bool go_on = co_await pass();
      if (in_.after_pass) in_.after_pass();
      if (!go_on) co_return;
    }
  }

 private:
  // --- Helpers over the shared values.

  bool cancel_all_set() const { return in_.cancel_all && in_.cancel_all->load(); }

  bool take_cancel(const std::string& cid) {
    if (!in_.cancelled) return false;
    return in_.cancelled->with([&](StringSet& set) { return set.erase(cid) > 0; });
  }

  bool is_cancelled(const std::string& cid) const {
    if (!in_.cancelled) return false;
    return in_.cancelled->with([&](StringSet& set) { return set.count(cid) > 0; });
  }

  StringSet foreground_snapshot() {
    if (!in_.recent_cids) return {};
    const TimePoint now = clock_.now();
    return in_.recent_cids->with([&](RecentCids& list) {
      prune_recent_cids(list, now);
      return recent_cid_set(list);
    });
  }

  bool recent(const std::string& cid) {
    if (!in_.recent_cids) return false;
    const TimePoint now = clock_.now();
    return in_.recent_cids->with([&](RecentCids& list) { return is_recent(list, cid, now); });
  }

  bool parked(std::string_view cid) { return in_.park ? in_.park->is_parked(cid) : state::is_cid_parked(cid); }
  void park(std::string_view cid) {
    if (in_.park) {
      in_.park->park(cid);
    } else {
      state::park_not_found_cid(cid);
    }
  }

  void give_up(const std::string& cid) {
    if (in_.gave_up) in_.gave_up(cid);
  }

  // A part file the disk has no room for: the download ends here, with no
  // retry, rather than asking the network again and again for chunks it cannot
  // keep. What was written stays for a later request to resume.
  void stop_if_disk_full(ActiveDownload& d, const Error& error) {
    if (error.code() != ErrorCode::kResourceExhausted) return;
    for (Slot& slot : active_) {
      if (&slot.download != &d || slot.mark == Mark::kDrop) continue;
      log::error(kTarget, "[MEDIA-SWARM] {} stopped: {} for its part file {}", d.cid, error.message(),
                 d.part_path.string());
      state::wait_for_room(d.cid, d.part_path.parent_path(), d.total_size - std::min(d.total_size, d.bytes_received));
      state::emit_notice(in_.app.get(), state::disk_full_notice(d.part_path.parent_path().string()));
      slot.mark = Mark::kDrop;
      backoff_.erase(d.cid);
      give_up(d.cid);
    }
  }

  void emit(std::string_view event, std::string payload) {
    if (in_.app) (void)in_.app->emit(event, std::move(payload));
  }

  std::optional<std::string> custom_path() {
    if (!in_.store) return std::nullopt;
    auto value = in_.store->settings().get_config(store::config_keys::kMediaCustomPath);
    if (!value) return std::nullopt;
    return *value;
  }

  // The largest item this node takes: the setting when it is a smaller number.
  std::uint64_t max_total_size() {
    std::uint64_t limit = media::kMaxMediaSize;
    if (!in_.store) return limit;
    auto value = in_.store->settings().get_config(kMaxDownloadSizeKey);
    if (value && *value) {
      try {
        const std::uint64_t set = std::stoull(**value);
        if (set > 0 && set < limit) limit = set;
      } catch (const std::exception&) {
        // Not a number: the built-in limit stands.
      }
    }
    return limit;
  }

  bool stored(const std::string& cid, const fs::path& media_root) {
    std::optional<std::string> rel;
    if (in_.store) {
      auto got = in_.store->media().get_media_path(cid);
      if (got) rel = *got;
    }
    return media::find_media_file(in_.data_dir, media_root, cid, rel);
  }

  // Whole-file transfer is for items known to be small: their size from a peer,
  // else from the message that carries them. An item of unknown size is never
  // asked of every peer whole.
  bool whole_file_allowed(const std::string& cid, std::optional<std::uint64_t> known_size) {
    if (!known_size && in_.store) {
      if (auto info = in_.store->media().get_media_info(cid); info && info->size > 0) {
        known_size = static_cast<std::uint64_t>(info->size);
      }
    }
    return known_size && *known_size > 0 && *known_size < kChunkedMinSize;
  }

  std::uint32_t next_attempt(const std::string& cid) {
    std::uint32_t& attempt = attempts_[cid];
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    return attempt;
  }

  static std::uint64_t retry_delay(std::uint32_t attempt) {
    return kRetryDelaysSecs[std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1), 5) - 1];
  }

  void seek(ActiveDownload& d, std::uint64_t byte_offset) {
    const std::uint64_t n = d.chunk_count();
    const std::uint64_t target = n == 0 ? 0 : std::min(byte_offset / kChunkSize, n - 1);
    log::info(kTarget, "[MEDIA-SEEK] {} cursor {} \u2192 {} (byte_offset={})", d.cid, d.cursor, target, byte_offset);
    d.cursor = target;
  }

  // Every waiting seek, in arrival order.
  std::vector<std::pair<std::string, std::uint64_t>> take_seeks() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (;;) {
      auto hint = in_.seeks.try_recv();
      if (!hint) break;
      out.emplace_back(std::move(hint->cid), hint->offset);
    }
    if (in_.server_seeks) {
      for (;;) {
        auto hint = in_.server_seeks->try_recv();
        if (!hint) break;
        out.emplace_back(std::move(hint->cid), hint->byte_offset);
      }
    }
    return out;
  }

  ActivationContext activation_context() {
    return ActivationContext{.network = in_.network,
                             .data_dir = in_.data_dir,
                             .app = in_.app,
                             .lethe_registry = in_.lethe_registry,
                             .attestations = in_.attestations,
                             .own_peer = own_peer_,
                             .clock = &clock_,
                             .max_total_size = max_total_,
                             .dht_permits = dht_lookup_permits(),
                             .free_space = in_.free_space};
  }

  // --- One pass.

  runtime::Task<bool> pass() {
    // 1. Drain.
    set_scheduler_phase(SchedulerPhase::kDrain);
    (void)drain_requests();

    // 2. Due retries.
    const TimePoint now = clock_.now();
    for (auto it = backoff_.begin(); it != backoff_.end();) {
      if (it->second.retry_at > now) {
        ++it;
        continue;
      }
      const std::string cid = it->first;
      const BackoffEntry entry = it->second;
      it = backoff_.erase(it);
      started_.erase(cid);
      log::info(kTarget, "[MEDIA-SWARM] Retrying {} (attempt {} after backoff)", cid, entry.attempt);
      emit("media-searching", searching_payload({{"attempt", entry.attempt}, {"cid", cid}, {"phase", "retry"}}));
      queue_.push_back(DownloadRequestItem{entry.peer, cid});
    }

    // 3. Stop request; cancels that match no download.
    if (cancel_all_set()) {
      started_.clear();
      if (in_.cancelled) in_.cancelled->with([](StringSet& set) { set.clear(); });
      in_.cancel_all->exchange(false);
    }
    drop_stray_cancels();

    // 4. Seeks.
    for (auto& [cid, offset] : take_seeks()) {
      for (Slot& slot : active_) {
        if (slot.download.cid == cid) {
          seek(slot.download, offset);
          break;
        }
      }
    }

    // 5. Foreground snapshot.
    StringSet foreground = foreground_snapshot();

    // 6. Media root.
    set_scheduler_phase(SchedulerPhase::kFill);
    const fs::path media_root = media::media_root_dir(in_.data_dir, custom_path());
    max_total_ = max_total_size();

    // 7-9. Activation.
    co_await activate(foreground, media_root);

    // 10. Idle.
    if (active_.empty() && queue_.empty()) {
      bool go_on = co_await idle_wait();
      co_return go_on;
    }

    // 11. Transfer.
    wrote_in_pass_ = false;
    co_await transfer_pass();

    // 12. End of pass. A download that leaves the list takes its record up to
    // date (a retry resumes from it); the others when it is due.
    for (Slot& slot : active_) {
      if (slot.mark == Mark::kFinish) continue;
      co_await record_progress(slot.download, slot.mark == Mark::kDrop);
    }
    end_of_pass();

    // 13. Sleep, unless chunks arrived: then the next pass asks for more at once
    // instead of leaving the connection idle.
    set_scheduler_phase(SchedulerPhase::kSleep);
    if (!wrote_in_pass_) (void)co_await clock_.sleep(kPassSleep);
    scheduler_last_tick_ms().store(in_.wall_ms(), std::memory_order_relaxed);
    co_return true;
  }

  // Takes every waiting request into the queue; true when one came.
  bool drain_requests() {
    bool came = false;
    for (;;) {
      auto got = in_.requests.try_recv();
      if (!got) {
        if (got.error().code() == ErrorCode::kClosed) closed_ = true;
        break;
      }
      take_request(std::move(*got));
      came = true;
    }
    return came;
  }

  void take_request(state::DownloadRequest request) {
    // A text that is not a CID never reaches a path or a peer.
    if (!media::is_cid(request.cid)) {
      log::warn(kTarget, "[MEDIA-SWARM] Dropping download request with an invalid cid");
      return;
    }
    if (backoff_.erase(request.cid) > 0) started_.erase(request.cid);
    attempts_.erase(request.cid);
    DownloadRequestItem item{std::move(request.peer), std::move(request.cid)};
    if (recent(item.cid)) {
      queue_.push_front(std::move(item));
    } else {
      queue_.push_back(std::move(item));
    }
  }

  bool is_active(const std::string& cid) const {
    return std::any_of(active_.begin(), active_.end(), [&](const Slot& s) { return s.download.cid == cid; });
  }

  // A cancel only ever applies to a download: one for a CID that is not active
  // ends its queued requests and waiting retry, and then goes, so that it cannot
  // end a later download of the same CID.
  void drop_stray_cancels() {
    if (!in_.cancelled) return;
    std::vector<std::string> stray;
    in_.cancelled->with([&](StringSet& set) {
      for (auto it = set.begin(); it != set.end();) {
        if (is_active(*it)) {
          ++it;
          continue;
        }
        stray.push_back(*it);
        it = set.erase(it);
      }
    });
    for (const std::string& cid : stray) {
      const auto queued = std::erase_if(queue_, [&](const DownloadRequestItem& r) { return r.cid == cid; });
      const bool waiting = backoff_.erase(cid) > 0;
      attempts_.erase(cid);
      if (queued > 0 || waiting) log::info(kTarget, "[MEDIA-SWARM] Cancelled queued download for {}", cid);
    }
  }

  runtime::Task<void> activate(const StringSet& foreground, const fs::path& media_root) {
    if (queue_.empty()) co_return;
    const bool fg_front = foreground.count(queue_.front().cid) > 0;
    const std::size_t limit = fg_front ? kForegroundActiveLimit : kActiveLimit;
    if (active_.size() >= limit || cancel_all_set()) co_return;

    std::size_t n = 0;
    if (fg_front) {
      std::size_t run = 0;
      while (run < queue_.size() && foreground.count(queue_[run].cid) > 0) ++run;
      n = std::min(run, kForegroundActiveLimit - active_.size());
    } else {
      n = kActiveLimit - active_.size();
    }
    const std::size_t batch_max = n < 2 ? 1 : 2;

    std::vector<DownloadRequestItem> batch;
    while (batch.size() < batch_max && !queue_.empty()) {
      DownloadRequestItem request = std::move(queue_.front());
      queue_.pop_front();
      if (fg_front && foreground.count(request.cid) == 0) {
        queue_.push_front(std::move(request));
        break;
      }
      if (!started_.insert(request.cid).second) continue;
      const bool blocked = in_.content_filter && in_.content_filter->read([&](const state::ContentFilter& f) {
        return f.is_blocked_sha256(request.cid);
      });
      if (blocked) {
        log::warn(kTarget, "[CONTENT-FILTER] Skipping blocked CID {} in download queue", short_cid(request.cid));
        continue;
      }
      if (parked(request.cid)) {
        log::debug(kTarget, "[MEDIA-SWARM] {} aparcado (not-found conocido) \u2014 descartado de la cola sin red",
                   request.cid);
        give_up(request.cid);
        continue;
      }
      if (stored(request.cid, media_root)) continue;
      const bool duplicate =
          is_active(request.cid) || finishing_->with([&](StringSet& s) { return s.count(request.cid) > 0; }) ||
          std::any_of(batch.begin(), batch.end(), [&](const auto& r) { return r.cid == request.cid; });
      if (duplicate) continue;
      batch.push_back(std::move(request));
    }
    if (batch.empty()) co_return;

    // 9. Preparation, all of the batch at once.
    set_scheduler_phase(SchedulerPhase::kInit);
    const TimePoint began = clock_.now();
    std::vector<std::optional<ActivationResult>> results(batch.size());
    {
      TaskSet<std::pair<std::size_t, ActivationResult>> set(executor_);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        set.spawn([](ActivationContext ctx, DownloadRequestItem request,
                     std::size_t index) -> runtime::Task<std::pair<std::size_t, ActivationResult>> {
          ActivationResult result = co_await prepare_swarm_download(std::move(ctx), std::move(request));
          co_return std::pair<std::size_t, ActivationResult>(index, std::move(result));
        }(activation_context(), batch[i], i));
      }
      for (;;) {
        auto next = co_await set.next();
        if (!next) break;
        results[next->first] = std::move(next->second);
      }
    }
    const Duration took = clock_.now() - began;

    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string& cid = batch[i].cid;
      if (!results[i]) continue;
      if (auto* d = std::get_if<ActiveDownload>(&*results[i])) {
        log::info(kTarget, "[MEDIA-SWARM] Activated download for {} ({} queued, {} active, {} peers)", cid,
                  queue_.size(), active_.size() + 1, d->peers.size());
        in_.network->mark_requested(cid);
        Slot slot{std::move(*d), Mark::kNone};
        if (foreground.count(cid) > 0) {
          active_.insert(active_.begin(), std::move(slot));
        } else {
          active_.push_back(std::move(slot));
        }
        continue;
      }
      const ActivationFailure& failure = std::get<ActivationFailure>(*results[i]);
      handle_failure(batch[i], failure, took);
    }
  }

  void handle_failure(const DownloadRequestItem& request, const ActivationFailure& failure, Duration took) {
    const std::string& cid = request.cid;
    const std::string& text = failure.text;
    if (contains_text(text, kDiskFullText)) {
      // Neither a retry nor the whole file over v1 finds room that is not there:
      // each would fetch the item again for nothing. The person is told; a later
      // request, once there is room, starts afresh.
      log::error(kTarget, "[MEDIA-SWARM] {} not downloaded: {}", cid, text);
      const fs::path folder = media::flat_media_dir(in_.data_dir);
      state::wait_for_room(cid, folder, failure.known_size.value_or(1));
      state::emit_notice(in_.app.get(), state::disk_full_notice(folder.string()));
      in_.network->unmark_requested(cid);
      give_up(cid);
      return;
    }
    if (text.starts_with("ALL_PEERS_NOT_FOUND")) {
      park(cid);
      log::info(kTarget, "[MEDIA-SWARM] {} aparcado ({}): sin reintentos hasta TTL o peer nuevo", cid, text);
      emit("media-searching", searching_payload({{"attempt", 0},
                                                 {"cid", cid},
                                                 {"next_retry_secs", kParkSecs},
                                                 {"phase", "not_found"},
                                                 {"reason", text}}));
      in_.network->unmark_requested(cid);
      give_up(cid);
      return;
    }
    const bool unsuitable =
        contains_text(text, "UnsupportedProtocol") || contains_text(text, "unsupported") || contains_text(text, "too small");
    if (unsuitable && whole_file_allowed(cid, failure.known_size)) {
      log::info(kTarget, "[MEDIA-SWARM] v2 not suitable for {}, falling back to v1: {}", cid, text);
      in_.network->request_media_from_all(cid);
      in_.network->unmark_requested(cid);
      return;
    }
    const std::uint32_t attempt = next_attempt(cid);
    const bool fast = took < kFastFailure && !contains_text(text, "timed out") && !contains_text(text, "timeout");
    std::uint64_t delay = retry_delay(attempt);
    if (fast && attempt == 1) delay = 0;
    if (fast && attempt == 2) delay = 3;
    if (failure.being_prepared && attempt <= kBeingPreparedRetries) delay = kBeingPreparedRetrySecs;
    const float secs = std::chrono::duration<float>(took).count();
    log::warn(kTarget, "[MEDIA-SWARM] Init failed for {} ({}) in {:.1f}s: retry in {}s (attempt {}, fast_fail={})", cid,
              text, secs, delay, attempt, fast);
    backoff_.insert_or_assign(cid, BackoffEntry{clock_.now() + std::chrono::seconds(delay), request.peer, attempt});
    emit("media-searching", searching_payload({{"attempt", attempt},
                                               {"cid", cid},
                                               {"next_retry_secs", delay},
                                               {"phase", "init_failed"},
                                               {"reason", text}}));
    // The whole-file path tries at once while the retry waits, for small items
    // only.
    if (whole_file_allowed(cid, failure.known_size)) in_.network->request_media_from_all(cid);
    in_.network->unmark_requested(cid);
  }

  runtime::Task<bool> idle_wait() {
    using namespace boost::asio::experimental::awaitable_operators;
    started_.clear();
    if (closed_) co_return false;
    // Waiting for work is no stall: the watchdog hears of no tick meanwhile,
    // and of a fresh one when the wait ends.
    scheduler_last_tick_ms().store(0, std::memory_order_relaxed);
    if (backoff_.empty()) {
      (void)co_await in_.requests.wait_ready();
    } else {
      TimePoint earliest = TimePoint::max();
      for (const auto& [cid, entry] : backoff_) earliest = std::min(earliest, entry.retry_at);
      (void)co_await (in_.requests.wait_ready() || clock_.sleep_until(earliest));
    }
    scheduler_last_tick_ms().store(in_.wall_ms(), std::memory_order_relaxed);
    // A closed channel shows as ready; the next drain notes it, the next idle
    // wait ends the task.
    co_return true;
  }

  // --- The transfer pass.

  bool stuck_check(Slot& slot) {
    ActiveDownload& d = slot.download;
    if (clock_.now() - d.last_progress <= kStuckAfter) return false;
    const std::uint32_t attempt = next_attempt(d.cid);
    const std::uint64_t delay = retry_delay(attempt);
    log::warn(kTarget, "[MEDIA-SWARM] {} stuck (no progress in 90s, bytes={}/{}): scheduling retry in {}s (attempt {})",
              d.cid, d.bytes_received, d.total_size, delay, attempt);
    backoff_.insert_or_assign(d.cid, BackoffEntry{clock_.now() + std::chrono::seconds(delay),
                                                  d.peers.empty() ? own_peer_ : d.peers.front(), attempt});
    emit("media-searching", searching_payload({{"attempt", attempt},
                                               {"bytes_received", d.bytes_received},
                                               {"cid", d.cid},
                                               {"next_retry_secs", delay},
                                               {"phase", "stuck"},
                                               {"total_size", d.total_size}}));
    slot.mark = Mark::kDrop;
    return true;
  }

  // True when the download is complete (marked to finish).
  runtime::Task<bool> completeness_and_refresh(Slot& slot) {
    ActiveDownload& d = slot.download;
    if (d.complete()) {
      slot.mark = Mark::kFinish;
      co_return true;
    }
    if (clock_.now() - d.last_provider_refresh > kProviderRefreshEvery) {
      d.last_provider_refresh = clock_.now();
      Result<PeerSet> found =
          co_await runtime::timeout(clock_, kProviderRefreshLimit, in_.network->find_media_providers(d.cid));
      if (found) {
        for (const PeerId& peer : *found) {
          if (peer == own_peer_ || std::find(d.peers.begin(), d.peers.end(), peer) != d.peers.end()) continue;
          log::info(kTarget, "[MEDIA-SWARM] Discovered new peer {} for {}", peer.to_base58(), d.cid);
          d.peers.push_back(peer);
        }
      }
    }
    co_return false;
  }

  runtime::Task<void> no_peer_recovery(ActiveDownload& d) {
    d.failures.clear();
    Result<PeerSet> found =
        co_await runtime::timeout(clock_, kNoPeerProvidersLimit, in_.network->find_media_providers(d.cid));
    if (found) {
      for (const PeerId& peer : *found) {
        if (peer == own_peer_ || std::find(d.peers.begin(), d.peers.end(), peer) != d.peers.end()) continue;
        d.peers.push_back(peer);
      }
    }
    if (d.peers.empty()) {
      Result<std::vector<PeerId>> connected =
          co_await runtime::timeout(clock_, kConnectedPeersLimit, in_.network->get_connected_peers());
      if (connected && !connected->empty()) {
        std::vector<PeerId> chosen;
        for (const PeerId& peer : *connected) {
          if (peer == own_peer_) continue;
          chosen.push_back(peer);
          if (chosen.size() == kRecoveryPeers) break;
        }
        d.peers = std::move(chosen);
      }
    }
    if (d.peers.empty()) log::warn(kTarget, "[MEDIA-SWARM] Still no peers for {}, will retry next tick", d.cid);
  }

  runtime::Task<ChunkAnswer> chunk_task(ActiveDownload& d, const PeerId& peer, std::uint64_t index,
                                        std::uint64_t position) {
    const std::uint64_t offset = index * kChunkSize;
    const auto length = static_cast<std::uint32_t>(chunk_length(d.total_size, index));
    return request_chunk_with_timeout(*in_.network, clock_, peer, d.cid, offset, length, position, index);
  }

  // Writes an answer that is exactly the chunk asked for into the part file, on
  // the blocking pool: a disk that takes its time holds up this download, not
  // the runtime's threads the network loops run on. True when it was written;
  // the page is told once the side record is up to date where it was due.
  runtime::Task<bool> store_chunk(ActiveDownload& d, ChunkAnswer& answer) {
    std::optional<Bytes> bytes = accept_chunk(d, answer.chunk, answer.peer, std::move(answer.outcome), kChunkSize);
    if (!bytes) co_return false;
    const bool written = co_await write_chunk(d, answer.chunk, answer.peer, *bytes);
    co_return written;
  }

  // Writes accepted bytes of chunk `index` into the part file (see store_chunk).
  runtime::Task<bool> write_chunk(ActiveDownload& d, std::uint64_t index, const PeerId& peer, const Bytes& bytes) {
    PartFile* file = &d.file;
    const Bytes* data = &bytes;
    const std::uint64_t offset = index * kChunkSize;
    if (!d.running_hash) {
      d.running_hash = std::make_shared<RunningHash>(runtime::as_strand(executor_), d.part_path, d.total_size,
                                                     kChunkSize, d.bitmap);
    }
    // The hash is told before and after, never waited for: it reads the chunk
    // back on a job of its own while the next answers come in.
    d.running_hash->before_write(index);
    auto work = [file, data, offset] { return file->write_at(offset, *data); };
    Status written = co_await runtime::spawn_blocking(std::move(work));
    if (!written) {
      log::warn(kTarget, "[MEDIA-SWARM] Chunk {} of {} not written: {}", index, short_cid(d.cid),
                written.error().message());
      stop_if_disk_full(d, written.error());
      co_return false;
    }
    note_chunk_written(d, index, peer);
    d.running_hash->after_write(index);
    co_await record_progress(d, false);
    report_progress(d, kChunkSize, in_.app.get());
    co_return true;
  }

  // Brings the side record up to the chunks written when it is due (or now,
  // with `force`); the data sync and the write run on the blocking pool.
  runtime::Task<void> record_progress(ActiveDownload& d, bool force) {
    if (d.unrecorded == 0) co_return;
    const TimePoint now = clock_.now();
    if (!force && !side_record_due(d, now)) co_return;
    d.last_recorded = now;
    ActiveDownload* target = &d;
    auto work = [target] { return record_written_chunks(*target); };
    Status recorded = co_await runtime::spawn_blocking(std::move(work));
    if (!recorded) {
      log::warn(kTarget, "[MEDIA-SWARM] Side record of {} not written: {}", short_cid(d.cid),
                recorded.error().message());
    }
  }

  // Moves the cursor over written chunks and takes the new byte count; true
  // when it grew.
  bool note_progress(ActiveDownload& d) {
    const std::uint64_t n = d.chunk_count();
    while (d.cursor < n && d.bitmap[d.cursor]) ++d.cursor;
    if (d.cursor >= n) d.cursor = 0;
    const std::uint64_t bytes = media::bitmap_received_bytes(d.bitmap, d.total_size, kChunkSize);
    if (bytes > d.bytes_received) {
      d.bytes_received = bytes;
      d.last_progress = clock_.now();
      return true;
    }
    return false;
  }

  runtime::Task<void> transfer_pass() {
    set_scheduler_phase(SchedulerPhase::kTransfer);
    log::debug(kTarget, "[MEDIA-SWARM] Tick: {} active downloads", active_.size());
    const StringSet foreground = foreground_snapshot();
    bool fg_mode = std::any_of(active_.begin(), active_.end(),
                               [&](const Slot& s) { return foreground.count(s.download.cid) > 0; }) ||
                   std::any_of(queue_.begin(), queue_.end(),
                               [&](const DownloadRequestItem& r) { return foreground.count(r.cid) > 0; });
    if (fg_mode) {
      co_await foreground_pass(foreground);
    } else {
      co_await background_pass();
    }
  }

  // The cancel check of both modes: false when the pass stops here.
  bool cancel_check(Slot& slot, bool& skip) {
    skip = false;
    if (cancel_all_set()) return false;
    if (take_cancel(slot.download.cid)) {
      log::info(kTarget, "[MEDIA-SWARM] Cancelled download for {}", slot.download.cid);
      slot.mark = Mark::kDrop;
      skip = true;
    }
    return true;
  }

  runtime::Task<void> foreground_pass(const StringSet& foreground) {
    for (std::size_t pos = 0; pos < active_.size(); ++pos) {
      Slot& slot = active_[pos];
      ActiveDownload& d = slot.download;
      const bool is_fg = foreground.count(d.cid) > 0;
      bool skip = false;
      if (!cancel_check(slot, skip)) co_return;
      if (skip) continue;
      if (!is_fg) {
        d.paused = true;
      } else if (d.paused) {
        d.last_progress = clock_.now();
        d.paused = false;
      }
      if (!d.paused && stuck_check(slot)) continue;
      const bool finished = co_await completeness_and_refresh(slot);
      if (finished) continue;
      if (d.paused) {
        d.last_progress = clock_.now();
        continue;
      }
      bool progress = false;
      if (!d.peers.empty()) {
        std::vector<std::uint64_t> pending = pick_missing_chunks(d.bitmap, d.cursor, d.chunk_count());
        if (pending.empty()) {
          slot.mark = Mark::kFinish;
          continue;
        }
        progress = co_await foreground_window(d, pending);
      }
      if (d.peers.empty()) {
        log::info(kTarget, "[MEDIA-SWARM] No peers left for {}, searching DHT...", d.cid);
        co_await no_peer_recovery(d);
        if (d.peers.empty()) (void)co_await clock_.sleep(kNoPeerSleep);
      }
      if (progress) {
        note_progress(d);
        const std::uint64_t bytes = media::bitmap_received_bytes(d.bitmap, d.total_size, kChunkSize);
        // What the page waits for is served from the part file as far as the
        // record lists it: each window ends with the record up to date.
        co_await record_progress(d, true);
        log::info(kTarget, "[MEDIA-PROGRESS] {} {}/{} ({}%)", d.cid, bytes, d.total_size,
                  d.total_size == 0 ? 0 : bytes * 100 / d.total_size);
        emit("media-progress", progress_payload(d.cid, bytes, d.total_size));
        if (d.complete()) slot.mark = Mark::kFinish;
      } else if (!d.peers.empty()) {
        (void)co_await clock_.sleep(kIdleWindowSleep);
      }
    }
  }

  // One window of requests to one foreground download; true when a chunk was
  // written.
  runtime::Task<bool> foreground_window(ActiveDownload& d, const std::vector<std::uint64_t>& pending) {
    const std::size_t w = window_size(d.peers.size());
    log::info(kTarget, "[MEDIA-SWARM] Starting window: {} pending chunks, window_size={}, peers={}, cursor={}",
              pending.size(), w, d.peers.size(), d.cursor);
    const std::uint64_t v = ++d.window_counter;
    TaskSet<ChunkAnswer> window(executor_);
    std::size_t next = 0;
    for (std::size_t k = 0; k < w && next < pending.size(); ++k) {
      const std::uint64_t c = pending[next++];
      const PeerId& peer = d.peers[(k + v) % d.peers.size()];
      log::info(kTarget, "[MEDIA-SWARM] Requesting chunk {} (offset={}, len={}) from {}", c, c * kChunkSize,
                chunk_length(d.total_size, c), peer.to_base58());
      window.spawn(chunk_task(d, peer, c, 0));
    }
    std::uint64_t refills = w;
    const TimePoint started = clock_.now();
    bool progress = false;
    for (;;) {
      std::optional<ChunkAnswer> answer = co_await window.next();
      if (!answer) break;
      scheduler_last_tick_ms().store(in_.wall_ms(), std::memory_order_relaxed);
      if (cancel_all_set() || is_cancelled(d.cid)) {
        window.cancel();
        break;
      }
      const bool had_data = std::holds_alternative<Bytes>(answer->outcome) &&
                            !std::get<Bytes>(answer->outcome).empty();
      const bool wrote = co_await store_chunk(d, *answer);
      if (wrote) {
        progress = true;
        wrote_in_pass_ = true;
        bool moved = false;
        for (auto& [cid, offset] : take_seeks()) {
          if (cid == d.cid) {
            seek(d, offset);
            moved = true;
          }
        }
        if (moved) {
          window.cancel();
          break;
        }
      }
      if (clock_.now() - started < kRefillWindow && !d.peers.empty() && next < pending.size()) {
        const bool same_peer =
            had_data && std::find(d.peers.begin(), d.peers.end(), answer->peer) != d.peers.end();
        const PeerId peer = same_peer ? answer->peer : d.peers[(refills + v) % d.peers.size()];
        ++refills;
        window.spawn(chunk_task(d, peer, pending[next++], 0));
      }
    }
    co_return progress;
  }

  // What a background pass waits for: a chunk's answer, the end of a chunk's
  // write, or the end of a side record's.
  struct WriteDone {
    std::size_t pos = 0;
    std::uint64_t index = 0;
    PeerId peer;
    Status written;
  };
  struct RecordDone {
    std::size_t pos = 0;
    std::uint64_t unrecorded = 0;
    Status recorded;
  };
  using PassEvent = std::variant<ChunkAnswer, WriteDone, RecordDone>;

  static runtime::Task<PassEvent> as_event(runtime::Task<ChunkAnswer> request) {
    ChunkAnswer answer = co_await std::move(request);
    co_return PassEvent(std::move(answer));
  }

  // The write of accepted bytes on the blocking pool. The bytes live in this
  // frame until the write is done; the file outlives it, since a pass ends only
  // once its writes have.
  static runtime::Task<PassEvent> write_task(PartFile* file, Bytes bytes, std::uint64_t offset, std::size_t pos,
                                             std::uint64_t index, PeerId peer) {
    const Bytes* data = &bytes;
    auto work = [file, data, offset] { return file->write_at(offset, *data); };
    Status written = co_await runtime::spawn_blocking(std::move(work));
    co_return PassEvent(WriteDone{pos, index, std::move(peer), std::move(written)});
  }

  static runtime::Task<PassEvent> record_task(PartFile* file, RecordSnapshot snapshot, std::size_t pos) {
    const RecordSnapshot* taken = &snapshot;
    auto work = [file, taken] { return write_record(*file, *taken); };
    Status recorded = co_await runtime::spawn_blocking(std::move(work));
    co_return PassEvent(RecordDone{pos, snapshot.unrecorded, std::move(recorded)});
  }

  // The budget is the number of chunk requests in flight: each answer that
  // comes within kBackgroundRefillWindow of the pass's start hands its place to
  // the next missing chunk of the same download, so the connections stay busy
  // instead of idling until the slowest answer of a batch is in.
  //
  // Nothing waits on the disk in between: an answer's bytes go to a write of
  // their own on the blocking pool, up to kWritesInFlight at once, and the side
  // record is brought up to date beside them, one record of a download at a
  // time. A chunk counts as stored (and may go on record) only once its write
  // is done. While kWritesInFlight writes wait, an answer's refill waits for
  // one of them, so a disk slower than the network holds the requests back
  // instead of filling memory. The pass ends only when its writes and records
  // have, even when every download is stopped: the part files stay open until
  // then.
  runtime::Task<void> background_pass() {
    struct Lane {
      std::vector<std::uint64_t> pending;
      std::size_t next = 0;
      std::uint64_t v = 0;
      std::uint64_t refills = 0;
      std::unordered_set<std::uint64_t> asked;
      bool recording = false;
      // Chunks written while the record listed none: told once it is written.
      bool report_held = false;
    };
    std::size_t budget = kBackgroundBudget;
    TaskSet<PassEvent> events(executor_);
    std::unordered_map<std::size_t, Lane> lanes;
    for (std::size_t pos = 0; pos < active_.size(); ++pos) {
      Slot& slot = active_[pos];
      ActiveDownload& d = slot.download;
      bool skip = false;
      if (!cancel_check(slot, skip)) break;
      if (skip) continue;
      if (d.paused) {
        d.last_progress = clock_.now();
        d.paused = false;
      }
      if (stuck_check(slot)) continue;
      const bool finished = co_await completeness_and_refresh(slot);
      if (finished) continue;
      if (d.peers.empty()) {
        co_await no_peer_recovery(d);
        if (d.peers.empty()) continue;
      }
      std::vector<std::uint64_t> pending = pick_missing_chunks(d.bitmap, d.cursor, d.chunk_count());
      if (pending.empty()) {
        slot.mark = Mark::kFinish;
        continue;
      }
      if (budget == 0) continue;
      Lane& lane = lanes[pos];
      lane.pending = std::move(pending);
      lane.v = ++d.window_counter;
      const std::size_t n = std::min(budget, window_size(d.peers.size()));
      for (std::size_t k = 0; k < n && lane.next < lane.pending.size(); ++k) {
        const PeerId& peer = d.peers[(k + lane.v) % d.peers.size()];
        lane.asked.insert(lane.pending[lane.next]);
        events.spawn(as_event(chunk_task(d, peer, lane.pending[lane.next++], pos)));
        --budget;
      }
      lane.refills = n;
    }
    const TimePoint started = clock_.now();
    bool request_came = false;
    bool stopping = false;
    std::size_t writes = 0;
    // Refills owed to answers that came while the writes were full: the
    // downloads' places and the peers that answered (none: rotate).
    std::deque<std::pair<std::size_t, std::optional<PeerId>>> owed;
    std::unordered_set<std::size_t> wrote;

    auto refill = [&](std::size_t pos, const std::optional<PeerId>& from) {
      if (stopping || request_came) return;
      auto lane = lanes.find(pos);
      if (lane == lanes.end()) return;
      Lane& l = lane->second;
      ActiveDownload& d = active_[pos].download;
      if (l.next >= l.pending.size() || clock_.now() - started >= kBackgroundRefillWindow || d.peers.empty() ||
          is_cancelled(d.cid) || active_[pos].mark == Mark::kDrop) {
        return;
      }
      if (writes >= kWritesInFlight) {
        owed.emplace_back(pos, from);
        return;
      }
      const bool same_peer = from && std::find(d.peers.begin(), d.peers.end(), *from) != d.peers.end();
      const PeerId peer = same_peer ? *from : d.peers[(l.refills + l.v) % d.peers.size()];
      ++l.refills;
      l.asked.insert(l.pending[l.next]);
      events.spawn(as_event(chunk_task(d, peer, l.pending[l.next++], pos)));
    };
    auto record_if_due = [&](std::size_t pos) {
      auto lane = lanes.find(pos);
      if (lane == lanes.end() || lane->second.recording) return;
      ActiveDownload& d = active_[pos].download;
      const TimePoint now = clock_.now();
      if (!side_record_due(d, now)) return;
      d.last_recorded = now;
      lane->second.recording = true;
      events.spawn_kept(record_task(&d.file, snapshot_record(d), pos));
    };

    for (;;) {
      std::optional<PassEvent> event = co_await events.next();
      if (!event) break;
      scheduler_last_tick_ms().store(in_.wall_ms(), std::memory_order_relaxed);
      if (!stopping && cancel_all_set()) {
        // The requests go; the writes and records end first.
        events.cancel();
        stopping = true;
        owed.clear();
      }
      if (auto* done = std::get_if<WriteDone>(&*event)) {
        --writes;
        ActiveDownload& d = active_[done->pos].download;
        if (!done->written) {
          log::warn(kTarget, "[MEDIA-SWARM] Chunk {} of {} not written: {}", done->index, short_cid(d.cid),
                    done->written.error().message());
          stop_if_disk_full(d, done->written.error());
        } else {
          note_chunk_written(d, done->index, done->peer);
          d.running_hash->after_write(done->index);
          wrote.insert(done->pos);
          wrote_in_pass_ = true;
          record_if_due(done->pos);
          // Until a record lists a chunk the page hears nothing (report_progress).
          if (nothing_on_record(d)) {
            lanes[done->pos].report_held = true;
          } else {
            report_progress(d, kChunkSize, in_.app.get());
          }
        }
        while (!owed.empty() && writes < kWritesInFlight) {
          auto [pos, from] = owed.front();
          owed.pop_front();
          refill(pos, from);
        }
        continue;
      }
      if (auto* done = std::get_if<RecordDone>(&*event)) {
        ActiveDownload& d = active_[done->pos].download;
        lanes[done->pos].recording = false;
        if (!done->recorded) {
          log::warn(kTarget, "[MEDIA-SWARM] Side record of {} not written: {}", short_cid(d.cid),
                    done->recorded.error().message());
        } else {
          d.unrecorded -= std::min(d.unrecorded, done->unrecorded);
        }
        if (std::exchange(lanes[done->pos].report_held, false)) report_progress(d, kChunkSize, in_.app.get());
        // Chunks that came while it was written may be due already.
        if (!stopping) record_if_due(done->pos);
        continue;
      }
      ChunkAnswer& answer = std::get<ChunkAnswer>(*event);
      if (stopping) continue;
      const auto pos = static_cast<std::size_t>(answer.position);
      if (pos >= active_.size()) continue;
      ActiveDownload& d = active_[pos].download;
      const bool had_data = std::holds_alternative<Bytes>(answer.outcome) && !std::get<Bytes>(answer.outcome).empty();
      const PeerId from = answer.peer;
      const std::uint64_t index = answer.chunk;
      // Judged first (a failing peer may leave the download), written last: the
      // next request is already on its way while the disk takes the bytes.
      std::optional<Bytes> bytes = accept_chunk(d, index, from, std::move(answer.outcome), kChunkSize);
      // A seek that came meanwhile: the refills of that download go on from
      // the new cursor, past what is in flight.
      for (auto& [cid, offset] : take_seeks()) {
        for (std::size_t p = 0; p < active_.size(); ++p) {
          if (active_[p].download.cid != cid) continue;
          seek(active_[p].download, offset);
          if (auto moved = lanes.find(p); moved != lanes.end()) {
            Lane& l = moved->second;
            l.pending.clear();
            for (std::uint64_t c : pick_missing_chunks(active_[p].download.bitmap, active_[p].download.cursor,
                                                       active_[p].download.chunk_count())) {
              if (l.asked.count(c) == 0) l.pending.push_back(c);
            }
            l.next = 0;
          }
          break;
        }
      }
      // A new request ends the refills: the pass closes soon and the next one
      // takes it up.
      if (!request_came) request_came = drain_requests();
      std::optional<PeerId> answered;
      if (had_data) answered = from;
      refill(pos, answered);
      if (!bytes) continue;
      if (!d.running_hash) {
        d.running_hash = std::make_shared<RunningHash>(runtime::as_strand(executor_), d.part_path, d.total_size,
                                                       kChunkSize, d.bitmap);
      }
      // The hash is told before and after, never waited for: it reads the chunk
      // back on a job of its own while the next answers come in.
      d.running_hash->before_write(index);
      ++writes;
      events.spawn_kept(write_task(&d.file, std::move(*bytes), index * kChunkSize, pos, index, from));
    }
    for (std::size_t pos : wrote) {
      ActiveDownload& d = active_[pos].download;
      note_progress(d);
      if (d.complete()) active_[pos].mark = Mark::kFinish;
    }
  }

  // --- End of pass.

  void end_of_pass() {
    std::vector<Slot> kept;
    std::vector<Slot> finished;
    for (Slot& slot : active_) {
      if (slot.mark == Mark::kDrop) {
        in_.network->unmark_requested(slot.download.cid);
      } else if (slot.mark == Mark::kFinish) {
        finished.push_back(std::move(slot));
      } else {
        kept.push_back(std::move(slot));
      }
    }
    active_ = std::move(kept);
    for (Slot& slot : finished) start_completion(std::move(slot.download));
  }

  void start_completion(ActiveDownload d) {
    // The download's buffers are free now: the memory upkeep gives them back
    // once no other transfer keeps them in use.
    io::note_memory_churn();
    FinishedDownload f{d.cid,      d.part_path,    d.partmeta_path,           d.mime_type,
                       d.total_size, d.peers.size(), std::move(d.running_hash)};
    d.file.close();
    CompletionContext ctx{in_.data_dir, in_.store, in_.content_filter, in_.app, in_.network, in_.recent_cids};
    finishing_->with([&](StringSet& s) { s.insert(f.cid); });
    runtime::spawn_on(executor_, [](CompletionContext context, FinishedDownload done,
                                    std::shared_ptr<state::Locked<StringSet>> finishing) -> runtime::Task<void> {
      const std::string cid = done.cid;
      (void)co_await finalise_download(std::move(context), std::move(done));
      finishing->with([&](StringSet& s) { s.erase(cid); });
    }(std::move(ctx), std::move(f), finishing_));
  }

  SchedulerInputs in_;
  runtime::Clock& clock_;
  PeerId own_peer_;
  runtime::Executor executor_;
  std::deque<DownloadRequestItem> queue_;
  std::vector<Slot> active_;
  std::unordered_map<std::string, BackoffEntry> backoff_;
  std::unordered_map<std::string, std::uint32_t> attempts_;
  StringSet started_;
  std::shared_ptr<state::Locked<StringSet>> finishing_ = std::make_shared<state::Locked<StringSet>>();
  std::uint64_t max_total_ = media::kMaxMediaSize;
  bool closed_ = false;
  bool wrote_in_pass_ = false;
};

}  // namespace

runtime::Task<void> run_download_scheduler(SchedulerInputs inputs) {
  if (!inputs.clock) inputs.clock = &runtime::system_clock();
  if (inputs.start_watchdog) {
    auto executor = co_await boost::asio::this_coro::executor;
    runtime::spawn(executor, run_media_watchdog(*inputs.clock, inputs.wall_ms));
  }
  Scheduler scheduler(std::move(inputs));
  co_await scheduler.run();
}

SchedulerInputs scheduler_inputs(state::AppState& state, std::shared_ptr<state::AppHandle> app,
                                 runtime::Receiver<state::DownloadRequest> requests,
                                 runtime::Receiver<state::SeekHint> seeks) {
  SchedulerInputs in;
  in.app = std::move(app);
  in.data_dir = state.data_dir;
  in.network = network_download_source(state.network);
  in.requests = std::move(requests);
  in.seeks = std::move(seeks);
  in.store = state.store;
  in.cancelled = state.cancelled_downloads;
  in.cancel_all = state.cancel_all_downloads;
  in.recent_cids = state.recent_fetch_requests;
  in.lethe_registry = state.lethe_registry;
  in.attestations = state.attestations;
  in.content_filter = state.content_filter;
  in.own_peer = state.local_peer_id;
  return in;
}

}  // namespace quorbelle::desktop::transfer
