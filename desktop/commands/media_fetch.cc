// The media fetch commands (see media_fetch.h) and their shared local check:
// whether the item lies on this node's disk, and whether the scheduler has
// parked it as missing from the network.
#include "desktop/commands/media_fetch.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/lethe/registry.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/part_files.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_access.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/notfound_park.h"
#include "desktop/state/notices.h"
#include "desktop/state/room_wait.h"
#include "desktop/transfer/recent_cids.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using crypto::PeerId;
using runtime::Task;

// Returns an absolute time in Unix milliseconds. The clock reading is clamped to zero before the
// cast, because a negative one would turn into a huge unsigned value: a reading of -5 gives 0 +
// kForegroundWindowMs.
std::uint64_t foreground_deadline_ms() {
  const std::int64_t now = runtime::unix_millis();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + kForegroundWindowMs;
}

// The author of the message as a peer to ask: only a parsable id other than ours.
std::optional<PeerId> author_peer(const std::optional<std::string>& text, const PeerId& own) {
  // Absent and empty text are treated alike, so callers can pass on an optional argument as it
  // came.
  if (!text || text->empty()) return std::nullopt;
  auto peer = PeerId::from_text(*text);
  // Our own id is dropped because the callers have already looked on the local disk; asking
  // ourselves over the network would add nothing.
  if (!peer || *peer == own) return std::nullopt;
  return std::move(*peer);
}

// The one-item list of a request (built outside the awaited expression: g++ 12
// cannot keep an initializer list's array in a coroutine frame).
std::vector<std::string> one_cid(const std::string& cid) { return std::vector<std::string>(1, cid); }

// Used to keep the author from being asked a second time when it is already among the known
// holders.
bool contains_peer(const std::vector<PeerId>& peers, const PeerId& peer) {
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

// Whether a Vezuz storage peer of the registry is responsible for the CID.
Task<bool> lethe_peer_covers(state::AppState& s, const std::string& cid) {
  // The entries are copied out under the lock and the guard is released at the end of the block,
  // so the selection below runs without holding the registry.
  std::vector<wire::LethePeer> entries;
  {
    auto guard = co_await s.lethe_registry->lock();
    // A lock that cannot be taken counts as "not covered": the caller then leaves out the
    // scheduler and relies on its direct requests.
    if (!guard) co_return false;
    entries.reserve((**guard).size());
    for (const auto& [peer, entry] : **guard) entries.push_back(entry);
  }
  // Clamped for the same reason as in foreground_deadline_ms: a negative time must not wrap when
  // cast to unsigned.
  const auto now_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(runtime::unix_seconds(), 0));
  co_return !lethe::select_lethe_peers_for_cid(cid, entries, {}, now_secs).empty();
}

// The result of the send is dropped, so the callers carry on the same way whether or not the queue
// took the request.
void queue_download(const state::NetworkHandle& network, const PeerId& peer, const std::string& cid) {
  (void)network.download_queue.send(state::DownloadRequest{peer, cid});
}

// ---------------------------------------------------------------- on demand

// An item of unknown size is measured by at most this many of the peers that
// should hold it, each given this long to answer.
constexpr std::size_t kOnDemandMetaPeers = 3;
// The peers are asked one after another, so measuring can take up to 3 x 3 = 9 seconds before the
// size is given up as unknown.
constexpr runtime::Duration kOnDemandMetaLimit = std::chrono::seconds(3);

// What one background fetch holds: copies of the shared handles, so that it
// never reaches back into the state it was started from.
struct OnDemandJob {
  // A raw pointer, unlike the shared handles below: the job does not keep it alive. Null means
  // that no event is emitted.
  state::AppHandle* app = nullptr;
  std::string cid;
  std::optional<PeerId> author;
  // True when no other on-demand fetch was in flight at the moment this one was registered. Such a
  // job raises cancel_all; the others leave it alone.
  bool first_of_burst = false;
  state::NetworkHandle network;
  std::shared_ptr<store::Store> store;
  fs::path data_dir;
  // Stands in as the peer of the scheduler's item when the message has no usable author.
  PeerId own;
  // Holds the CID from before the task is spawned until the task ends; that is what turns away a
  // second request for the same item.
  std::shared_ptr<state::Locked<state::StringSet>> inflight;
  std::shared_ptr<std::atomic<bool>> cancel_all;
  std::shared_ptr<std::atomic<std::uint64_t>> foreground_until;
};

void emit_ready(state::AppHandle* app, const std::string& cid) {
  if (app != nullptr) (void)app->emit("media-ready", ui::to_json(cid));
}

// Takes the job by value so that it lives in the coroutine frame for as long as the task runs; the
// references and lambdas below point into it. The size decides the path: a large item is handed to
// the scheduler and the task ends, while a small or unmeasured one is asked of peers directly,
// queued as well, and then polled for on disk.
Task<void> run_on_demand_fetch(OnDemandJob job) {
  // The in-flight mark goes with the task, on every way out.
  struct Release {
    // Has its own copies of the set and the CID. Once the CID is erased a new request for it can
    // start a task again, and once the set is empty the next request opens a new burst.
    std::shared_ptr<state::Locked<state::StringSet>> set;
    std::string cid;
    ~Release() {
      set->with([&](state::StringSet& s) { s.erase(cid); });
    }
  } release{job.inflight, job.cid};

  const std::string shown(media::short_cid(job.cid));
  // This check affects the log alone. With or without partial data the CID reaches queue_download
  // further down, on the large path and on the small one.
  if (auto meta = media::partmeta_path(job.data_dir, job.cid); meta) {
    std::error_code ec;
    if (fs::exists(*meta, ec)) {
      log::info(kMediaFetchTarget, "[ON-DEMAND] {} has partial data, re-queuing to scheduler for resume", shown);
    }
  }
  runtime::Clock& clock = job.network.clock();
  const auto started = clock.now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  };

  // Without this condition the items of one burst would cancel each other. If A starts while
  // nothing is in flight, it cancels the rest; B, arriving while A still runs, just joins; C,
  // arriving after both have ended, cancels again.
  if (job.first_of_burst) {
    job.cancel_all->store(true);
    log::info(kMediaFetchTarget, "[ON-DEMAND] Cancelling all other downloads (1ª de la ráfaga), prioritizing {}",
              shown);
  } else {
    log::info(kMediaFetchTarget, "[ON-DEMAND] {} se suma a la ráfaga activa (sin re-cancelar a las demás)", shown);
  }
  // Stored by the later items of a burst too, so each new request pushes the foreground deadline
  // further out.
  job.foreground_until->store(foreground_deadline_ms());
  log::info(kMediaFetchTarget, "[ON-DEMAND] {} step1 dispatch +{}ms", shown, elapsed());

  // The lambda may capture the job by reference because this coroutine waits here for its result.
  std::optional<store::MediaInfo> info =
      co_await counted_blocking([&job]() { return job.store->media().get_media_info(job.cid); });
  // From here on 0 means "size unknown": it covers a missing row, a stored zero and a negative
  // stored size.
  std::uint64_t size = info ? static_cast<std::uint64_t>(std::max<std::int64_t>(info->size, 0)) : 0;
  log::info(kMediaFetchTarget, "[ON-DEMAND] {} step2 size_lookup_done +{}ms (size={})", shown, elapsed(), size);

  job.network.mark_media_requested(job.cid);
  log::info(kMediaFetchTarget, "[ON-DEMAND] {} step3 mark_p2p_done +{}ms", shown, elapsed());

  // A snapshot. The retry loop reads the providers again, since they may have changed by then.
  const std::vector<PeerId> holders = job.network.media_providers(job.cid);
  std::vector<PeerId> asked = holders;
  // The author goes last, so it is measured only when fewer than kOnDemandMetaPeers holders are
  // known: with three holders it sits at index 3 and the loop stops at index 2.
  if (job.author && !contains_peer(holders, *job.author)) asked.push_back(*job.author);
  // A whole-file request makes its holder load the file for us: an item not
  // known to be small is measured first, by the peers that should hold it.
  if (size == 0) {
    const std::size_t measured = std::min(asked.size(), kOnDemandMetaPeers);
    for (std::size_t i = 0; i < measured; ++i) {
      Result<state::MediaMeta> meta =
          co_await runtime::timeout(clock, kOnDemandMetaLimit, job.network.request_media_v2_meta(asked[i], job.cid));
      // A timeout, an error and a reported size of zero all move on to the next peer. If none
      // gives a usable size it stays 0, and the item takes the small path below.
      if (!meta || meta->total_size == 0) continue;
      size = meta->total_size;
      log::info(kMediaFetchTarget, "[ON-DEMAND] {} META from {}: {} bytes +{}ms", shown, asked[i].to_base58(), size,
                elapsed());
      break;
    }
  }

  // The scheduler's item names the author when there is one.
  PeerId item_peer = job.own;
  if (job.author) item_peer = *job.author;
  // An item of exactly kSmallItemLimit bytes still takes the direct path. Past the limit this task
  // does not wait for the file, so it emits no media-ready for it.
  if (size > kSmallItemLimit) {
    queue_download(job.network, item_peer, job.cid);
    log::info(kMediaFetchTarget, "[ON-DEMAND] Large file {} ({} bytes) -> V2 scheduler [FOREGROUND] +{}ms", shown,
              size, elapsed());
    co_return;
  }

  for (const PeerId& holder : holders) co_await job.network.request_media_from(holder, one_cid(job.cid));
  if (!holders.empty()) {
    log::info(kMediaFetchTarget, "[ON-DEMAND] {} pedido directo a {} poseedor(es) pre-resuelto(s) +{}ms", shown,
              holders.size(), elapsed());
  }
  // The same test as for the measuring list: an author among the holders was already asked by the
  // loop above.
  if (job.author && !contains_peer(holders, *job.author)) {
    co_await job.network.request_media_from(*job.author, one_cid(job.cid));
    log::info(kMediaFetchTarget, "[ON-DEMAND] {} pedido directo al autor +{}ms", shown, elapsed());
  }

  // Looked up once, ahead of the loop; the passes repeat just the holds() check against this
  // result.
  const MediaLookup where = media_lookup(*job.store, job.data_dir, job.cid);
  co_await job.network.request_media_from_all(job.cid);
  log::info(kMediaFetchTarget, "[ON-DEMAND] {} ({} bytes) -> V1 atomic attempt 1 +{}ms", shown, size, elapsed());
  // Queued even though peers were asked directly, so a small item does not depend on those
  // requests alone.
  queue_download(job.network, item_peer, job.cid);
  log::info(kMediaFetchTarget, "[ON-DEMAND] {} -> V2 scheduler (unconditional provider discovery) +{}ms", shown,
            elapsed());

  // Limits the forced reconnection to one round per task. It stays false while no provider is
  // known, so a later pass can still try.
  bool reconnected = false;
  // A pass checks the disk, sleeps, checks again, and asks everyone once more if the item is still
  // absent. When the waits run out the task ends without an event, and the CID may be requested
  // anew.
  for (std::size_t pass = 0; pass < std::size(kOnDemandWaits); ++pass) {
    const std::uint32_t wait = kOnDemandWaits[pass];
    // Checked before sleeping too, so an item that arrived while the requests were being sent is
    // reported without waiting out the next pause.
    if (where.holds(job.data_dir, job.cid)) {
      emit_ready(job.app, job.cid);
      log::info(kMediaFetchTarget, "[ON-DEMAND] {} V1 done (found on disk) +{}ms", shown, elapsed());
      co_return;
    }
    Status slept = co_await clock.sleep(std::chrono::seconds(wait));
    // A sleep that fails ends the task at once; Release still clears the in-flight mark.
    if (!slept) co_return;
    if (where.holds(job.data_dir, job.cid)) {
      emit_ready(job.app, job.cid);
      log::info(kMediaFetchTarget, "[ON-DEMAND] {} V1 done after {}s wait +{}ms", shown, wait, elapsed());
      co_return;
    }
    // Tested after the disk, so that a file that did arrive is reported even if its CID has been
    // parked meanwhile.
    if (state::is_cid_parked(job.cid)) {
      log::info(kMediaFetchTarget, "[ON-DEMAND] {} aparcado por el scheduler — corto el bucle V1 +{}ms", shown,
                elapsed());
      co_return;
    }
    // Counted from the start of the task, so the time spent on measuring and on the first requests
    // is included, not just the sleeps.
    if (!reconnected && clock.now() - started >= std::chrono::seconds(kReconnectAfterSecs)) {
      const std::vector<PeerId> current = job.network.media_providers(job.cid);
      for (const PeerId& holder : current) co_await job.network.reconnect_peer(holder);
      if (!current.empty()) {
        reconnected = true;
        log::info(kMediaFetchTarget,
                  "[ON-DEMAND] {} reconexion forzada a {} proveedor(es) (canal sospechoso de zombie) +{}ms", shown,
                  current.size(), elapsed());
      }
    }
    co_await job.network.request_media_from_all(job.cid);
    // The request before the loop was attempt 1, so pass 0 is logged as retry 2.
    log::info(kMediaFetchTarget, "[ON-DEMAND] {} V1 retry {} +{}ms", shown, pass + 2, elapsed());
  }
}

}  // namespace

// Settles what can be answered locally, then registers the CID and spawns the task without waiting
// for it. Each way out returns a success status; the arrival of the item is told by the
// media-ready event, not by the result.
Task<Status> fetch_media_on_demand_now(state::AppHandle* app, std::string cid, std::string group_id,
                                       std::optional<std::string> author, state::AppState& s) {
  (void)group_id;  // the group of the message; the fetch itself does not need it
  const std::string shown(media::short_cid(cid));
  log::info(kMediaFetchTarget, "[ON-DEMAND-ENTRY] fetch_media_on_demand called cid={}", shown);

  // The disk comes before the parked and room checks, so an item already stored is announced
  // whatever those two would say.
  const MediaLookup where = media_lookup(*s.store, s.data_dir, cid);
  if (where.holds(s.data_dir, cid)) {
    log::info(kMediaFetchTarget, "[ON-DEMAND-EARLY-EXIT] {} already on disk (idx={}), emitting media-ready", shown,
              where.indexed ? *where.indexed : std::string("none"));
    emit_ready(app, cid);
    co_return Status{};
  }
  if (state::is_cid_parked(cid)) {
    log::info(kMediaFetchTarget, "[ON-DEMAND] {} aparcado (not-found conocido) — respuesta negativa local, sin red",
              shown);
    co_return Status{};
  }
  // Returns before the CID is marked in flight, so a request made after room has been freed is not
  // taken for a duplicate.
  if (const auto folder = state::waiting_for_room(cid)) {
    log::info(kMediaFetchTarget, "[ON-DEMAND] {} waits for room on the disk of {}: not asked of the network", shown,
              folder->string());
    state::emit_notice(app, state::disk_full_notice(folder->string()));
    co_return Status{};
  }

  // Newest last; a repeated request moves to the end even when no task starts.
  const runtime::TimePoint now = s.network.clock().now();
  // Removing the CID before appending it keeps it in the list once, with its newest time.
  s.recent_fetch_requests->with([&](state::CidInstantList& list) {
    transfer::prune_recent_cids(list, now);
    transfer::remove_recent_cid(list, cid);
    list.emplace_back(cid, now);
    // The subtraction cannot wrap, as it runs only above the limit. One entry too many drops one
    // from the front, which is the oldest.
    if (list.size() > kRecentOnDemandLimit) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kRecentOnDemandLimit));
    }
  });

  bool duplicate = false;
  bool first_of_burst = false;
  // The test and the insertion share one with() call, so two requests for the same CID cannot both
  // find it absent and start two tasks.
  s.on_demand_inflight->with([&](state::StringSet& set) {
    if (set.count(cid) != 0) {
      duplicate = true;
      return;
    }
    // Must be read before the insertion; afterwards the set is not empty and no request would
    // count as the first.
    first_of_burst = set.empty();
    set.insert(cid);
  });
  if (duplicate) {
    log::info(kMediaFetchTarget, "[ON-DEMAND] {} ya en curso — no relanzo (dedup)", shown);
    co_return Status{};
  }

  // cid is moved from here on; the log text in shown is a copy of its own. The in-flight mark set
  // above is now the task's to clear.
  OnDemandJob job{.app = app,
                  .cid = std::move(cid),
                  .author = author_peer(author, s.local_peer_id),
                  .first_of_burst = first_of_burst,
                  .network = s.network,
                  .store = s.store,
                  .data_dir = s.data_dir,
                  .own = s.local_peer_id,
                  .inflight = s.on_demand_inflight,
                  .cancel_all = s.cancel_all_downloads,
                  .foreground_until = s.foreground_until_ms};
  // The task is started on the executor this coroutine runs on.
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, run_on_demand_fetch(std::move(job)));
  co_return Status{};
}

namespace {

// Keeps "not given" apart from an empty string; author_peer later treats the two alike.
std::optional<std::string> optional_text(const Args& args, std::size_t i) {
  if (!args.present(i)) return std::nullopt;
  return args.string(i);
}

// Arguments by position: the CID, the group id and, optionally, the author's peer id as text.
Task<CommandReply> fetch_media_on_demand(const DispatchContext& ctx, Args args) {
  std::string cid = args.string(0);
  std::string group_id = args.string(1);
  std::optional<std::string> author = optional_text(args, 2);
  Status started = co_await fetch_media_on_demand_now(ctx.handle, std::move(cid), std::move(group_id),
                                                      std::move(author), app_state(ctx));
  (void)started;  // never an error: the page is not told about the network
  co_return null_answer();
}

// ---------------------------------------------------------------- prefetch

Task<CommandReply> prefetch_media(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string cid = args.string(0);
  const std::optional<std::string> author_text = optional_text(args, 1);
  const std::string shown(media::short_cid(cid));
  // Unlike the on-demand command, an item already on disk is passed over without a media-ready
  // event.
  if (media_lookup(*s.store, s.data_dir, cid).holds(s.data_dir, cid)) co_return null_answer();
  if (state::is_cid_parked(cid)) {
    log::debug(kMediaFetchTarget, "[PREFETCH] {} aparcado (not-found conocido) — respuesta negativa local, sin red",
               shown);
    co_return null_answer();
  }
  // No disk-full notice goes to the page here, as the on-demand command would send; the prefetch
  // just ends.
  if (state::waiting_for_room(cid)) {
    log::debug(kMediaFetchTarget, "[PREFETCH] {} waits for room on its disk: not asked of the network", shown);
    co_return null_answer();
  }
  const std::optional<PeerId> author = author_peer(author_text, s.local_peer_id);
  log::info(kMediaFetchTarget, "[PREFETCH] Requesting {} via V1 (background)", shown);
  // A prefetch asks once and ends: it takes no in-flight mark, cancels nothing, leaves the
  // foreground deadline alone and does not poll the disk.
  s.network.mark_media_requested(cid);
  const std::vector<PeerId> holders = s.network.media_providers(cid);
  for (const PeerId& holder : holders) co_await s.network.request_media_from(holder, one_cid(cid));
  if (author && !contains_peer(holders, *author)) co_await s.network.request_media_from(*author, one_cid(cid));
  co_await s.network.request_media_from_all(cid);
  // The scheduler gets a prefetched item only when a registry peer covers the CID, whereas the
  // on-demand task queues its item without this test.
  const bool covered = co_await lethe_peer_covers(s, cid);
  if (covered) {
    log::info(kMediaFetchTarget, "[PREFETCH] {} also queued to chunked scheduler (lethe shard known)", shown);
    queue_download(s.network, author ? *author : s.local_peer_id, cid);
  }
  co_return null_answer();
}

// ---------------------------------------------------------------- HLS segment

Task<CommandReply> fetch_hls_segment(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string cid = args.string(0);
  const std::optional<std::string> author_text = optional_text(args, 1);
  const std::string shown(media::short_cid(cid));
  if (media_lookup(*s.store, s.data_dir, cid).holds(s.data_dir, cid)) co_return null_answer();
  if (state::is_cid_parked(cid)) {
    log::debug(kMediaFetchTarget, "[HLS-P2P] {} aparcado (not-found conocido) — sin red", shown);
    co_return null_answer();
  }
  // A segment request extends the foreground window like an on-demand fetch, but does not raise
  // the flag that cancels other downloads.
  s.foreground_until_ms->store(foreground_deadline_ms());
  const std::optional<PeerId> author = author_peer(author_text, s.local_peer_id);
  log::info(kMediaFetchTarget, "[HLS-P2P] Requesting segment {} via V1", shown);
  s.network.mark_media_requested(cid);
  // The known holders are not looked up here: the author is asked directly, then the general
  // request goes out.
  if (author) co_await s.network.request_media_from(*author, one_cid(cid));
  co_await s.network.request_media_from_all(cid);
  const bool covered = co_await lethe_peer_covers(s, cid);
  if (covered) queue_download(s.network, author ? *author : s.local_peer_id, cid);
  co_return null_answer();
}

}  // namespace

// The strings are the names the commands are dispatched by, and the bodies read their arguments by
// position, so a change to either must be matched by the callers.
void register_media_fetch_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("fetch_media_on_demand", fetch_media_on_demand);
  dispatcher.set_body("prefetch_media", prefetch_media);
  dispatcher.set_body("fetch_hls_segment", fetch_hls_segment);
}

}  // namespace quorbelle::desktop::commands
