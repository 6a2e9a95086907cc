#include "desktop/network/media_serving.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/base/file_io.h"
#include "core/io/block_cache.h"
#include "core/log/log.h"
#include "core/media/media_jobs.h"
#include "core/media/media_paths.h"
#include "core/media/media_search.h"
#include "core/media/media_store.h"
#include "core/runtime/runtime.h"
#include "core/runtime/semaphore.h"
#include "core/store/batch_lookups.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"

namespace quorbelle::network {

namespace {

namespace fs = std::filesystem;
using R2 = media::MediaV2Response;
constexpr std::string_view kTarget = kSwarmTaskLogTarget;
constexpr std::size_t kLoggedCidBytes = 16;

std::optional<std::string> media_path_of(store::Store& store, std::string_view cid) {
  auto path = store.media().get_media_path(cid);
  if (!path) return std::nullopt;
  return *path;
}

void hand_over_v2(const ServingHandles& h, std::string cid, R2 response,
                  p2p::node::MediaV2Behaviour::Channel channel, PeerId peer, bool mark_served) {
  // A closed channel means the loop is gone; the reply goes with it.
  (void)h.replies.send(PreparedReply{PreparedReply::MediaV2{std::move(cid), std::move(response), std::move(channel),
                                                            std::move(peer), mark_served}});
}

void hand_over_v1(const ServingHandles& h, media::MediaV1Response response,
                  p2p::node::MediaV1Behaviour::Channel channel) {
  (void)h.replies.send(PreparedReply{PreparedReply::MediaV1{std::move(response), std::move(channel)}});
}

struct MetaFound {
  std::uint64_t size = 0;
  std::string mime;
  bool from_lethe = false;
};

// One pass over the disk for META: the file the full search finds, its length
// from the file system, its MIME type and whether it is a Vezuz replica.
std::optional<MetaFound> meta_job(const fs::path& data_dir, const fs::path& root, const std::string& cid,
                                  const std::optional<std::string>& rel_path) {
  auto path = media::resolve_media_file(data_dir, root, cid, rel_path);
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) return std::nullopt;
  MetaFound out;
  out.size = static_cast<std::uint64_t>(size);
  out.mime = media::media_mime_type(data_dir, root, cid, rel_path);
  out.from_lethe = path_is_under(*path, media::primary_lethe_root(data_dir));
  return out;
}

// The item read whole for media v1, or why not.
struct WholeItem {
  enum class Outcome { kMissing, kTooLarge, kRead } outcome = Outcome::kMissing;
  std::uint64_t size = 0;
  media::MediaFile file;
};

WholeItem whole_item_job(const fs::path& data_dir, const fs::path& root, const std::string& cid,
                         const std::optional<std::string>& rel_path) {
  WholeItem out;
  auto place = media::locate_media_file(data_dir, root, cid, rel_path);
  if (!place || !place->exists) return out;
  std::error_code ec;
  const auto size = fs::file_size(place->file, ec);
  if (ec) return out;
  out.size = static_cast<std::uint64_t>(size);
  // The size is known before anything is read: a large item is never loaded.
  if (out.size > kMaxWholeFileAnswer) {
    out.outcome = WholeItem::Outcome::kTooLarge;
    return out;
  }
  auto bytes = read_file(place->file, kMaxWholeFileAnswer);
  if (!bytes) return out;
  out.outcome = WholeItem::Outcome::kRead;
  out.file = media::MediaFile{std::move(*bytes), std::move(place->mime)};
  return out;
}

// Whether the store names a video for this HLS object and its file is here.
bool holds_video_of(store::Store& store, const fs::path& data_dir, const fs::path& root, const std::string& cid) {
  auto video = store.media().find_media_by_hls_cid(cid);
  if (!video || !*video || !media::is_cid(**video)) return false;
  return media::resolve_media_file(data_dir, root, **video, media_path_of(store, **video)).has_value();
}

runtime::Semaphore& hls_regeneration_permit() {
  // One regeneration in the whole process; made on first use, never resized.
  static auto* permit = new runtime::Semaphore(1);
  return *permit;
}

}  // namespace

std::string loggable_cid(std::string_view text) {
  if (media::is_cid(text)) return std::string(text.substr(0, kLoggedCidBytes));
  std::string out;
  for (unsigned char c : text.substr(0, kLoggedCidBytes)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > kLoggedCidBytes) out += "...";
  return out;
}

bool is_blocked_cid(const state::RwLocked<state::ContentFilter>& filter, std::string_view cid) {
  return filter.read([&](const state::ContentFilter& f) { return f.is_blocked_sha256(cid); });
}

bool path_is_under(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path serving_media_root(store::Store& store, const fs::path& data_dir) {
  auto custom = store.settings().get_config(store::config_keys::kMediaCustomPath);
  return media::media_root_dir(data_dir, custom ? *custom : std::nullopt);
}

runtime::Task<void> serve_media_v2_meta(std::string cid, PeerId peer, p2p::node::MediaV2Behaviour::Channel channel,
                                        ServingHandles h) {
  const std::string peer_text = peer.to_base58();
  if (is_blocked_cid(*h.content_filter, cid)) {
    log::warn(kTarget, "[CONTENT-FILTER] Refusing to serve blocked CID {} (v2 meta) to {}", loggable_cid(cid),
              peer_text);
    hand_over_v2(h, std::move(cid), R2{R2::Error{std::string(kServeNotFound)}}, std::move(channel), std::move(peer),
                 false);
    co_return;
  }
  std::optional<MetaFound> found;
  bool being_prepared = false;
  if (media::is_cid(cid)) {
    const fs::path root = serving_media_root(*h.store, h.data_dir);
    const auto rel_path = media_path_of(*h.store, cid);
    // The job borrows this frame's values: the frame waits for it. (A lambda
    // that owns copies, made inside the co_await, is destroyed twice by g++ 12.)
    auto job = co_await media::run_media_job([&] { return meta_job(h.data_dir, root, cid, rel_path); });
    if (job && *job) found = std::move(**job);
    if (!found) {
      HlsSegmentSource segment = co_await hls_segment_source(h.store, h.data_dir, root, cid, h.hls_cache, h.executor);
      if (segment.bytes) found = MetaFound{segment.bytes->size(), "video/mp4", false};
      being_prepared = segment.being_prepared;
    }
  }
  if (!found && being_prepared) {
    // Not "not found": the requester would give the segment up for a long while.
    log::info(kTarget, "[MEDIA-V2] Peer {} requested META for {}: being cut again, asked to ask again", peer_text,
              loggable_cid(cid));
    hand_over_v2(h, std::move(cid), R2{R2::Error{std::string(kServeBeingPrepared)}}, std::move(channel),
                 std::move(peer), false);
    co_return;
  }
  if (!found || found->size == 0) {
    // Peers ask several at once for what they look for: routine, and a line
    // per request of a peer's would be a flood of the log at any higher level.
    log::debug(kTarget, "[MEDIA-V2] Peer {} requested META for {} but we don't have it", peer_text,
               loggable_cid(cid));
    hand_over_v2(h, std::move(cid), R2{R2::Error{std::string(kServeNotFound)}}, std::move(channel), std::move(peer),
                 false);
    co_return;
  }
  log::info(kTarget, "[MEDIA-V2] Serving META for {} ({} bytes, from={}) to {}", loggable_cid(cid), found->size,
            found->from_lethe ? "lethe" : "media", peer_text);
  hand_over_v2(h, std::move(cid), R2{R2::Meta{found->size, std::move(found->mime), found->from_lethe}},
               std::move(channel), std::move(peer), false);
}

runtime::Task<void> serve_media_v2_chunk(std::string cid, std::uint64_t offset, std::uint32_t length, PeerId peer,
                                         p2p::node::MediaV2Behaviour::Channel channel, ServingHandles h) {
  const std::string peer_text = peer.to_base58();
  io::note_memory_churn();
  if (is_blocked_cid(*h.content_filter, cid)) {
    log::warn(kTarget, "[CONTENT-FILTER] Refusing to serve blocked CID {} (v2 chunk) to {}", loggable_cid(cid),
              peer_text);
    hand_over_v2(h, std::move(cid), R2{R2::Error{std::string(kServeNotFound)}}, std::move(channel), std::move(peer),
                 false);
    co_return;
  }
  // One answer never carries more than the requester's reader takes.
  const std::uint32_t served_length = std::min(length, kMaxServedChunk);
  std::optional<Bytes> data;
  std::string_view via = "disk";
  bool from_lethe = false;
  bool being_prepared = false;
  if (media::is_cid(cid)) {
    const fs::path root = serving_media_root(*h.store, h.data_dir);
    const auto rel_path = media_path_of(*h.store, cid);
    // A failure (no file, an I/O error) is not told apart: both fall to the cache.
    auto job = co_await media::run_media_job([&]() -> std::optional<Bytes> {
          auto read = media::read_media_bytes(h.data_dir, root, cid, rel_path, offset, served_length);
          if (!read) return std::nullopt;
          if (h.lethe_hits) {
            auto path = media::resolve_media_file(h.data_dir, root, cid, rel_path);
            from_lethe = path && path_is_under(*path, media::primary_lethe_root(h.data_dir));
          }
          return std::move(*read);
        });
    if (job && *job) data = std::move(**job);
    if (!data) {
      HlsSegmentSource found = co_await hls_segment_source(h.store, h.data_dir, root, cid, h.hls_cache, h.executor);
      being_prepared = found.being_prepared;
      if (const std::optional<Bytes>& source = found.bytes) {
        const std::uint64_t start = std::min<std::uint64_t>(offset, source->size());
        const std::uint64_t end = std::min<std::uint64_t>(start + served_length, source->size());
        data = Bytes(source->begin() + static_cast<std::ptrdiff_t>(start),
                     source->begin() + static_cast<std::ptrdiff_t>(end));
        via = "hls";
        log::info(kTarget, "[MEDIA-V2] chunk {}+{} for {} via HLS fallback (fuente={} bytes)", offset, length,
                  loggable_cid(cid), source->size());
      }
    }
  }
  if (!data) {
    log::warn(kTarget, "[MEDIA-V2] Chunk read failed for {} (no disk + no HLS source{})", loggable_cid(cid),
              being_prepared ? ", being cut again" : "");
    const std::string_view text = being_prepared ? kServeBeingPrepared : kServeReadError;
    hand_over_v2(h, std::move(cid), R2{R2::Error{std::string(text)}}, std::move(channel), std::move(peer), false);
    co_return;
  }
  log::debug(kTarget, "[MEDIA-V2] Serving CHUNK {}+{} (req_len={}, via={}) for {} to {}", offset, data->size(), length,
             via, loggable_cid(cid), peer_text);
  // Only a reply that carries bytes counts as serving the item (the Vezuz
  // eviction keeps what is served): asking past the end, or for anything we do
  // not hold, must not make an item look used.
  const bool served = !data->empty();
  // A fragment this node keeps for others, handed to the peer that asked for it:
  // the settings' "Servidos" figure.
  if (served && from_lethe) h.lethe_hits->record();
  hand_over_v2(h, std::move(cid), R2{R2::Chunk{offset, std::move(*data)}}, std::move(channel), std::move(peer),
               served);
}

runtime::Task<void> serve_media_v1(std::string cid, PeerId peer, p2p::node::MediaV1Behaviour::Channel channel,
                                   ServingHandles h) {
  const std::string peer_text = peer.to_base58();
  if (is_blocked_cid(*h.content_filter, cid)) {
    log::warn(kTarget, "[CONTENT-FILTER] Refusing to serve blocked CID {} to {}", loggable_cid(cid), peer_text);
    hand_over_v1(h, media::MediaV1Response{}, std::move(channel));
    co_return;
  }
  std::optional<media::MediaFile> candidate;
  if (media::is_cid(cid)) {
    const fs::path root = serving_media_root(*h.store, h.data_dir);
    const auto rel_path = media_path_of(*h.store, cid);
    auto job = co_await media::run_media_job([&] { return whole_item_job(h.data_dir, root, cid, rel_path); });
    if (job && job->outcome == WholeItem::Outcome::kTooLarge) {
      log::warn(kTarget, "Peer {} requested CID {} ({} bytes): too large for a whole-file answer, left to media v2",
                peer_text, loggable_cid(cid), job->size);
      hand_over_v1(h, media::MediaV1Response{}, std::move(channel));
      co_return;
    }
    if (job && job->outcome == WholeItem::Outcome::kRead) {
      candidate = std::move(job->file);
    } else {
      // Media v1 has no error text: a segment being cut again gets the empty
      // answer, and the requester's own retries find it later.
      HlsSegmentSource segment = co_await hls_segment_source(h.store, h.data_dir, root, cid, h.hls_cache, h.executor);
      if (segment.bytes && segment.bytes->size() <= kMaxWholeFileAnswer) {
        candidate = media::MediaFile{std::move(*segment.bytes), "video/mp4"};
      }
    }
  }
  if (!candidate || candidate->bytes.empty()) {
    // As for META above: routine, and one line per request of a peer's.
    log::debug(kTarget, "Peer {} requested CID {} but we don't have it (or 0 bytes)", peer_text, loggable_cid(cid));
    hand_over_v1(h, media::MediaV1Response{}, std::move(channel));
    co_return;
  }
  log::info(kTarget, "Serving media {} ({} bytes) to {}", cid, candidate->bytes.size(), peer_text);
  hand_over_v1(h, media::MediaV1Response{std::move(candidate->mime), std::move(candidate->bytes)}, std::move(channel));
}

runtime::Task<HlsSegmentSource> hls_segment_source(std::shared_ptr<store::Store> store, fs::path data_dir,
                                                   fs::path media_root, std::string cid, media::HlsCacheHandle cache,
                                                   runtime::Executor executor) {
  if (!cache || !media::is_cid(cid)) co_return HlsSegmentSource{};
  {
    auto guard = co_await cache->mutex.lock();
    if (!guard) co_return HlsSegmentSource{};
    if (auto hit = cache->cache.get(cid)) co_return HlsSegmentSource{std::move(hit), false};
    if (cache->cache.hls_recently_requested(cid)) co_return HlsSegmentSource{};
  }
  // Only a video this node holds can be cut again. Anything else a peer names
  // gets a request mark, so a stream of unknown CIDs costs one lookup each per
  // 120 s and never queues regenerations.
  auto held = co_await media::run_media_job([&] { return holds_video_of(*store, data_dir, media_root, cid); });
  bool start = false;
  {
    auto guard = co_await cache->mutex.lock();
    if (!guard) co_return HlsSegmentSource{};
    // It may have arrived meanwhile.
    if (auto hit = cache->cache.get(cid)) co_return HlsSegmentSource{std::move(hit), false};
    if (!held || !*held) {
      cache->cache.hls_mark_requested(cid);
      co_return HlsSegmentSource{};
    }
    // A refused mark is a regeneration of this CID already running.
    start = cache->cache.hls_begin_regeneration(cid);
  }
  if (start) {
    runtime::spawn(executor, regenerate_hls_in_background(cid, cache, std::move(store), std::move(data_dir),
                                                          std::move(media_root)));
  }
  co_return HlsSegmentSource{std::nullopt, true};
}

runtime::Task<void> regenerate_hls_in_background(std::string cid, media::HlsCacheHandle cache,
                                                 std::shared_ptr<store::Store> store, fs::path data_dir,
                                                 fs::path media_root) {
  auto permit = co_await hls_regeneration_permit().acquire();
  {
    auto guard = co_await cache->mutex.lock();
    if (!guard) co_return;
    if (!permit) {
      cache->cache.hls_end_regeneration(cid);
      co_return;
    }
    if (cache->cache.contains(cid)) {
      cache->cache.hls_end_regeneration(cid);
      co_return;
    }
  }
  auto job = co_await media::run_media_job(
      [&] { return media::regenerate_hls_package(*store, data_dir, media_root, cid); });
  auto guard = co_await cache->mutex.lock();
  if (!guard) co_return;
  if (!job) {
    log::warn(kTarget, "[HLS-REGEN] background generation panicked for {}: {}", media::short_cid(cid),
              job.error().message());
    cache->cache.hls_mark_requested(cid);
  } else if (!*job) {
    cache->cache.hls_mark_requested(cid);
  } else {
    const media::HlsPackage& package = **job;
    const bool included = cache->cache.segment_window(package, cid).has_value();
    log::info(kTarget, "[HLS-REGEN] background package cached ({} segs) for {} (requested {})",
              package.segments.size(), media::short_cid(cid), included ? "included" : "absent");
    if (!included) cache->cache.hls_mark_requested(cid);
  }
  cache->cache.hls_end_regeneration(cid);
}

std::vector<bool> resolve_local_media(const std::vector<std::string>& cids, store::Store& store,
                                      const fs::path& data_dir, const fs::path& media_root) {
  // Only texts of the CID form reach the store or the disk.
  std::vector<std::size_t> asked;
  std::vector<std::string> wellformed;
  asked.reserve(cids.size());
  wellformed.reserve(cids.size());
  for (std::size_t i = 0; i < cids.size(); ++i) {
    if (!media::is_cid(cids[i])) continue;
    asked.push_back(i);
    wellformed.push_back(cids[i]);
  }
  std::vector<bool> out(cids.size(), false);
  if (wellformed.empty()) return out;
  // A Vezuz fragment row answers at once; the store is asked once for the batch,
  // and a failed lookup counts as no row.
  auto fragments = store::has_lethe_fragments(store.database(), wellformed);
  std::vector<std::size_t> unheld;
  std::vector<std::string> probed;
  for (std::size_t k = 0; k < wellformed.size(); ++k) {
    if (fragments && (*fragments)[k]) {
      out[asked[k]] = true;
    } else {
      unheld.push_back(asked[k]);
      probed.push_back(std::move(wellformed[k]));
    }
  }
  if (probed.empty()) return out;
  // The rest are looked for on disk under their recorded paths (a failed lookup
  // is no recorded path), all in one search.
  auto paths = store::get_media_paths(store.database(), probed);
  std::vector<std::optional<std::string>> recorded;
  if (paths) recorded = std::move(*paths);
  const std::vector<bool> on_disk = media::find_media_files(data_dir, media_root, probed, recorded);
  for (std::size_t k = 0; k < unheld.size(); ++k) out[unheld[k]] = on_disk[k];
  return out;
}

}  // namespace quorbelle::network
