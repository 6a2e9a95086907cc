#include "desktop/transfer/running_hash.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "desktop/transfer/completion.h"
#include "desktop/transfer/part_file.h"

namespace quorbelle::desktop::transfer {
namespace {

constexpr std::uint64_t kSize = 4096;

Bytes chunk_bytes(std::uint64_t total, std::uint64_t index, std::uint8_t salt) {
  const std::uint64_t offset = index * kSize;
  Bytes out(static_cast<std::size_t>(std::min(kSize, total - offset)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 31 + salt);
  return out;
}

struct Write {
  std::uint64_t index;
  std::uint8_t salt = 0;
};

struct Case {
  const char* name;
  std::uint64_t total;
  std::vector<std::uint64_t> stored_before;  // on disk from an earlier run
  std::vector<Write> writes;
  bool voided;
  std::uint64_t hashed_chunks;
};

std::vector<Write> in_order(std::uint64_t from, std::uint64_t to) {
  std::vector<Write> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back({i});
  return out;
}

std::vector<Write> reversed(std::uint64_t n) {
  auto out = in_order(0, n);
  std::reverse(out.begin(), out.end());
  return out;
}

// Every order of writes ends with a hash that, continued over the rest of the
// file by the download's end, is the SHA-256 of the file as it stands, unless a
// chunk changed after it was hashed: then nothing of the running hash is used.
TEST(RunningHash, EndsAsTheHashOfTheFileWhateverTheOrder) {
  const std::uint64_t odd = 9 * kSize + 123;  // a short last chunk
  const std::vector<Case> cases = {
      {"in order", odd, {}, in_order(0, 10), false, 10},
      {"reverse: read back a few at a time", odd, {}, reversed(10), false, 1 + kReadBackChunks},
      // Chunk 7 answered twice before its turn: the file keeps the second copy.
      {"out of order with a repeat", odd, {}, {{3}, {7, 9}, {1}, {0}, {2}, {7}, {5}, {4}, {9}, {8}, {6}}, false, 10},
      {"resumed over chunks already on disk", odd, {0, 1, 2, 5}, {{3}, {4}, {6}, {7}, {8}, {9}}, false, 10},
      {"hashed chunk written again", odd, {}, {{0}, {1}, {2}, {1, 5}, {3}}, true, 3},
      {"hashed chunk written again with its own bytes", odd, {}, {{0}, {0}}, true, 1},
      {"empty file", 0, {}, {}, false, 0},
      {"one short chunk", 100, {}, {{0}}, false, 1},
  };
  runtime::Runtime rt(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir / "item.part";
    auto file = PartFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->set_size(c.total));
    const std::uint64_t n = (c.total + kSize - 1) / kSize;
    std::vector<bool> stored(n, false);
    for (std::uint64_t i : c.stored_before) {
      ASSERT_TRUE(file->write_at(i * kSize, chunk_bytes(c.total, i, 0)));
      stored[i] = true;
    }
    RunningHash hash(c.total, kSize);
    for (const Write& w : c.writes) {
      const Bytes bytes = chunk_bytes(c.total, w.index, w.salt);
      ASSERT_TRUE(file->write_at(w.index * kSize, bytes));
      hash.after_write(*file, stored, w.index, bytes);
      stored[w.index] = true;
    }
    EXPECT_EQ(hash.is_void(), c.voided);
    EXPECT_EQ(hash.hashed_chunks(), c.hashed_chunks);
    EXPECT_EQ(hash.hasher().has_value(), !c.voided);
    EXPECT_EQ(hash.hashed_bytes(), std::min(c.total, c.hashed_chunks * kSize));

    Bytes whole(static_cast<std::size_t>(c.total));
    ASSERT_TRUE(file->read_at(0, whole));
    const std::string expected = sha256_hex(whole);
    auto finished = rt.block_on(hash_file_in_pieces(path, "", hash.hasher(), hash.hashed_bytes()));
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, expected);
  }
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
