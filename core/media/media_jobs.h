#pragma once
// The media work that blocks on the disk, the database or a processor, packaged
// as jobs for the blocking pool. Each job is a plain synchronous function that
// owns its inputs (passed by value; the store is a shared handle), so a job that
// has started runs to its end even when its caller stops waiting. Start one with
// run_media_job and await it:
//
//   auto thumb = co_await media::run_media_job(
//       [=] { return media::make_thumbnail_job(cid, data_dir, media_root, store, ThumbnailSize::kSmall); });
//   if (!thumb || !*thumb) ... // failed job or no thumbnail: both count as absent
//
// No job logs of its own (regenerate_hls_package logs its read and cut failures)
// and none retries. Whole-file reads are bounded: a file above the job's bound
// counts as unreadable.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/media/hls.h"
#include "core/media/media_store.h"
#include "core/runtime/runtime.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::media {

using StoreHandle = std::shared_ptr<store::Store>;

inline constexpr std::string_view kCustomMediaPathKey = "media:custom_path";
// The largest image a thumbnail is made from, and the largest other item the
// thumbnail job hands back in its place.
inline constexpr std::uint64_t kMaxThumbnailSourceBytes = 128ull << 20;
// The largest video cut into an HLS package (the package is held in memory).
inline constexpr std::uint64_t kMaxHlsSourceBytes = 2ull << 30;
// The largest file read whole for a media v1 answer (the media v1 reader's bound).
inline constexpr std::uint64_t kMaxWholeReadBytes = 256ull << 20;

enum class ThumbnailSize { kSmall, kLarge };

struct ThumbnailResult {
  Bytes bytes;
  std::string mime;
  bool generated = false;  // a JPEG made here, rather than the stored item itself
};

struct MediaMeta {
  std::uint64_t size = 0;
  std::string mime;
  bool operator==(const MediaMeta&) const = default;
};

// Runs `job` on the blocking pool; a job that throws completes with a failure
// (kInternal, "media job failed: <what>"), which callers treat as no result.
template <class Job>
auto run_media_job(Job job) -> runtime::Task<Result<std::invoke_result_t<Job&>>> {
  using R = std::invoke_result_t<Job&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  std::string failure;
  Slot out = co_await runtime::spawn_blocking([&]() -> Slot {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        return true;
      } else {
        return Slot(job());
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    return Slot{};
  });
  if (!out) co_return Error(ErrorCode::kInternal, "media job failed: " + failure);
  if constexpr (std::is_void_v<R>) {
    co_return Result<void>{};
  } else {
    co_return std::move(*out);
  }
}

// Store lookups; a store error counts as absent.
std::optional<std::string> lookup_media_path_job(StoreHandle store, std::string cid);
std::optional<std::string> read_custom_media_path_job(StoreHandle store);
// The size the first message carrying the CID records; 0 when none does.
std::uint64_t lookup_media_size_job(StoreHandle store, std::string cid);

// A JPEG of the size class (large 500/85, small 200/75) for an image or a video.
// An item of another type (and an image that cannot be decoded) comes back as it
// is stored, with generated = false. A video whose thumbnail fails gives nothing,
// never the video itself; so does an item over kMaxThumbnailSourceBytes.
std::optional<ThumbnailResult> make_thumbnail_job(std::string cid, fs::path data_dir, fs::path media_root,
                                                  StoreHandle store, ThumbnailSize size);

// The package of the video file at `path`; nothing when it cannot be read or cut.
std::optional<HlsPackage> segment_hls_job(fs::path path);
// The package of the stored video whose HLS init or segment has `cid`.
std::optional<HlsPackage> regenerate_hls_job(StoreHandle store, fs::path data_dir, fs::path media_root,
                                             std::string cid);
// Finds the video whose package holds the init or segment `cid` and cuts it
// again; logs "[HLS-REGEN] read failed for {}: {}" and "[HLS-REGEN] segment_video
// failed for {}: {}", a missing video or file silently.
std::optional<HlsPackage> regenerate_hls_package(store::Store& store, const fs::path& data_dir,
                                                 const fs::path& media_root, std::string_view cid);

// The whole item and its MIME type; nothing when absent, unreadable or larger
// than kMaxWholeReadBytes.
std::optional<MediaFile> read_media_job(fs::path data_dir, fs::path media_root, std::string cid,
                                        std::optional<std::string> rel_path);
// At most `length` bytes from `offset`; "media not found" or the I/O error.
Result<Bytes> read_media_chunk_job(fs::path data_dir, fs::path media_root, std::string cid,
                                   std::optional<std::string> rel_path, std::uint64_t offset, std::uint32_t length);
// The item's size and MIME type ("application/octet-stream" without a sidecar).
std::optional<MediaMeta> media_meta_job(fs::path data_dir, fs::path media_root, std::string cid,
                                        std::optional<std::string> rel_path);
// Stores a received item in the flat store; the CID and any failure are dropped.
// The caller has checked the bytes against the requested CID and the filter.
void store_received_media_job(fs::path data_dir, Bytes bytes, std::string mime);

}  // namespace quorbelle::media
