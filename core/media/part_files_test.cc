// Part files and chunk bitmaps: the pure counting and packing that the downloader
// and the media server must agree on bit for bit.
#include <gtest/gtest.h>

#include "core/media/part_files.h"

namespace quorbelle::media {
namespace {

// Any nonzero number is a set flag, so the lists below read in chunk order.
std::vector<bool> flags(std::initializer_list<int> v) {
  std::vector<bool> out;
  for (int b : v) out.push_back(b != 0);
  return out;
}

TEST(PartFiles, PathsTakeOnlyCids) {
  const std::string cid(64, 'a');
  EXPECT_EQ(part_file_path("/d", cid).value(), "/d/media/" + cid + ".part");
  EXPECT_EQ(partmeta_path("/d", cid).value(), "/d/media/" + cid + ".partmeta");
  // The upper-case text has the right length and fails on its case alone.
  for (const std::string& bad : std::vector<std::string>{"../x", "../../etc/passwd", std::string(64, 'A'), std::string()}) {
    EXPECT_FALSE(part_file_path("/d", bad)) << bad;
    EXPECT_FALSE(partmeta_path("/d", bad)) << bad;
  }
}

TEST(PartFiles, ChunkCount) {
  EXPECT_EQ(chunk_count(10, 4), 3u);
  EXPECT_EQ(chunk_count(8, 4), 2u);
  EXPECT_EQ(chunk_count(0, 4), 0u);
  EXPECT_EQ(chunk_count(10, 0), 0u);
  EXPECT_EQ(chunk_count(UINT64_MAX, kChunkSize), UINT64_MAX / kChunkSize + 1);  // no wrap near the top
}

TEST(PartFiles, BitmapPacking) {
  EXPECT_EQ(bitmap_to_hex(flags({1, 0, 1, 1, 0, 0, 0, 0, 1, 1})), "b0c0");
  EXPECT_EQ(bitmap_to_hex(std::vector<bool>(8, true)), "ff");
  // The ninth flag opens a second byte and takes its top bit, 0x80; the seven bits left over stay
  // 0.
  EXPECT_EQ(bitmap_to_hex(std::vector<bool>(9, true)), "ff80");
  EXPECT_EQ(bitmap_to_hex({}), "");

  EXPECT_EQ(bitmap_from_hex("FF80", 9), std::vector<bool>(9, true));
  // Three digits are an odd length, so the whole text is refused: even the complete byte "ff" at
  // its start sets no flag.
  EXPECT_EQ(bitmap_from_hex("ff8", 9), std::vector<bool>(9, false));
  EXPECT_EQ(bitmap_from_hex("zz", 5), std::vector<bool>(5, false));
  EXPECT_EQ(bitmap_from_hex("ff", 12), flags({1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(bitmap_from_hex("b0c0", 10), flags({1, 0, 1, 1, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(bitmap_from_hex("ffff", 3), flags({1, 1, 1}));
  // A damaged record asking for billions of flags gets the bounded list.
  EXPECT_EQ(bitmap_from_hex("ff", UINT64_MAX).size(), kMaxChunkFlags);
}

TEST(PartFiles, ReceivedBytesCountTheLastChunkAtItsSizeAndNeverUnderflow) {
  EXPECT_EQ(bitmap_received_bytes(flags({0, 0, 1}), 10, 4), 2u);
  EXPECT_EQ(bitmap_received_bytes(flags({1, 1, 1}), 10, 4), 10u);
  EXPECT_EQ(bitmap_received_bytes(flags({1, 0, 0}), 10, 4), 4u);
  EXPECT_EQ(bitmap_received_bytes({}, 10, 4), 0u);
  EXPECT_EQ(bitmap_received_bytes(flags({1}), 0, 4), 0u);
  EXPECT_EQ(bitmap_received_bytes(flags({1}), 10, 0), 0u);
  // More flags than chunks: those past the file count nothing.
  EXPECT_EQ(bitmap_received_bytes(flags({1, 1, 1, 1, 1, 1}), 10, 4), 10u);
  // Chunk 3 would start at 12, beyond the 10 bytes, and the unsigned 10 - 12 would wrap to a huge
  // count.
  EXPECT_EQ(bitmap_received_bytes(flags({0, 0, 0, 1}), 10, 4), 0u);
  // UINT64_MAX is odd, so its half rounds down and the chunks hold c, c and 1 bytes, exactly the
  // total. The fourth flag must end the loop before 3 * c is computed, since that product does not
  // fit in 64 bits.
  EXPECT_EQ(bitmap_received_bytes(std::vector<bool>(4, true), UINT64_MAX, UINT64_MAX / 2), UINT64_MAX);
}

TEST(PartFiles, TotalSizeFromAPeerIsBounded) {
  // The limit itself is still accepted; one byte more is refused.
  EXPECT_TRUE(check_total_size(kMaxMediaSize));
  auto over = check_total_size(kMaxMediaSize + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "total size too large");
  // 64 GiB in chunks of 2 MiB makes 32768 chunks, far below the 1048576 flags allowed, so no
  // accepted size loses flags to the cap.
  EXPECT_LE(chunk_count(kMaxMediaSize, kChunkSize), kMaxChunkFlags);
}

}  // namespace
}  // namespace quorbelle::media
