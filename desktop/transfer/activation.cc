/*
 * Turns a request for one CID into an ActiveDownload whose chunks can be asked for, or into a
 * failure with its text. Peers are gathered from local knowledge, and from the DHT when that
 * yields nobody, into two lists: candidates, who may be asked for META, and holders, who are
 * believed to have the item. A usable side record on disk then decides the branch: a resume takes
 * size and bitmap from it, while a fresh start asks the candidates in parallel and lets the first
 * good answer fix the file. The side record is written before the part file is opened and grown.
 * Both branches meet again there, and the chunk peers and start values are settled last.
 */
#include "desktop/transfer/activation.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/base/file_io.h"
#include "core/lethe/registry.h"
#include "core/log/log.h"
#include "core/media/media_codecs.h"
#include "core/media/media_paths.h"
#include "core/runtime/errors.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"
#include "core/wire/partial_meta.h"
#include "desktop/transfer/media_watchdog.h"
#include "desktop/transfer/task_set.h"

namespace quorbelle::desktop::transfer {
namespace {

using media::short_cid;

constexpr std::string_view kTarget = kTransferLogTarget;

// The candidate list: in order, no repeats, never the node itself.
class Candidates {
 public:
  explicit Candidates(const PeerId& own) : own_(own) {}
  // Order of insertion is order of preference, so a repeat keeps its earlier place. False means
  // the peer was this node or already listed.
  bool add(const PeerId& peer) {
    if (peer == own_ || contains(peer)) return false;
    list_.push_back(peer);
    return true;
  }
  bool contains(const PeerId& peer) const { return std::find(list_.begin(), list_.end(), peer) != list_.end(); }
  // Unlike add(), this checks neither for the node itself nor for a repeat; the caller has to do
  // both first.
  void put_first(const PeerId& peer) { list_.insert(list_.begin(), peer); }
  void remove(const PeerId& peer) { std::erase(list_, peer); }
  const std::vector<PeerId>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  PeerId own_;
  std::vector<PeerId> list_;
};

// Three outcomes in two layers: no answer at all is a time-out, an answer holding an error is a
// peer's refusal or a failed request, and an answer holding a value is the META itself. The sweep
// counts them separately because they lead to different failure texts.
struct MetaReply {
  PeerId peer;
  std::optional<Result<MetaAnswer>> answer;  // none: the 45 s ran out
};

struct GoodAnswer {
  PeerId peer;
  MetaAnswer meta;
};

// Peer, CID and the network pointer are taken by value because the task runs on after the loop
// that spawned it has moved to the next peer. The clock is a plain reference and has to outlive
// the task. The peer is copied into the request, not moved, since the reply must still name it.
runtime::Task<MetaReply> ask_meta(std::shared_ptr<DownloadNetwork> network, runtime::Clock& clock, PeerId peer,
                                  std::string cid) {
  Result<MetaAnswer> got = co_await runtime::timeout(clock, kMetaLimit, network->request_meta(peer, std::move(cid)));
  if (!got && got.error() == runtime::timeout_error()) co_return MetaReply{std::move(peer), std::nullopt};
  co_return MetaReply{std::move(peer), std::move(got)};
}

// Adds a time limit to a task that has no error of its own: running out of time becomes the error
// side of the Result, which the callers here treat as having learned nothing.
template <class T>
runtime::Task<Result<T>> within(runtime::Clock& clock, Duration limit, runtime::Task<T> task) {
  Result<T> out = co_await runtime::timeout(clock, limit, std::move(task));
  co_return out;
}

ActivationFailure fail(std::string text, std::optional<std::uint64_t> size = std::nullopt) {
  return ActivationFailure{std::move(text), size};
}

// A side record that a resume can use: it parses, its chunk size is ours and its
// size is one this node would take from a peer.
bool compatible_record(const fs::path& path, std::uint64_t max_total_size) {
  auto text = read_text_file(path);
  if (!text) return false;
  auto record = wire::PartialMeta::deserialize(*text);
  if (!record) return false;
  // The upper bound matters beyond this check: the resume branch sizes its bitmap from total_size
  // without testing it again. A size of zero is refused too, as there would be no chunk to resume.
  return record->chunk_size == kChunkSize && record->total_size > 0 && record->total_size <= max_total_size;
}

void emit(state::AppHandle* app, std::string_view event, std::string payload) {
  // The page may be gone; the download goes on regardless.
  if (app) (void)app->emit(event, std::move(payload));
}

}  // namespace

// An empty bitmap counts as complete, since there is no chunk left unset.
bool ActiveDownload::complete() const { return std::all_of(bitmap.begin(), bitmap.end(), [](bool b) { return b; }); }

// Reports what an unprivileged process may use, not all free blocks. None means the file system
// could not say, and the caller then skips its disk check instead of failing.
std::optional<std::uint64_t> filesystem_free_space(const fs::path& dir) {
  std::error_code ec;
  const fs::space_info info = fs::space(dir, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(info.available);
}

std::string progress_payload(std::string_view cid, std::uint64_t bytes, std::uint64_t total) {
  nlohmann::json j;
  j["bytes_received"] = bytes;
  j["cid"] = cid;
  j["total_size"] = total;
  return j.dump();
}

std::string peer_list_text(const std::vector<PeerId>& peers) {
  std::string out = "[";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i > 0) out += ", ";
    out += peers[i].to_base58();
  }
  out += "]";
  return out;
}

// Context and request are taken by value, so they live in the coroutine's frame; the references to
// the CID, clock and network made below stay valid across each co_await for that reason.
runtime::Task<ActivationResult> prepare_swarm_download(ActivationContext context, DownloadRequestItem request) {
  const std::string& cid = request.cid;
  const auto cid16 = short_cid(cid);
  runtime::Clock& clock = *context.clock;
  DownloadNetwork& network = *context.network;

  // 1. Paths; a text that is not a CID never becomes one.
  auto part_path = media::part_file_path(context.data_dir, cid);
  auto meta_path = media::partmeta_path(context.data_dir, cid);
  if (!part_path || !meta_path) co_return fail("invalid cid");

  Candidates candidates(context.own_peer);
  // The candidates known to hold the item (attesters, Vezuz peers, providers,
  // the peer named with the request and DHT providers), apart from the user
  // peers that are only connected: chunks are asked of these.
  Candidates holders(context.own_peer);

  // 2. Attesters, newest attestation first.
  if (context.attestations) {
    // The attesters are copied out under the map's lock, and sorted and parsed after it is
    // released. The sort is stable, so equal timestamps keep the map's order: times 100, 300, 200
    // come out as 300, 200, 100.
    std::vector<std::pair<std::string, std::uint64_t>> attesters;
    context.attestations->with([&](AttestationMap& map) {
      auto it = map.find(cid);
      if (it == map.end()) return;
      for (const auto& [peer, attestation] : it->second) attesters.emplace_back(peer, attestation.timestamp);
    });
    std::stable_sort(attesters.begin(), attesters.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [text, ts] : attesters) {
      if (auto peer = PeerId::from_text(text)) {
        candidates.add(*peer);
        holders.add(*peer);
      }
    }
  }

  // 3. Vezuz peers the registry selects for the CID.
  std::vector<PeerId> lethe_list;
  if (context.lethe_registry) {
    // The registry stays locked until this block ends, which is why the selection inside it awaits
    // nothing. If the lock cannot be had, the step adds no peers.
    auto guard = co_await context.lethe_registry->lock();
    if (guard) {
      std::vector<wire::LethePeer> entries;
      entries.reserve((**guard).size());
      for (const auto& [peer, entry] : **guard) entries.push_back(entry);
      // A clock set before 1970 gives negative seconds; clamping to 0 keeps the cast from wrapping
      // to a huge time.
      const auto now_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(runtime::unix_seconds(), 0));
      for (const wire::LethePeer& selected : lethe::select_lethe_peers_for_cid(cid, entries, {}, now_secs)) {
        candidates.add(selected.peer_id);
        holders.add(selected.peer_id);
        // Kept apart from the candidates because a registry peer may already be listed there as an
        // attester. This list serves just the count of skipped peers logged in step 16.
        if (selected.peer_id != context.own_peer &&
            std::find(lethe_list.begin(), lethe_list.end(), selected.peer_id) == lethe_list.end()) {
          lethe_list.push_back(selected.peer_id);
        }
      }
    }
  }

  // 4. Providers recorded lately.
  for (const PeerId& peer : network.media_providers(cid)) {
    candidates.add(peer);
    holders.add(peer);
  }

  // 5. The hint goes first unless it is known already.
  if (request.peer != context.own_peer && !candidates.contains(request.peer)) candidates.put_first(request.peer);
  // Here the hint goes behind the attesters, Vezuz peers and recent providers, while a new hint
  // leads the candidates. add() itself turns away this node and repeats.
  holders.add(request.peer);

  // 6. Connected user peers.
  {
    // By now the hint is listed unless it names this node, so an empty list means that it did and
    // that no earlier step found anyone. The user peers are then the first hope, hence a wait
    // limit of its own. They join the candidates but not the holders, as being connected says
    // nothing about having the item.
    const Duration wait = candidates.empty() ? kUserPeersWaitEmpty : kUserPeersWait;
    Result<std::vector<PeerId>> users = co_await within(clock, wait, network.get_user_peers());
    if (users) {
      for (const PeerId& peer : *users) candidates.add(peer);
    }
  }

  // 7. The DHT only when nothing local is known.
  if (!candidates.empty()) {
    log::info(kTarget, "[MEDIA-SWARM] DHT skipped for {} ({} local candidates)", cid16, candidates.list().size());
  } else if (context.dht_permits) {
    // The permit is held until the lookup has ended and its providers are added, which bounds how
    // many downloads search the DHT at once. A failed acquire or a time-out leaves the list empty,
    // and step 8 then gives up.
    auto permit = co_await context.dht_permits->acquire();
    if (permit) {
      Result<PeerSet> providers = co_await within(clock, kDhtWait, network.find_media_providers(cid));
      if (providers) {
        for (const PeerId& peer : *providers) {
          candidates.add(peer);
          holders.add(peer);
        }
      }
    }
  }

  // 8.
  if (candidates.empty()) co_return fail("no user peers connected");

  // 9. A side record from another chunk size (or unreadable, or of a size we
  // would not take) cannot be resumed.
  if (path_exists(*meta_path) && !compatible_record(*meta_path, context.max_total_size)) {
    log::info(kTarget, "[MEDIA-SWARM] Discarding incompatible partial for {} (chunk_size mismatch)", cid16);
    std::error_code ec;
    // Both files go whichever check failed. Without the record the code below starts afresh, and
    // without the part file the growth in step 15 is reckoned from zero.
    fs::remove(*meta_path, ec);
    fs::remove(*part_path, ec);
  }

  ActiveDownload d;
  d.cid = cid;
  d.part_path = *part_path;
  d.partmeta_path = *meta_path;
  // Step 8 guarantees a front element. A fresh start replaces this value with the first peer to
  // answer well; a resume keeps it until step 16 picks among the holders.
  PeerId primary = candidates.list().front();
  std::vector<PeerId> sources;
  bool from_lethe = false;

  if (path_exists(*meta_path)) {
    // 10. Resume: nobody is asked.
    auto text = read_text_file(*meta_path);
    if (!text) co_return fail(fmt::format("read partmeta: {}", text.error().message()));
    auto record = wire::PartialMeta::deserialize(*text);
    if (!record) co_return fail(fmt::format("parse partmeta: {}", record.error().message()));
    const std::uint64_t n = media::chunk_count(record->total_size, kChunkSize);
    if (record->bitmap_hex) {
      log::info(kTarget, "[MEDIA-SWARM] Resuming {} from bitmap ({} chunks)", cid16, n);
      d.bitmap = media::bitmap_from_hex(*record->bitmap_hex, n);
    } else {
      log::info(kTarget, "[MEDIA-SWARM] Resuming {} from legacy bytes_received={}/{}", cid16,
                record->bytes_received, record->total_size);
      d.bitmap.assign(n, false);
      // An older record has just a byte count, read as an unbroken run from the start of the file.
      // Only whole chunks are trusted to be there: two and a half chunks received mark chunks 0
      // and 1, and chunk 2 is fetched again. The minimum keeps an oversized count inside the
      // bitmap.
      const std::uint64_t done = std::min<std::uint64_t>(n, record->bytes_received / kChunkSize);
      for (std::uint64_t i = 0; i < done; ++i) d.bitmap[i] = true;
    }
    d.total_size = record->total_size;
    d.mime_type = record->mime_type;
  } else {
    // 11. META to every candidate at once.
    log::info(kTarget, "[MEDIA-SWARM] Trying V2 meta for {} against {} peers IN PARALLEL: {}", cid16,
              candidates.list().size(), peer_list_text(candidates.list()));
    auto executor = co_await boost::asio::this_coro::executor;
    TaskSet<MetaReply> sweep(executor);
    for (const PeerId& peer : candidates.list()) sweep.spawn(ask_meta(context.network, clock, peer, cid));

    std::uint32_t not_found_count = 0;
    std::uint32_t being_prepared_count = 0;
    std::uint32_t timeout_count = 0;
    bool done = false;
    std::string last_error = "no candidates";
    std::optional<TimePoint> first_good_at;
    std::vector<GoodAnswer> good;
    std::vector<PeerId> disagreeing;
    for (;;) {
      // Until a good answer comes, each question's own 45 s limit bounds the
      // wait (and its time-out is counted); afterwards the rest get what is
      // left of one second.
      std::optional<MetaReply> next;
      if (first_good_at) {
        // Measured from the first good answer, so later ones do not extend the wait: with the
        // first at 10.0 s and another at 10.4 s, 0.6 s remain.
        const Duration wait = kMetaSettle - (clock.now() - *first_good_at);
        if (wait <= Duration::zero()) break;
        Result<std::optional<MetaReply>> got = co_await runtime::timeout(clock, wait, sweep.next());
        if (!got) break;
        next = std::move(*got);
      } else {
        next = co_await sweep.next();
      }
      // An empty reply means that all questions have been answered or timed out. Without a good
      // answer this is the loop's only exit.
      if (!next) {
        done = true;
        break;
      }
      MetaReply& reply = *next;
      const std::string peer_text = reply.peer.to_base58();
      if (!reply.answer) {
        log::debug(kTarget, "[MEDIA-SWARM] V2 meta timeout from {} for {}", peer_text, cid16);
        ++timeout_count;
        last_error = "meta request timed out";
        continue;
      }
      if (!*reply.answer) {
        const std::string text = reply.answer->error().message();
        log::debug(kTarget, "[MEDIA-SWARM] V2 meta error from {} for {}: {}", peer_text, cid16, text);
        // The kind of refusal is told from the message text, so a change of wording there changes
        // the counts here. A peer that lacks the item leaves the holders, while one still
        // preparing it stays.
        if (text.find("not found") != std::string::npos) {
          ++not_found_count;
          holders.remove(reply.peer);
        }
        if (text.find(media::kMediaV2BeingPrepared) != std::string::npos) ++being_prepared_count;
        last_error = text;
        continue;
      }
      MetaAnswer& meta = **reply.answer;
      if (meta.size == 0) {
        log::debug(kTarget, "[MEDIA-SWARM] V2 meta empty from {} for {}", peer_text, cid16);
        ++not_found_count;
        holders.remove(reply.peer);
        last_error = "file is empty";
        continue;
      }
      if (meta.size > context.max_total_size) {
        // A size no file of ours may have: the peer's answer is not taken, and
        // nothing is sized for it.
        log::warn(kTarget, "[MEDIA-SWARM] V2 meta from {} for {} claims {} bytes, above the limit of {}", peer_text,
                  cid16, meta.size, context.max_total_size);
        last_error = fmt::format("size {} above the limit of {}", meta.size, context.max_total_size);
        disagreeing.push_back(reply.peer);
        continue;
      }
      if (!good.empty() && meta.size != good.front().meta.size) {
        // Two sizes cannot both be the file's: the first good answer stands and
        // the peer that disagrees is not asked for chunks.
        log::warn(kTarget, "[MEDIA-SWARM] V2 meta from {} for {} says {} bytes, not {}: peer dropped", peer_text,
                  cid16, meta.size, good.front().meta.size);
        disagreeing.push_back(reply.peer);
        continue;
      }
      log::info(kTarget, "[MEDIA-SWARM] V2 meta OK from {} for {} ({}B, {}, from={})", peer_text, cid16, meta.size,
                meta.mime, meta.from_lethe ? "lethe" : "media");
      nlohmann::json source;
      source["cid"] = cid;
      source["peer"] = peer_text;
      source["source"] = meta.from_lethe ? "lethe" : "media";
      emit(context.app.get(), "media-source", source.dump());
      if (!first_good_at) first_good_at = clock.now();
      // A file that fits in one chunk gains nothing from more sources, so the sweep ends at once
      // instead of waiting out the settle time.
      const bool small = meta.size <= kChunkSize;
      good.push_back(GoodAnswer{reply.peer, std::move(meta)});
      if (small) break;
    }
    sweep.cancel();

    // 12.
    if (good.empty()) {
      const std::size_t tried = candidates.list().size();
      if (being_prepared_count > 0) {
        // However the others answered: one peer has it within seconds.
        ActivationFailure out = fail(fmt::format("being prepared by {} of {} peers: {}", being_prepared_count, tried,
                                                 media::kMediaV2BeingPrepared));
        out.being_prepared = true;
        co_return out;
      }
      // Claimed when at least one peer lacks the file and none timed out, as a silent peer might
      // still have it. Of three peers, two "not found" and one other error give this text; two
      // "not found" and one time-out give the general one below.
      if (done && not_found_count > 0 && timeout_count == 0) {
        co_return fail(fmt::format("ALL_PEERS_NOT_FOUND (tried {})", tried));
      }
      co_return fail(fmt::format("no peer has file (tried {}): {}", tried, last_error));
    }

    // 13. The first good answer fixes the file.
    for (const PeerId& peer : disagreeing) {
      candidates.remove(peer);
      holders.remove(peer);
    }
    d.total_size = good.front().meta.size;
    d.mime_type = good.front().meta.mime;
    from_lethe = good.front().meta.from_lethe;
    primary = good.front().peer;
    for (const GoodAnswer& g : good) sources.push_back(g.peer);
    // Nothing has been written to disk yet, so this refusal leaves no partial behind. The size
    // travels with the failure. A Vezuz answer is exempt from the minimum.
    if (d.total_size < kChunkedMinSize && !from_lethe) {
      co_return fail("file too small for chunked transfer, use v1", d.total_size);
    }

    // 14. A fresh side record.
    d.bitmap.assign(media::chunk_count(d.total_size, kChunkSize), false);
    // The error is not looked at here: if the folder is missing, the write below fails and reports
    // it.
    std::error_code ec;
    fs::create_directories(d.part_path.parent_path(), ec);
    // Carrying our chunk size and an all-unset bitmap, this record passes compatible_record() next
    // time. If a later step fails, for example on a full disk, the next attempt therefore resumes
    // from it and sends no META questions.
    wire::PartialMeta record{d.total_size, d.mime_type, 0, media::bitmap_to_hex(d.bitmap), kChunkSize};
    Status written = write_file_atomic(d.partmeta_path, as_bytes(record.serialize()));
    if (!written) co_return fail(fmt::format("write partmeta: {}", written.error().message()));
  }

  // 15. The part file, grown to the full size once, if the disk has room.
  auto file = PartFile::open(d.part_path);
  if (!file) co_return fail(fmt::format("open part file: {}", file.error().message()));
  d.file = std::move(*file);
  const Result<std::uint64_t> length = d.file.size();
  // An unreadable length counts as 0, so the room asked for is then the full size.
  const std::uint64_t old_len = length ? *length : 0;
  if (old_len < d.total_size) {
    const auto free = context.free_space ? context.free_space(d.part_path.parent_path())
                                         : filesystem_free_space(d.part_path.parent_path());
    // Only the growth has to fit: a total of 100 MiB over a part file of 40 MiB needs 60 MiB. The
    // test on old_len above also keeps this unsigned subtraction from wrapping.
    if (free && *free < d.total_size - old_len) {
      co_return fail(fmt::format("{}: {} bytes needed, {} free", kDiskFullText, d.total_size - old_len, *free));
    }
    Status grown = d.file.set_size(d.total_size);
    if (!grown) co_return fail(fmt::format("set_len pre-alloc: {}", grown.error().message()));
    log::info(kTarget, "[MEDIA-SWARM] Pre-allocated {} to {} bytes (was {})", cid16, d.total_size, old_len);
  }

  // 16. The peers chunks are asked of.
  if (from_lethe) {
    // Only peers that confirmed the item in this sweep are used, in the order they answered. A
    // resume does not come this way, since from_lethe stays false without a sweep.
    d.peers = sources.empty() ? std::vector<PeerId>{primary} : sources;
    // Compared first because the counts are unsigned: five registry peers and two confirmed give 3
    // skipped, while two and three give 0 and not a wrapped number.
    const std::size_t skipped = lethe_list.size() > d.peers.size() ? lethe_list.size() - d.peers.size() : 0;
    log::info(kTarget, "[MEDIA-SWARM] from=lethe: {} confirmed Vezuz peer(s) for {} (skipping {} unconfirmed registry peers)",
              d.peers.size(), cid16, skipped);
  } else {
    // Those that answered for the item first, then the others known to hold it;
    // a peer merely connected is asked only when nobody is known to hold it (a
    // resume asks nobody first).
    d.peers.push_back(primary);
    for (const PeerId& peer : sources) {
      if (std::find(d.peers.begin(), d.peers.end(), peer) == d.peers.end()) d.peers.push_back(peer);
    }
    const bool known = !sources.empty() || !holders.empty();
    // No sources means a resume, where primary is still the first candidate. With a new hint H and
    // an attester A the candidates are H, A and the holders A, H; the front becomes A here and the
    // loop below appends H.
    if (sources.empty() && !holders.empty()) d.peers.front() = holders.list().front();
    for (const PeerId& peer : known ? holders.list() : candidates.list()) {
      if (peer == context.own_peer || std::find(d.peers.begin(), d.peers.end(), peer) != d.peers.end()) continue;
      d.peers.push_back(peer);
    }
    log::info(kTarget, "[MEDIA-SWARM] {} peers for {}: {}", d.peers.size(), cid16, peer_list_text(d.peers));
  }

  // 17. Start values.
  auto first_missing = std::find(d.bitmap.begin(), d.bitmap.end(), false);
  // The first unset chunk: a bitmap of 1, 1, 0, 1 starts at 2. A resumed download may already have
  // all its chunks, and the cursor is then 0.
  d.cursor = first_missing == d.bitmap.end() ? 0 : static_cast<std::uint64_t>(first_missing - d.bitmap.begin());
  // Recomputed from the bitmap, not taken from the record's own byte count, so the progress sent
  // to the page agrees with the chunks marked as present.
  d.bytes_received = media::bitmap_received_bytes(d.bitmap, d.total_size, kChunkSize);
  emit(context.app.get(), "media-progress", progress_payload(cid, d.bytes_received, d.total_size));
  d.last_provider_refresh = clock.now();
  d.last_progress = clock.now();
  d.last_recorded = clock.now();
  co_return ActivationResult{std::move(d)};
}

}  // namespace quorbelle::desktop::transfer
