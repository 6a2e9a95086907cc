#pragma once
// The SHA-256 of a download's file, taken while the download runs, so that its
// end needs no second reading of the whole file and the hashing overlaps the
// transfer instead of coming after it.
//
// One serial job folds the file's chunks into the hash in order, as they become
// contiguous from the start: it reads them back from the part file (the page
// cache still holds them) on the blocking pool, at most kHashRunChunks a piece,
// while the scheduler goes on receiving and writing. Nothing of it runs on the
// write path: a write only tells the job that a chunk is in.
//
// The digest covers the file's first `hashed_chunks()` chunks exactly as they
// were read. A chunk written again once the job has taken it (or while it reads
// it) voids the digest, since the file may no longer hold what was hashed; the
// download's end then reads the file whole. A failed read voids it too.
//
// Every call runs on the strand the hash was made on (the scheduler's); the job
// resumes there between pieces.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/sha256.h"
#include "core/runtime/task.h"

namespace quorbelle::desktop::transfer {

// Chunks one blocking piece of the job reads and hashes at most.
inline constexpr std::uint64_t kHashRunChunks = 16;

// The hash of the file's first `bytes` bytes, to be continued over the rest.
struct SettledHash {
  Sha256 hasher;
  std::uint64_t bytes = 0;
};

class RunningHash {
 public:
  // `stored` flags the chunks the part file already holds (a resume); the job
  // may take them at once.
  RunningHash(runtime::Executor strand, std::filesystem::path part_path, std::uint64_t total_size,
              std::uint64_t chunk_size, std::vector<bool> stored);
  // Stops the job after the piece it is reading.
  ~RunningHash();
  RunningHash(const RunningHash&) = delete;
  RunningHash& operator=(const RunningHash&) = delete;

  // Before chunk `index` is written.
  void before_write(std::uint64_t index);
  // Chunk `index` is in the file: the job takes it when its turn comes.
  void after_write(std::uint64_t index);

  // Waits until the job has taken every contiguous chunk there is, then stops it
  // for good: the hash so far and the bytes it covers, none once voided.
  runtime::Task<std::optional<SettledHash>> settle();

  std::uint64_t hashed_chunks() const;
  bool is_void() const;

  struct State;

 private:
  void start_job();

  std::shared_ptr<State> state_;
};

}  // namespace quorbelle::desktop::transfer
