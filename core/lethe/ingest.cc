/*
 * Turns queued content ids into stored fragments. worker_loop takes live items before scanned ones
 * and awaits admit for one item at a time. admit drops what is disabled, out of shard, cooling
 * down, held or already in flight, then waits for a permit and spawns ingest_item. That task
 * streams the piece through a FragmentSink into a part file, checks size and hash, places the
 * file, saves the row, and at the end frees the id and the permit. The tasks share one Worker
 * through a shared_ptr, so it lives until the last of them ends.
 */
#include "core/lethe/ingest.h"

#include <sys/statvfs.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/lethe/shard.h"
#include "core/lethe/storage.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/semaphore.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"

namespace quorbelle::lethe {
namespace {

using runtime::Task;
using runtime::TimePoint;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// State shared by the worker loop, the stats loop and the running ingests. Each of the two tables
// has its own mutex, which is held for short steps and not across a co_await.
struct Worker {
  IngestContext ctx;
  std::shared_ptr<IngestCounters> counters = std::make_shared<IngestCounters>();
  runtime::Semaphore permits{kIngestPermits};
  std::mutex inflight_lock;
  // Holds an id from its admission until finish_inflight, so one content is not fetched twice at
  // the same time.
  std::unordered_set<std::string> inflight;
  std::mutex cooldown_lock;
  // When an id last failed, by the context's clock. Entries go when the id is next seen after its
  // cool-down, or in the pruning of a large table.
  std::unordered_map<std::string, TimePoint> cooldown;
  std::atomic<bool> stopped{false};

  std::uint64_t now_millis() const {
    return ctx.now_millis ? ctx.now_millis() : static_cast<std::uint64_t>(runtime::unix_millis());
  }
  std::size_t inflight_count() {
    std::lock_guard guard(inflight_lock);
    return inflight.size();
  }
  // The permit is given back under the same lock, so whoever finds the id gone under it also finds
  // the permit returned.
  void finish_inflight(const std::string& cid, runtime::SemaphorePermit& permit) {
    std::lock_guard guard(inflight_lock);
    inflight.erase(cid);
    permit.release();
  }
};

// Free bytes for an unprivileged writer on the file system holding `dir`.
std::optional<std::uint64_t> free_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for root: 1000 blocks
  // of 4096 make 4,096,000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Writes the piece into the fragment's ".part" file as it arrives. Holds no more
// than one chunk at a time, whatever size the peer announces.
class FragmentSink final : public PieceSink {
 public:
  FragmentSink(fs::path root, std::string cid, std::uint64_t capacity_bytes)
      : root_(std::move(root)), cid_(std::move(cid)), capacity_(capacity_bytes) {}

  // Must succeed before write is called. It may run more than once in a fetch, when one candidate
  // fails and the next starts over.
  Task<Status> begin(std::uint64_t size, std::string_view /*mime*/) override {
    // Refuses by the announced size, before a file is opened. Capacity 0 means no limit.
    if (capacity_ != 0 && size > capacity_) {
      co_return Error(ErrorCode::kResourceExhausted,
                      fmt::format("piece of {} bytes exceeds the capacity of {} bytes", size, capacity_));
    }
    Status st = co_await runtime::spawn_blocking([&]() -> Status {
      writer_.reset();  // a candidate that failed mid-way: start the file over
      auto opened = FragmentWriter::open(root_, cid_);
      if (!opened) return opened.error();
      writer_.emplace(std::move(*opened));
      // Asked after the open, when the part file's folder exists. If the free space cannot be
      // read, the check is skipped.
      auto room = free_bytes(writer_->part_path().parent_path());
      if (room && size > *room) {
        // With the writer gone, later chunks are refused and fetch_and_store finds no piece.
        writer_.reset();
        return Error(ErrorCode::kResourceExhausted,
                     fmt::format("piece of {} bytes exceeds the {} bytes free on disk", size, *room));
      }
      return {};
    });
    if (st) declared_ = size;
    co_return st;
  }

  Task<Status> write(ByteView chunk) override {
    if (!writer_) co_return invalid_data("chunk before the piece's size");
    // Written as what is still to come: with 10 bytes announced and 8 written, a chunk of 2 passes
    // and one of 3 is refused. As this holds for each chunk, the size does not pass the announced
    // one and the subtraction does not wrap.
    if (chunk.size() > declared_ - writer_->size()) {
      co_return invalid_data(fmt::format("more bytes than the {} announced", declared_));
    }
    Status st = co_await runtime::spawn_blocking([&] { return writer_->write(chunk); });
    co_return st;
  }

  std::optional<FragmentWriter>& writer() { return writer_; }
  std::uint64_t declared() const { return declared_; }

 private:
  fs::path root_;
  std::string cid_;
  std::uint64_t capacity_;
  // Empty until begin opens the file, and again after a refusal for lack of space.
  std::optional<FragmentWriter> writer_;
  std::uint64_t declared_ = 0;
};

// The fetch's own result, apart from the time limit's.
// (Tagged, so that the time limit's Result<Fetched> cannot be made from an Error
// through it.)
struct Fetched {
  Fetched(std::in_place_t, Result<std::string> m) : mime(std::move(m)) {}
  Result<std::string> mime;
};

// Holds fetch and sink by reference, so both must outlive it: the worker owns the first and the
// awaiting caller's frame the second.
Task<Fetched> fetch_into(FetchPiece& fetch, std::string cid, std::optional<crypto::PeerId> hint, PieceSink& sink) {
  Result<std::string> got = co_await fetch(std::move(cid), std::move(hint), sink);
  co_return Fetched(std::in_place, std::move(got));
}

// Fetches, checks and stores one piece; "" on success, else the failure text.
Task<std::string> fetch_and_store(std::shared_ptr<Worker> w, const IngestItem& item, const std::string& prefix,
                                  std::uint8_t bits, std::uint64_t capacity_bytes, std::uint64_t& size) {
  // The limit comes from the hint in the item, as the announced size is not known before the fetch
  // starts.
  const auto limit = ingest_timeout(item.size_hint);
  const fs::path root = lethe_root_for_cid(w->ctx.data_dir, item.cid);
  FragmentSink sink(root, item.cid, capacity_bytes);
  auto fetched = co_await runtime::timeout(*w->ctx.clock, limit, fetch_into(w->ctx.fetch_piece, item.cid, item.peer_hint, sink));
  // Two layers of failure: the outer result tells whether the time limit ended the fetch, the
  // inner one what the fetch itself answered.
  if (!fetched) {
    if (fetched.error().code() == ErrorCode::kTimeout) {
      co_return fmt::format("timeout {}s pidiendo la pieza (worker liberado)", limit.count());
    }
    co_return fetched.error().message();
  }
  if (!fetched->mime) co_return fetched->mime.error().message();
  auto& writer = sink.writer();
  // A fetch may report success without having begun a piece.
  if (!writer) co_return std::string("no piece received");
  // Catches a piece that ended early; one that runs over was already refused in write.
  if (writer->size() != sink.declared()) {
    co_return fmt::format("piece ended at {} of {} bytes", writer->size(), sink.declared());
  }
  const std::string digest = writer->finish_digest();
  // item.cid was normalized in admit, so plain equality is enough. The check stands before commit
  // so that wrong content is not placed under the fragment's name.
  if (digest != item.cid) co_return fmt::format("hash mismatch: got {}", short_cid(digest));
  // The type known from the message wins over the one the fetch returned.
  const std::string mime = item.mime ? *item.mime : *fetched->mime;
  size = writer->size();
  // File first, row second: a crash between them leaves a file without a row, which the orphan
  // sweep can free, and not a row without a file.
  auto placed = co_await runtime::spawn_blocking([&] { return writer->commit(mime); });
  if (!placed) co_return placed.error().message();
  Status saved = co_await runtime::spawn_blocking(
      [&] { return w->ctx.store->lethe().save_lethe_fragment(item.cid, mime, size, prefix, bits); });
  if (!saved) {
    // No row: the file must not stay behind to be claimed without one.
    co_await runtime::spawn_blocking([&] { remove_lethe_fragment(root, item.cid); });
    co_return saved.error().message();
  }
  co_return std::string();
}

// Owns the permit for the whole ingest. Success and failure both end in finish_inflight; a return
// before it would leave the id blocked as in flight.
Task<void> ingest_item(std::shared_ptr<Worker> w, IngestItem item, runtime::SemaphorePermit permit,
                       std::string prefix, std::uint8_t bits, std::uint64_t capacity_bytes) {
  std::uint64_t size = 0;
  const std::string failure = co_await fetch_and_store(w, item, prefix, bits, capacity_bytes, size);
  if (!failure.empty()) {
    ++w->counters->failed;
    log::info(kIngestLogTarget, "[LETHE-INGEST] Skipped {}: {}", short_cid(item.cid), failure);
    std::lock_guard guard(w->cooldown_lock);
    // The cool-down runs from the moment of failure, and a repeated failure overwrites the earlier
    // time.
    w->cooldown[item.cid] = w->ctx.clock->now();
  } else {
    ++w->counters->stored;
    log::info(kIngestLogTarget, "[LETHE-INGEST] Stored {} ({} bytes, shard={}/{})", short_cid(item.cid), size, prefix,
              bits);
    // Called after the row is saved, so the fragment can already be looked up. The callback is
    // optional.
    if (w->ctx.on_fragment_stored) w->ctx.on_fragment_stored(item.cid, size);
    // An attestation needs a peer to address, so an item without a hint is stored without one.
    if (item.peer_hint) {
      log::info(kIngestLogTarget, "[LETHE-INGEST-ATTEST] invoking emit for {} -> {}", short_cid(item.cid),
                item.peer_hint->to_base58());
      if (w->ctx.emit_attestation) w->ctx.emit_attestation(item.cid, *item.peer_hint);
    } else {
      log::warn(kIngestLogTarget, "[LETHE-INGEST-ATTEST] no peer_hint for {}, skipping emit", short_cid(item.cid));
    }
  }
  w->finish_inflight(item.cid, permit);
}

// Decides on one item and, when it is wanted, starts its ingest task.
Task<void> admit(std::shared_ptr<Worker> w, IngestItem item) {
  // Holds ingest back until the given time. The deadline is loaded again every 500 ms, so it can
  // be moved while waiting, and as the worker loop awaits admit, the items behind this one wait
  // too.
  if (w->ctx.ingest_pause_until_ms) {
    for (;;) {
      if (w->now_millis() >= w->ctx.ingest_pause_until_ms->load()) break;
      Status slept = co_await w->ctx.clock->sleep(std::chrono::milliseconds(500));
      if (!slept) co_return;
    }
  }
  // One spelling per content: one row, one file, one root.
  auto cid = normalize_cid(item.cid);
  // An id that does not normalize is dropped without being counted.
  if (!cid) co_return;
  item.cid = std::move(*cid);
  // Read after the pause, so the decision rests on current settings. The width and capacity of
  // this copy go with the ingest even if the settings change meanwhile.
  const LetheConfig cfg = co_await w->ctx.config();
  auto& counters = *w->counters;
  if (!cfg.enabled) {
    ++counters.disabled;
    co_return;
  }
  std::string prefix;
  // Width 0 accepts every id with an empty prefix. A width without prefixes accepts none, as the
  // loop finds no match.
  if (cfg.shard_bits != 0) {
    bool found = false;
    for (const auto& p : cfg.shard_prefixes) {
      if (shard_prefix_matches(item.cid, p, cfg.shard_bits)) {
        prefix = p;
        found = true;
        break;
      }
    }
    if (!found) {
      ++counters.shard;
      co_return;
    }
  }
  {
    // The block ends the lock before the store query below, since a std::mutex must not be held
    // while the coroutine is suspended.
    std::lock_guard guard(w->cooldown_lock);
    const TimePoint now = w->ctx.clock->now();
    if (auto it = w->cooldown.find(item.cid); it != w->cooldown.end()) {
      if (now - it->second < kIngestCooldown) {
        ++counters.cooldown;
        co_return;
      }
      // The cool-down is over, so the id gets another try; a new failure enters it again.
      w->cooldown.erase(it);
    }
    if (w->cooldown.size() > kCooldownPruneAbove) {
      // Removes expired entries only, so the table may stay above the threshold while many are
      // still cooling down.
      std::erase_if(w->cooldown, [&](const auto& e) { return now - e.second >= kIngestCooldown; });
    }
  }
  auto held = co_await runtime::spawn_blocking([&] { return w->ctx.store->lethe().has_lethe_fragment(item.cid); });
  // A failed query counts as not held, and the item goes on.
  if (held && *held) {
    ++counters.have;
    co_return;
  }
  {
    std::lock_guard guard(w->inflight_lock);
    // The insert is both test and claim: it reports false when a running ingest already has the
    // id.
    if (!w->inflight.insert(item.cid).second) {
      ++counters.inflight_dup;
      co_return;
    }
  }
  // With all permits taken the wait happens here, inside the worker loop, so no further item is
  // taken from either channel until an ingest ends.
  auto permit = co_await w->permits.acquire();
  if (!permit) {
    std::lock_guard guard(w->inflight_lock);
    // No ingest task will run for this id, so the claim is undone here instead of in
    // finish_inflight.
    w->inflight.erase(item.cid);
    co_return;
  }
  ++counters.spawned;
  // Capacity 0 stays 0, which the sink reads as no limit.
  const std::uint64_t capacity_bytes = std::uint64_t{cfg.capacity_gb} * kGiB;
  runtime::spawn(w->ctx.executor,
                 ingest_item(w, std::move(item), std::move(*permit), std::move(prefix), cfg.shard_bits, capacity_bytes));
}

Task<void> stats_loop(std::shared_ptr<Worker> w) {
  std::string last;
  for (;;) {
    Status slept = co_await w->ctx.clock->sleep(std::chrono::seconds(60));
    // The flag is seen after the sleep, so this loop may outlast the worker by up to a minute.
    if (!slept || w->stopped) co_return;
    const auto& c = *w->counters;
    std::string line = fmt::format(
        "[LETHE-INGEST-STATS] spawned={} stored={} failed={} | drops: disabled={} shard={} cooldown={} have={} "
        "inflight_dup={} | in_flight={} permits={}",
        c.spawned.load(), c.stored.load(), c.failed.load(), c.disabled.load(), c.shard.load(), c.cooldown.load(),
        c.have.load(), c.inflight_dup.load(), w->inflight_count(), w->permits.available_permits());
    // A minute in which nothing moved says what the last line said.
    log::log(line == last ? log::Level::kDebug : log::Level::kInfo, kIngestLogTarget, "{}", line);
    last = std::move(line);
  }
}

// Live items go first: the live channel is asked again after each item, so the scan advances only
// while no live item waits. The loop ends when either channel reports closed, even if the other is
// still open.
Task<void> worker_loop(std::shared_ptr<Worker> w, runtime::Receiver<IngestItem> live,
                       runtime::Receiver<IngestItem> scan) {
  using namespace boost::asio::experimental::awaitable_operators;
  runtime::spawn(w->ctx.executor, stats_loop(w));
  for (;;) {
    auto next = live.try_recv();
    if (!next && next.error().code() == ErrorCode::kClosed) break;
    if (!next) {
      next = scan.try_recv();
      if (!next && next.error().code() == ErrorCode::kClosed) break;
    }
    // Both are empty but open. The wait takes nothing out; the next turn asks again, live first.
    if (!next) {
      (void)co_await (live.wait_ready() || scan.wait_ready());  // only cancellation fails it
      continue;
    }
    co_await admit(w, std::move(*next));
  }
  // Tells the stats loop to end. Ingests already spawned run on with their own share of the
  // worker.
  w->stopped = true;
}

}  // namespace

std::chrono::seconds ingest_timeout(std::optional<std::uint64_t> size_hint) {
  // Without a usable hint the shortest limit applies.
  if (!size_hint || *size_hint == 0) return std::chrono::seconds(300);
  // Allows one second per 2 MiB: a 1 GiB piece gets 512 s. The clamp holds at 300 s up to 600 MiB
  // and at 1800 s from 3600 MiB.
  const std::uint64_t secs = *size_hint / (2 * 1024 * 1024);
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 300, 1800));
}

IngestHandle start_lethe_ingest(IngestContext context) {
  auto [live_tx, live_rx] = runtime::channel<IngestItem>(kLiveIngestCapacity);
  auto [scan_tx, scan_rx] = runtime::channel<IngestItem>(kScanIngestCapacity);
  auto w = std::make_shared<Worker>();
  w->ctx = std::move(context);
  // The counters are shared with the worker, so the caller can read them while it runs and after
  // it ends.
  IngestHandle handle{live_tx, scan_tx, w->counters};
  runtime::spawn(w->ctx.executor, worker_loop(w, std::move(live_rx), std::move(scan_rx)));
  return handle;
}

}  // namespace quorbelle::lethe
