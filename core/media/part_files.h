#pragma once
// Partial downloads: the part file "<cid>.part" and its side record
// "<cid>.partmeta" in the flat store, and the per-chunk flags that the downloader
// writes and the media server and a resumed download read.
//
// Chunk i of a download of t bytes in chunks of c bytes covers [i*c, min((i+1)*c, t)).
// The flags pack one bit per chunk, chunk 0 in the top bit of the first byte, as
// lower-case hex ("b0c0" for 1,0,1,1,0,0,0,0,1,1).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quorbelle::media {

// The only chunk size of chunked downloads and of resumable side records.
inline constexpr std::uint64_t kChunkSize = 2'097'152;
// The largest file a peer may announce for a download; a total size is checked
// against it before any file or bitmap is sized for it.
inline constexpr std::uint64_t kMaxMediaSize = 64ull << 30;
// The most flags bitmap_from_hex hands out, enough for kMaxMediaSize in chunks of
// kChunkSize many times over; a damaged side record cannot ask for more.
inline constexpr std::size_t kMaxChunkFlags = std::size_t{1} << 20;

// <data dir>/media/<cid>.part and <data dir>/media/<cid>.partmeta; "invalid cid"
// unless the CID has the CID form.
Result<std::filesystem::path> part_file_path(const std::filesystem::path& data_dir, std::string_view cid);
Result<std::filesystem::path> partmeta_path(const std::filesystem::path& data_dir, std::string_view cid);

// "total size too large" (kInvalidData) above kMaxMediaSize.
Status check_total_size(std::uint64_t total_size);

// ceil(t / c); 0 when either is 0.
std::uint64_t chunk_count(std::uint64_t total_size, std::uint64_t chunk_size);
std::string bitmap_to_hex(const std::vector<bool>& flags);
// Exactly n flags (n at most kMaxChunkFlags; more are not made): the bits of the
// packed text (either case), false past its end; all false when the text is not
// an even-length hex text.
std::vector<bool> bitmap_from_hex(std::string_view hex, std::uint64_t n);
// The bytes the set flags stand for: each chunk counts min(c, t - i*c), so the
// last one counts its real size; chunks at or past t count nothing.
std::uint64_t bitmap_received_bytes(const std::vector<bool>& flags, std::uint64_t total_size, std::uint64_t chunk_size);

}  // namespace quorbelle::media
