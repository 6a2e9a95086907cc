// "/hls/<video cid>/<object>", "/thumb/<cid>" and "/thumb_hq/<cid>": objects
// answered whole from memory, the cache, the disk, made again on the spot, or,
// for HLS, fetched from peers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "core/media/media_store.h"
#include "core/media/server/routes.h"
#include "core/store/store.h"

namespace quorbelle::media::server {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

// An init or media segment of a few seconds of video; a file beyond this is
// no HLS object of ours.
constexpr std::uint64_t kMaxHlsObjectBytes = 64ull << 20;
// Our thumbnails are a few tens of KiB.
constexpr std::uint64_t kMaxKeptThumbnailBytes = 16ull << 20;
// The player waits on this segment with its picture frozen: the cache and the
// disk are looked at often, for 15 s in all.
constexpr auto kPeerPoll = 100ms;
constexpr int kPeerPolls = 150;

ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::optional<std::string> object_key(std::string_view name) {
  if (name.size() >= 9 && name.starts_with("init_") && name.ends_with(".mp4")) {
    return std::string(name.substr(5, name.size() - 9));
  }
  if (name.size() >= 8 && name.starts_with("seg_") && name.ends_with(".m4s")) {
    return std::string(name.substr(4, name.size() - 8));
  }
  return std::nullopt;
}

Task<Status> write_object(io::AsyncStream& out, const RouteRequest& req, std::string_view mime, const Bytes& bytes) {
  const std::string head = head_object(mime, bytes.size(), req.ctx.page_origin);
  co_return co_await write_head_and_body(out, head, bytes);
}

Task<std::optional<Bytes>> cache_get(const RouteRequest& req, const std::string& key) {
  if (!req.ctx.hls_cache) co_return std::nullopt;
  auto guard = co_await req.ctx.hls_cache->mutex.lock();
  if (!guard) co_return std::nullopt;
  co_return req.ctx.hls_cache->cache.get(key);
}

// A kept thumbnail whole, read at the size the open file has. Kept files are
// renamed into place complete and never written again, so that size is the
// file's, and the read need not go on to find the end (a thumbnail grid asks
// for dozens at once; this is one system call fewer than a read to the end).
std::optional<Bytes> read_kept_thumbnail(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Bytes> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxKeptThumbnailBytes) {
    Bytes bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// The object stored as a file of its own (a peer sent it, or it was kept).
std::optional<Bytes> read_object_from_disk(const RouteRequest& req, const fs::path& media_root,
                                          const std::string& key) {
  auto rel = lookup_media_path_job(req.ctx.store, key);
  auto path = resolve_media_file(req.ctx.data_dir, media_root, key, rel);
  if (!path) return std::nullopt;
  auto bytes = read_file(*path, kMaxHlsObjectBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The video packaged again, once at a time per video: a request that finds a
// packaging of the same video running waits for it and then looks in the
// cache, where the window that packaging kept usually holds its object.
Task<std::optional<Bytes>> package_on_the_fly(const RouteRequest& req, const fs::path& media_root,
                                              const std::string& media_cid, const std::string& key) {
  auto rel = lookup_media_path_job(req.ctx.store, media_cid);
  auto video = resolve_media_file(req.ctx.data_dir, media_root, media_cid, rel);
  if (!video || !req.ctx.hls_cache || !req.flights) co_return std::nullopt;
  auto ticket = co_await req.flights->acquire(media_cid);
  if (!ticket) co_return std::nullopt;
  auto cached = co_await cache_get(req, key);
  if (cached) co_return cached;
  log::info(kServerLogTarget, "[HLS] Generating segments on-the-fly from {}", short_cid(media_cid));
  auto job = [path = *video] { return segment_hls_job(path); };
  auto package = co_await run_media_job(std::move(job));
  if (!package || !*package) co_return std::nullopt;
  auto guard = co_await req.ctx.hls_cache->mutex.lock();
  if (!guard) co_return std::nullopt;
  co_return req.ctx.hls_cache->cache.segment_window(**package, key);
}

}  // namespace

Task<Result<FlightTable::Ticket>> FlightTable::acquire(const std::string& key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard guard(lock_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry = slot;
  }
  Ticket ticket(this, key, entry);
  auto held = co_await entry->mutex.lock();
  if (!held) co_return held.error();
  ticket.guard_ = std::move(*held);
  co_return std::move(ticket);
}

FlightTable::Ticket::~Ticket() {
  guard_.unlock();
  if (!table_) return;
  std::lock_guard guard(table_->lock_);
  if (--entry_->users == 0) table_->entries_.erase(key_);
}

std::size_t FlightTable::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

Task<void> serve_hls_route(ResponseStream& out, const RouteRequest& req, std::string rest) {
  const std::string& origin = req.ctx.page_origin;
  const auto parts = split(rest, '/');
  if (parts.size() != 2) {
    (void)co_await write_text(out, head_not_found(origin));
    co_return;
  }
  const std::string media_cid(parts[0]);
  const std::string_view name = parts[1];
  if (name == "playlist.m3u8") {
    auto manifest = req.ctx.store->media().get_hls_manifest(media_cid);
    if (!manifest || !*manifest) {
      (void)co_await write_text(out, head_not_found(origin));
      co_return;
    }
    const std::string& text = **manifest;
    (void)co_await write_head_and_body(out, head_playlist(text.size(), origin), text_bytes(text));
    co_return;
  }
  const auto key = object_key(name);
  if (!key) {
    (void)co_await write_text(out, head_not_found(origin));
    co_return;
  }
  if (!is_hex_id(media_cid) || !is_hex_id(*key)) {
    (void)co_await write_text(out, kHeadBadRequest);
    co_return;
  }
  auto hit = co_await cache_get(req, *key);
  if (hit) {
    (void)co_await write_object(out, req, "video/mp4", *hit);
    co_return;
  }
  const fs::path media_root = co_await req.media_root();
  if (auto disk = read_object_from_disk(req, media_root, *key)) {
    (void)co_await write_object(out, req, "video/mp4", *disk);
    co_return;
  }
  auto made = co_await package_on_the_fly(req, media_root, media_cid, *key);
  if (made) {
    Status st = co_await write_object(out, req, "video/mp4", *made);
    if (st) log::info(kServerLogTarget, "[HLS] On-the-fly served {} from regenerated segments", short_cid(*key));
    co_return;
  }
  if (req.ctx.hls_fetch_tx) {
    auto tx = *req.ctx.hls_fetch_tx;  // a failed send (no worker) is ignored
    (void)tx.send(*key);
  }
  log::info(kServerLogTarget, "[HLS-SERVER] Segment {} not local, waiting for P2P...", short_cid(*key));
  for (int i = 0; i < kPeerPolls; ++i) {
    Status slept = co_await req.ctx.clock->sleep(kPeerPoll);
    if (!slept) co_return;
    auto arrived = co_await cache_get(req, *key);
    if (arrived) {
      Status st = co_await write_object(out, req, "video/mp4", *arrived);
      if (st) log::info(kServerLogTarget, "[HLS-SERVER] Segment {} arrived via P2P (cache), served", short_cid(*key));
      co_return;
    }
    if (auto disk = read_object_from_disk(req, media_root, *key)) {
      Status st = co_await write_object(out, req, "video/mp4", *disk);
      if (st) log::info(kServerLogTarget, "[HLS-SERVER] Segment {} arrived via P2P (disk), served", short_cid(*key));
      co_return;
    }
  }
  (void)co_await write_text(out, head_not_found(origin));
}

Task<void> serve_thumbnail_route(ResponseStream& out, const RouteRequest& req, std::string cid, ThumbnailSize size) {
  const fs::path folder = req.ctx.data_dir / (size == ThumbnailSize::kSmall ? "thumbs" : "thumbs_hq");
  const fs::path kept = folder / cid;
  if (auto bytes = read_kept_thumbnail(kept)) {
    (void)co_await write_head_and_body(out, head_cached_thumbnail(bytes->size(), req.ctx.page_origin), *bytes);
    co_return;
  }
  const fs::path media_root = co_await req.media_root();
  auto job = [cid, data_dir = req.ctx.data_dir, root = media_root, store = req.ctx.store, size] {
    return make_thumbnail_job(cid, data_dir, root, store, size);
  };
  auto made = co_await run_media_job(std::move(job));
  if (!made || !*made) {
    (void)co_await write_text(out, head_not_found(req.ctx.page_origin));
    co_return;
  }
  ThumbnailResult& thumb = **made;
  if (thumb.generated) {
    // Written whole under a name of its own and renamed into place, so a
    // request racing this one never reads half a JPEG; a failure is ignored.
    auto keep = [folder, kept, bytes = thumb.bytes] {
      if (!create_media_dir(folder)) return;
      (void)write_file_atomic(kept, bytes, {.temp_path = unique_temp_beside(kept)});
    };
    (void)co_await run_media_job(std::move(keep));
  }
  (void)co_await write_head_and_body(out, head_object(thumb.mime, thumb.bytes.size(), req.ctx.page_origin), thumb.bytes);
}

}  // namespace quorbelle::media::server
