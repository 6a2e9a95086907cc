#include "desktop/transfer/running_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "desktop/transfer/completion.h"
#include "desktop/transfer/part_file.h"

namespace quorbelle::desktop::transfer {
namespace {

using namespace std::chrono_literals;

Bytes chunk_bytes(std::uint64_t total, std::uint64_t chunk, std::uint64_t index, std::uint8_t salt) {
  const std::uint64_t offset = index * chunk;
  Bytes out(static_cast<std::size_t>(std::min(chunk, total - offset)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 31 + salt);
  return out;
}

struct Write {
  std::uint64_t index;
  std::uint8_t salt = 0;
  // Written only once the job has hashed this many chunks.
  std::uint64_t after_hashed = 0;
};

struct Outcome {
  bool voided = false;
  std::uint64_t hashed_chunks = 0;
  std::string finished;  // the running hash continued over the rest of the file
  std::string expected;  // the SHA-256 of the file as it stands
};

// Writes the chunks as the scheduler does (the write on the blocking pool, the
// hash told before and after), settles the hash and continues it over what it
// has not covered, as a download's end does.
runtime::Task<Outcome> run_writes(std::filesystem::path path, std::uint64_t total, std::uint64_t chunk,
                                  std::vector<std::uint64_t> stored_before, std::vector<Write> writes) {
  Outcome out;
  auto file = PartFile::open(path);
  if (!file || !file->set_size(total)) co_return out;
  const std::uint64_t n = (total + chunk - 1) / chunk;
  std::vector<bool> stored(n, false);
  for (std::uint64_t i : stored_before) {
    if (!file->write_at(i * chunk, chunk_bytes(total, chunk, i, 0))) co_return out;
    stored[i] = true;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  RunningHash hash(executor, path, total, chunk, stored);
  for (const Write& w : writes) {
    for (int waited = 0; hash.hashed_chunks() < w.after_hashed && waited < 5000; ++waited) {
      (void)co_await runtime::system_clock().sleep(1ms);
    }
    const Bytes bytes = chunk_bytes(total, chunk, w.index, w.salt);
    hash.before_write(w.index);
    PartFile* target = &*file;
    const Bytes* data = &bytes;
    const std::uint64_t offset = w.index * chunk;
    auto work = [target, data, offset] { return target->write_at(offset, *data); };
    Status written = co_await runtime::spawn_blocking(std::move(work));
    if (!written) co_return out;
    hash.after_write(w.index);
  }
  std::optional<SettledHash> settled = co_await hash.settle();
  out.voided = hash.is_void();
  out.hashed_chunks = hash.hashed_chunks();
  std::optional<Sha256> start;
  std::uint64_t start_offset = 0;
  if (settled) {
    start = settled->hasher;
    start_offset = settled->bytes;
  }
  auto finished = co_await hash_file_in_pieces(path, "", std::move(start), start_offset);
  if (finished) out.finished = *finished;
  Bytes whole(static_cast<std::size_t>(total));
  if (file->read_at(0, whole)) out.expected = sha256_hex(whole);
  co_return out;
}

std::vector<Write> in_order(std::uint64_t from, std::uint64_t to) {
  std::vector<Write> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back({i});
  return out;
}

std::vector<std::uint64_t> in_order_indexes(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

std::vector<Write> reversed(std::uint64_t n) {
  auto out = in_order(0, n);
  std::reverse(out.begin(), out.end());
  return out;
}

// Every order of writes ends with a hash that, continued over the rest of the
// file by the download's end, is the SHA-256 of the file as it stands. The job
// takes every contiguous chunk on its own, a piece at a time; a chunk changed
// after it was hashed voids the hash, and the end reads the file whole.
TEST(RunningHash, EndsAsTheHashOfTheFileWhateverTheOrder) {
  constexpr std::uint64_t kSize = 4096;
  const std::uint64_t odd = 9 * kSize + 123;         // a short last chunk
  const std::uint64_t pieces = 3 * kHashRunChunks * kSize + 7;  // several pieces of the job
  const std::uint64_t pieces_n = 3 * kHashRunChunks + 1;
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<std::uint64_t> stored_before;  // on disk from an earlier run
    std::vector<Write> writes;
    bool voided;
    std::uint64_t hashed_chunks;
  };
  const std::vector<Case> cases = {
      {"in order", odd, {}, in_order(0, 10), false, 10},
      {"reverse, in several pieces", pieces, {}, reversed(pieces_n), false, pieces_n},
      // Chunk 7 answered twice before its turn: the file keeps the second copy.
      {"out of order with a repeat", odd, {}, {{3}, {7, 9}, {1}, {0}, {2}, {7}, {5}, {4}, {9}, {8}, {6}}, false, 10},
      {"resumed over chunks already on disk", odd, {0, 1, 2, 5}, {{3}, {4}, {6}, {7}, {8}, {9}}, false, 10},
      {"resumed with every chunk on disk", pieces, in_order_indexes(pieces_n), {}, false, pieces_n},
      {"hashed chunk written again", odd, {}, {{0}, {1}, {2}, {1, 5, 3}, {3}}, true, 3},
      {"hashed chunk written again with its own bytes", odd, {}, {{0}, {0, 0, 1}}, true, 1},
      {"a gap left open", odd, {}, {{0}, {1}, {3}, {4}}, false, 2},
      {"empty file", 0, {}, {}, false, 0},
      {"one short chunk", 100, {}, {{0}}, false, 1},
  };
  runtime::Runtime rt(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Outcome out = rt.block_on(run_writes(dir / "item.part", c.total, kSize, c.stored_before, c.writes));
    EXPECT_EQ(out.voided, c.voided);
    EXPECT_EQ(out.hashed_chunks, c.hashed_chunks);
    ASSERT_FALSE(out.expected.empty());
    EXPECT_EQ(out.finished, out.expected);
  }
}

// Chunks written again at any moment, while the job reads beside the writes:
// whatever the job took, the end's digest is the file's.
TEST(RunningHash, RewritesRacingTheJobNeverLeaveAWrongDigest) {
  constexpr std::uint64_t kSize = 64 * 1024;
  constexpr std::uint64_t kChunks = 96;
  const std::uint64_t total = kChunks * kSize - 5;
  runtime::Runtime rt(2);
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Write> writes = in_order(0, kChunks);
    std::shuffle(writes.begin(), writes.begin() + kChunks / 2, rng);
    // A third of the chunks again, with other bytes, at random places.
    for (std::uint64_t k = 0; k < kChunks / 3; ++k) {
      const auto at = std::uniform_int_distribution<std::size_t>(0, writes.size())(rng);
      const std::uint64_t index = std::uniform_int_distribution<std::uint64_t>(0, kChunks - 1)(rng);
      writes.insert(writes.begin() + static_cast<std::ptrdiff_t>(at),
                    Write{index, static_cast<std::uint8_t>(1 + k % 200)});
    }
    testing::TempDir dir;
    const Outcome out = rt.block_on(run_writes(dir / "item.part", total, kSize, {}, writes));
    ASSERT_FALSE(out.expected.empty());
    EXPECT_EQ(out.finished, out.expected);
  }
}

// A file that no longer holds a chunk the hash was told of (cut short beneath
// the download) voids the hash; the end's own reading then fails the comparison.
TEST(RunningHash, AChunkTheFileDoesNotHoldVoidsTheHash) {
  constexpr std::uint64_t kSize = 4096;
  testing::TempDir dir;
  const auto path = dir / "item.part";
  {
    auto file = PartFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_at(0, chunk_bytes(3 * kSize, kSize, 0, 0)));
  }
  runtime::Runtime rt(2);
  auto settled = rt.block_on([](std::filesystem::path p) -> runtime::Task<std::pair<bool, bool>> {
    auto executor = co_await boost::asio::this_coro::executor;
    RunningHash hash(executor, p, 3 * kSize, kSize, {true, true, true});
    auto got = co_await hash.settle();
    co_return std::pair<bool, bool>(got.has_value(), hash.is_void());
  }(path));
  EXPECT_FALSE(settled.first);
  EXPECT_TRUE(settled.second);
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
