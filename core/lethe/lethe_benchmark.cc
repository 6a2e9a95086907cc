// Speed of the Vezuz ingest and eviction beside the plain tools doing the same
// file work, figures of one run:
// - ingest of N pieces of 4 MiB (a fetch reading them from another folder, 12 at
//   once, a real store) beside `sha256sum` of the same files plus `cp` into a fresh
//   folder (goal: at most 1.3x), and the resident-memory peak while one 2 GiB piece
//   is ingested (goal: under 64 MiB);
// - an eviction pass dropping M out-of-shard fragments beside `find -delete` of the
//   same files plus one DELETE of their rows in one transaction (goal: at most 2x).
// Built with the tree, never run by CI:
//   core_lethe_benchmark [PIECES (1000)] [FRAGMENTS (100000)] [--no-big]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/lethe/eviction.h"
#include "core/lethe/ingest.h"
#include "core/lethe/storage.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/runtime.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::lethe {
namespace {

namespace fs = std::filesystem;
using runtime::Task;
using SteadyClock = std::chrono::steady_clock;

// The buffer size of the fetches below: a 4 MiB piece takes two chunks, the 2 GiB piece 1024.
constexpr std::size_t kChunk = 2 * 1024 * 1024;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A benchmark without its store has no meaning, so a failed open ends the whole process with
// status 1.
std::shared_ptr<store::Store> open_store(const fs::path& data) {
  auto opened = store::Store::open(data / "db");
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  return std::move(*opened);
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::uint64_t vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Six is the length of "VmHWM:"; strtoull skips the blanks after it and stops at the unit. The
    // value is in KiB, and 0 comes back when the line cannot be found.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A deterministic stream of bytes, chunk by chunk.
void fill(Bytes& chunk, std::uint64_t index) {
  // An xorshift generator seeded from the index, so the same index gives the same bytes again. The
  // + 1 keeps index 0 from starting at state 0, which the shifts would never leave.
  std::uint64_t x = index * 0x9e3779b97f4a7c15ull + 1;
  // A tail shorter than 8 bytes would stay as it was; the buffers used here are multiples of 8.
  for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(chunk.data() + i, &x, 8);
  }
}

// Ingests the given CIDs through the worker with `fetch`, returns the seconds.
double ingest_all(const fs::path& data, const std::vector<std::string>& cids, FetchPiece fetch) {
  runtime::Runtime rt(2, 4);
  auto store = open_store(data);
  // Taken after the store is open, so opening it is not timed. The result is computed before the
  // locals are destroyed, so the teardown is left out too.
  const auto start = SteadyClock::now();
  rt.block_on([&]() -> Task<void> {
    IngestContext ctx;
    ctx.store = store;
    ctx.data_dir = data;
    // With no prefixes and a width of 0 bits no CID is dropped for its shard.
    ctx.config = []() -> Task<LetheConfig> { co_return LetheConfig{true, 0, {}, 0, 0}; };
    ctx.fetch_piece = std::move(fetch);
    ctx.executor = rt.executor();
    auto h = start_lethe_ingest(std::move(ctx));
    for (const auto& c : cids) {
      IngestItem item{std::nullopt, std::nullopt, c, std::nullopt};
      // Waits for room when the scan channel's 32 places are taken, so the number of CIDs may be
      // far larger than the channel.
      Status sent = co_await h.scan.send(std::move(item));
      if (!sent) co_return;
    }
    // Ends only when each CID has been stored or has failed. The CIDs must therefore be distinct:
    // a repeated one would be counted as a duplicate and the loop would wait forever.
    while (h.counters->stored + h.counters->failed < cids.size()) {
      (void)co_await runtime::sleep(std::chrono::milliseconds(2));
    }
    if (h.counters->failed != 0) std::fprintf(stderr, "%llu pieces failed\n", (unsigned long long)h.counters->failed.load());
  }());
  return seconds_since(start);
}

void ingest_benchmark(const fs::path& dir, int pieces) {
  const fs::path source = dir / "source";
  fs::create_directories(source);
  std::vector<std::string> cids;
  Bytes piece(4 * 1024 * 1024);
  for (int i = 0; i < pieces; ++i) {
    fill(piece, static_cast<std::uint64_t>(i));
    // The hash is both the CID to ask for and the file's name in the source folder, which is how
    // the fetch finds the piece.
    cids.push_back(sha256_hex(piece));
    if (!write_file_atomic(source / cids.back(), piece)) std::exit(1);
  }
  (void)run("sync");
  // The clock starts after the sync, so writing the source files out to disk is not charged to the
  // plain tools.
  auto start = SteadyClock::now();
  (void)run(fmt::format("cd '{}' && sha256sum * > /dev/null && mkdir -p '{}' && cp * '{}'", source.string(),
                        (dir / "copy").string(), (dir / "copy").string()));
  const double tools = seconds_since(start);
  fs::remove_all(dir / "copy");

  // The folder is captured by value, so the function does not depend on this scope's variable when
  // the worker's tasks call it.
  FetchPiece from_files = [source](std::string cid, std::optional<crypto::PeerId>,
                                   PieceSink& sink) -> Task<Result<std::string>> {
    std::ifstream in(source / cid, std::ios::binary);
    const auto size = fs::file_size(source / cid);
    Status began = co_await sink.begin(size, "application/octet-stream");
    if (!began) co_return began.error();
    Bytes chunk(kChunk);
    for (std::uint64_t done = 0; done < size;) {
      // One buffer serves the whole piece, with the last read cut to what remains. The write is
      // awaited before the next read overwrites the buffer.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n));
      Status wrote = co_await sink.write(ByteView(chunk).first(n));
      if (!wrote) co_return wrote.error();
      done += n;
    }
    co_return std::string("application/octet-stream");
  };
  const double ours = ingest_all(dir / "data", cids, from_files);
  std::printf("ingest of %d pieces of 4 MiB: %.2f s; sha256sum + cp: %.2f s; ratio %.2f (goal <= 1.3)\n", pieces, ours,
              tools, ours / tools);
  fs::remove_all(dir / "data");
  fs::remove_all(source);
}

void big_piece_benchmark(const fs::path& dir) {
  constexpr std::uint64_t kBig = std::uint64_t{2} << 30;
  Bytes chunk(kChunk);
  Sha256 hash;
  // Hashes the same chunks in the same order as the fetch will generate them, so the CID matches
  // although the 2 GiB never exist in memory or as a source file.
  for (std::uint64_t i = 0; i < kBig / kChunk; ++i) {
    fill(chunk, i);
    hash.update(chunk);
  }
  const std::string cid = to_hex(hash.finish());
  FetchPiece generated = [](std::string, std::optional<crypto::PeerId>, PieceSink& sink) -> Task<Result<std::string>> {
    Status began = co_await sink.begin(kBig, "video/mp4");
    if (!began) co_return began.error();
    Bytes c(kChunk);
    for (std::uint64_t i = 0; i < kBig / kChunk; ++i) {
      fill(c, i);
      Status wrote = co_await sink.write(c);
      if (!wrote) co_return wrote.error();
    }
    co_return std::string("video/mp4");
  };
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak
  // Read right after the reset, so it is the resident size at the start, including the chunk
  // buffer above. The later reading is the peak since then, not the growth.
  const std::uint64_t before = vm_hwm_kib();
  const double secs = ingest_all(dir / "big", {cid}, generated);
  const std::uint64_t peak = vm_hwm_kib();
  std::printf("one 2 GiB piece: %.2f s, resident peak %.1f MiB (%.1f MiB at start; goal under 64 MiB)\n", secs,
              peak / 1024.0, before / 1024.0);
  fs::remove_all(dir / "big");
}

// M fragments under <data>/media/lethe with rows, none in the shard "f" at 4 bits.
std::vector<std::string> plant(const fs::path& data, int count) {
  auto store = open_store(data);
  std::vector<std::string> cids;
  const fs::path root = data / "media/lethe";
  for (int i = 0; i < count; ++i) {
    // The first digit is i % 15, so it runs from 0 to e and never reaches f; the other 63 digits
    // hold i itself and keep the CIDs unique. For i = 16 the CID starts with 1 and ends in 010.
    cids.push_back(fmt::format("{:x}{:063x}", i % 15, i));
    auto placed = store_lethe_fragment(root, cids.back(), as_bytes("x"), std::nullopt);
    if (!placed) std::exit(1);
  }
  // All rows go in through a single write(); the first error leaves the callback and ends the
  // process below.
  Status st = store->database().write([&](store::Connection& conn) -> Status {
    for (const auto& c : cids) {
      auto stmt = store::Statement::prepare(conn, "INSERT INTO lethe_fragments (cid, size, shard_bits) VALUES (?1, 1, 4)");
      if (!stmt) return stmt.error();
      if (auto b = stmt->bind(1, c); !b) return b.error();
      if (auto r = stmt->run(); !r) return r.error();
    }
    return {};
  });
  if (!st) std::exit(1);
  return cids;
}

void eviction_benchmark(const fs::path& dir, int count) {
  // Two folders with the same contents, because each side of the comparison deletes what it is
  // given.
  const fs::path a = dir / "a", b = dir / "b";
  plant(a, count);
  (void)run("sync");
  auto start = SteadyClock::now();
  {
    auto store = open_store(a);
    runtime::LocalLoop loop;
    EvictionContext ctx;
    ctx.store = store;
    ctx.data_dir = a;
    // No planted CID starts with f, so each fragment is outside the shard and has to go.
    ctx.config = []() -> Task<LetheConfig> { co_return LetheConfig{true, 0, {"f"}, 4, 0}; };
    loop.run(run_lethe_eviction_pass(ctx));
  }
  // Read after the block has closed, so opening the store and letting go of it are part of the
  // time, as they are for the plain tools below.
  const double ours = seconds_since(start);

  plant(b, count);
  (void)run("sync");
  start = SteadyClock::now();
  (void)run(fmt::format("find '{}' -type f -delete", (b / "media/lethe").string()));
  {
    auto store = open_store(b);
    Status st = store->database().write(
        [](store::Connection& conn) { return conn.exec("DELETE FROM lethe_fragments"); });
    if (!st) std::fprintf(stderr, "delete: %s\n", st.error().message().c_str());
  }
  const double tools = seconds_since(start);
  std::printf("eviction of %d out-of-shard fragments: %.2f s; find -delete + one DELETE: %.2f s; ratio %.2f (goal <= 2)\n",
              count, ours, tools, ours / tools);
}

}  // namespace
}  // namespace quorbelle::lethe

int main(int argc, char** argv) {
  int pieces = 1000, fragments = 100000;
  bool big = true;
  // Counts only arguments other than the flag, so --no-big may stand anywhere. For example, "0
  // 5000 --no-big" runs just the eviction with 5000 fragments.
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-big") == 0) {
      big = false;
    } else if (positional++ == 0) {
      // Text that is not a number becomes 0, which skips that benchmark.
      pieces = std::atoi(argv[i]);
    } else {
      fragments = std::atoi(argv[i]);
    }
  }
  quorbelle::testing::TempDir dir;
  // Goes first, so memory kept by the process after the other benchmarks cannot raise its starting
  // size.
  if (big) quorbelle::lethe::big_piece_benchmark(dir.path());
  if (pieces > 0) quorbelle::lethe::ingest_benchmark(dir.path(), pieces);
  if (fragments > 0) quorbelle::lethe::eviction_benchmark(dir.path(), fragments);
  return 0;
}
