/*
 * Builds the two file paths of a partial download and does the arithmetic on its chunk flags. Both
 * path functions go through one helper, so a text that fails the CID check yields an error and no
 * path. Packing and unpacking of flags is left to the wire code, and only the number of flags
 * asked for is capped here. No state is kept between calls.
 */
#include "core/media/part_files.h"

#include <algorithm>

#include "core/media/media_paths.h"
#include "core/wire/partial_meta.h"

namespace quorbelle::media {
namespace {

Result<std::filesystem::path> flat_file(const std::filesystem::path& data_dir, std::string_view cid,
                                        std::string_view extension) {
  // The check comes before the join because the CID becomes a file name: "../x" would otherwise
  // lead out of the media folder.
  if (auto st = check_cid(cid); !st) return st.error();
  return flat_media_dir(data_dir) / (std::string(cid) + std::string(extension));
}

}  // namespace

Result<std::filesystem::path> part_file_path(const std::filesystem::path& data_dir, std::string_view cid) {
  return flat_file(data_dir, cid, ".part");
}

Result<std::filesystem::path> partmeta_path(const std::filesystem::path& data_dir, std::string_view cid) {
  return flat_file(data_dir, cid, ".partmeta");
}

Status check_total_size(std::uint64_t total_size) {
  if (total_size > kMaxMediaSize) return invalid_data("total size too large");
  return {};
}

std::uint64_t chunk_count(std::uint64_t total_size, std::uint64_t chunk_size) {
  if (total_size == 0 || chunk_size == 0) return 0;
  // (t + c - 1) / c without the sum overflowing near the top of the range.
  return total_size / chunk_size + (total_size % chunk_size != 0 ? 1 : 0);
}

std::string bitmap_to_hex(const std::vector<bool>& flags) { return wire::pack_chunk_bitmap(flags); }

std::vector<bool> bitmap_from_hex(std::string_view hex, std::uint64_t n) {
  // The minimum is taken in 64 bits before the cast, so a huge n becomes the cap even where size_t
  // is narrower.
  return wire::unpack_chunk_bitmap(hex, static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxChunkFlags)));
}

std::uint64_t bitmap_received_bytes(const std::vector<bool>& flags, std::uint64_t total_size,
                                    std::uint64_t chunk_size) {
  if (flags.empty() || total_size == 0 || chunk_size == 0) return 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i]) continue;
    // i * c past t (or past the u64 range) means the chunk lies beyond the file.
    if (i > (total_size - 1) / chunk_size) break;
    const std::uint64_t start = i * chunk_size;
    // start is below total_size here, so the subtraction cannot wrap: for 10 bytes in chunks of 4,
    // chunk 2 starts at 8 and adds min(4, 2) = 2.
    sum += std::min(chunk_size, total_size - start);
  }
  return sum;
}

}  // namespace quorbelle::media
