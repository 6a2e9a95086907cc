#pragma once
// The open part file of a download: chunks are written at their offsets in a file
// grown to the full size once.
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::desktop::transfer {

class PartFile {
 public:
  PartFile() = default;
  // Opens for reading and writing, creating a missing file, never truncating.
  static Result<PartFile> open(const std::filesystem::path& path);
  ~PartFile();
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  Result<std::uint64_t> size() const;
  Status set_size(std::uint64_t size);
  // All of `data` at `offset`.
  Status write_at(std::uint64_t offset, ByteView data);
  // Exactly `out.size()` bytes from `offset`; an error also when the file ends first.
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Waits until what was written is on the disk (fdatasync).
  Status sync_data();
  void close();

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorbelle::desktop::transfer
