/*
 * Turns media requests into calls on the store and on the file layer, and folds most failures into
 * an empty result. Jobs that take a CID and the store ask the store for a relative path first,
 * then pass it with both folders to the file layer, which finds the item. The readers instead get
 * that path from their caller, so they need no store. Thumbnails and HLS packages are made from
 * bytes or a path found this way. Only the chunk reader passes an error on to its caller.
 */
#include "core/media/media_jobs.h"

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "core/media/thumbnails.h"
#include "core/store/store.h"

namespace quorbelle::media {
namespace {

constexpr std::string_view kRegenLogTarget = "quorbelle_desktop::swarm_task";

// substr stops at the end of a shorter text, so "image" is compared whole with "image/" and does
// not match.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A failed query gives nullopt just as a missing path does, so callers go on to look for the file
// without a relative path.
std::optional<std::string> media_path_of(store::Store& store, std::string_view cid) {
  auto path = store.media().get_media_path(cid);
  if (!path) return std::nullopt;
  return *path;
}

}  // namespace

std::optional<std::string> lookup_media_path_job(StoreHandle store, std::string cid) {
  return media_path_of(*store, cid);
}

std::optional<std::string> read_custom_media_path_job(StoreHandle store) {
  auto value = store->settings().get_config(kCustomMediaPathKey);
  if (!value) return std::nullopt;
  return *value;
}

std::uint64_t lookup_media_size_job(StoreHandle store, std::string cid) {
  auto info = store->media().get_media_info(cid);
  // A negative size must be caught before the cast: -1 would become 18446744073709551615.
  if (!info || info->size < 0) return 0;
  return static_cast<std::uint64_t>(info->size);
}

std::optional<ThumbnailResult> make_thumbnail_job(std::string cid, fs::path data_dir, fs::path media_root,
                                                  StoreHandle store, ThumbnailSize size) {
  const auto rel_path = media_path_of(*store, cid);
  // Where the stored item lies and its type, before anything is read: a video is
  // never read whole, only its path is handed to the frame decoder.
  auto place = locate_media_file(data_dir, media_root, cid, rel_path);
  // A place can be known while no file lies there, so both are checked before any decoding or
  // reading starts.
  if (!place || !place->exists) return std::nullopt;
  const ThumbnailKind kind = size == ThumbnailSize::kLarge ? kLargeThumbnail : kSmallThumbnail;

  if (starts_with(place->mime, "video/")) {
    auto path = resolve_media_file(data_dir, media_root, cid, rel_path);
    // Each failure in this branch returns at once. Falling through would read the video whole and
    // hand it back as if it were a thumbnail.
    if (!path) return std::nullopt;
    auto thumb = make_video_thumbnail(path->string(), place->mime, kind.box, kind.quality);
    if (!thumb) return std::nullopt;
    return ThumbnailResult{std::move(*thumb), "image/jpeg", true};
  }
  // These bytes serve twice, as the source of the image thumbnail and as the answer when none is
  // made.
  auto bytes = read_file(place->file, kMaxThumbnailSourceBytes);
  if (!bytes) return std::nullopt;
  if (starts_with(place->mime, "image/")) {
    // make_image_thumbnail must leave the bytes intact, because a failed decode falls through to
    // the return that hands them back.
    if (auto thumb = make_image_thumbnail(*bytes, kind.box, kind.quality)) {
      return ThumbnailResult{std::move(*thumb), "image/jpeg", true};
    }
  }
  return ThumbnailResult{std::move(*bytes), std::move(place->mime), false};
}

std::optional<HlsPackage> segment_hls_job(fs::path path) {
  auto bytes = read_file(path, kMaxHlsSourceBytes);
  if (!bytes) return std::nullopt;
  auto package = segment_video(*bytes);
  if (!package) return std::nullopt;
  // The move is explicit because the value sits inside another wrapper; returning *package alone
  // would copy every segment.
  return std::move(*package);
}

std::optional<HlsPackage> regenerate_hls_package(store::Store& store, const fs::path& data_dir,
                                                 const fs::path& media_root, std::string_view cid) {
  // Text such as "%" stops here, before it reaches the store query.
  if (!is_cid(cid)) return std::nullopt;
  // The result has two layers: a failed query, and a query that found no video. Both must be ruled
  // out before **video is read.
  auto video = store.media().find_media_by_hls_cid(cid);
  // The video's CID names its file below: anything but the CID form is refused.
  if (!video || !*video || !is_cid(**video)) return std::nullopt;
  const std::string& video_cid = **video;
  auto path = resolve_media_file(data_dir, media_root, video_cid, media_path_of(store, video_cid));
  if (!path) return std::nullopt;
  auto bytes = read_file(*path, kMaxHlsSourceBytes);
  if (!bytes) {
    log::warn(kRegenLogTarget, "[HLS-REGEN] read failed for {}: {}", short_cid(video_cid), bytes.error().message());
    return std::nullopt;
  }
  auto package = segment_video(*bytes);
  if (!package) {
    log::warn(kRegenLogTarget, "[HLS-REGEN] segment_video failed for {}: {}", short_cid(video_cid),
              package.error().message());
    return std::nullopt;
  }
  return std::move(*package);
}

std::optional<HlsPackage> regenerate_hls_job(StoreHandle store, fs::path data_dir, fs::path media_root,
                                             std::string cid) {
  // The by-value handle keeps the store alive while the called function works through a plain
  // reference.
  return regenerate_hls_package(*store, data_dir, media_root, cid);
}

std::optional<MediaFile> read_media_job(fs::path data_dir, fs::path media_root, std::string cid,
                                        std::optional<std::string> rel_path) {
  auto place = locate_media_file(data_dir, media_root, cid, rel_path);
  if (!place) return std::nullopt;
  // place->exists is not consulted here: a missing file shows up as a failed read and gives the
  // same empty result.
  auto bytes = read_file(place->file, kMaxWholeReadBytes);
  if (!bytes) return std::nullopt;
  return MediaFile{std::move(*bytes), std::move(place->mime)};
}

Result<Bytes> read_media_chunk_job(fs::path data_dir, fs::path media_root, std::string cid,
                                   std::optional<std::string> rel_path, std::uint64_t offset, std::uint32_t length) {
  return read_media_bytes(data_dir, media_root, cid, rel_path, offset, length);
}

std::optional<MediaMeta> media_meta_job(fs::path data_dir, fs::path media_root, std::string cid,
                                        std::optional<std::string> rel_path) {
  // The size decides whether the item is there; the MIME type is only asked for once a size is
  // known.
  auto size = media_file_size(data_dir, media_root, cid, rel_path);
  if (!size) return std::nullopt;
  return MediaMeta{*size, media_mime_type(data_dir, media_root, cid, rel_path)};
}

void store_received_media_job(fs::path data_dir, Bytes bytes, std::string mime) {
  (void)store_media_bytes(data_dir, bytes, mime);
}

}  // namespace quorbelle::media
