#include "desktop/transfer/running_hash.h"

#include <algorithm>

#include "desktop/transfer/part_file.h"

namespace quorbelle::desktop::transfer {

std::uint64_t RunningHash::chunk_count() const {
  if (chunk_size_ == 0) return 0;
  return (total_size_ + chunk_size_ - 1) / chunk_size_;
}

void RunningHash::after_write(PartFile& file, const std::vector<bool>& stored, std::uint64_t index, ByteView data) {
  if (void_) return;
  if (index < hashed_) {
    void_ = true;
    return;
  }
  const std::uint64_t n = chunk_count();
  Bytes buffer;
  std::uint64_t read_back = 0;
  while (hashed_ < n) {
    if (hashed_ == index) {
      hasher_.update(data);
      ++hashed_;
      continue;
    }
    if (hashed_ >= stored.size() || !stored[hashed_] || read_back == kReadBackChunks) return;
    ++read_back;
    const std::uint64_t offset = hashed_ * chunk_size_;
    buffer.resize(static_cast<std::size_t>(std::min(chunk_size_, total_size_ - offset)));
    if (!file.read_at(offset, std::span<std::uint8_t>(buffer.data(), buffer.size()))) {
      void_ = true;
      return;
    }
    hasher_.update(buffer);
    ++hashed_;
  }
}

std::uint64_t RunningHash::hashed_bytes() const { return std::min(total_size_, hashed_ * chunk_size_); }

std::optional<Sha256> RunningHash::hasher() const {
  if (void_) return std::nullopt;
  return hasher_;
}

}  // namespace quorbelle::desktop::transfer
