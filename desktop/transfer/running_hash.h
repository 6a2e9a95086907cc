#pragma once
// The SHA-256 of a download's file taken while its chunks are written, so a
// download whose chunks arrive roughly in order needs no second reading of the
// whole file when it ends: on a machine without SHA instructions that reading
// cost as much as the transfer itself.
//
// The digest covers the file's first `hashed_chunks()` chunks, exactly as they
// were written. A chunk that arrives before its turn is read back from the part
// file (the page cache still holds it) when the chunks before it are in, a few
// at a time so that one write never holds the download up for long; the
// download's end reads whatever is left. A chunk written again after it was
// hashed voids the digest, since the file may no longer hold what was hashed;
// the end then reads the file whole.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/sha256.h"

namespace quorbelle::desktop::transfer {

class PartFile;

// Chunks one write may read back from the part file.
inline constexpr std::uint64_t kReadBackChunks = 8;

class RunningHash {
 public:
  RunningHash() = default;
  RunningHash(std::uint64_t total_size, std::uint64_t chunk_size) : total_size_(total_size), chunk_size_(chunk_size) {}

  // After `data`, chunk `index`, reached `file`. `stored` holds the chunks the
  // file held before this write (the download's bitmap). Blocks on the disk when
  // it reads chunks back: run it where the write ran.
  void after_write(PartFile& file, const std::vector<bool>& stored, std::uint64_t index, ByteView data);

  std::uint64_t hashed_chunks() const { return hashed_; }
  bool is_void() const { return void_; }
  // Bytes of the file the digest covers.
  std::uint64_t hashed_bytes() const;
  // The hash so far, to be continued over the rest of the file; none once voided.
  std::optional<Sha256> hasher() const;

 private:
  std::uint64_t chunk_count() const;

  Sha256 hasher_;
  std::uint64_t total_size_ = 0;
  std::uint64_t chunk_size_ = 1;
  std::uint64_t hashed_ = 0;
  bool void_ = false;
};

}  // namespace quorbelle::desktop::transfer
