/*
 * Owns one file descriptor for a partly downloaded file and reads and writes it at explicit
 * offsets. Since no call uses the shared file position, chunks can land in any order. Ownership
 * passes by move, with -1 marking an object that holds nothing, and system failures come back as
 * results.
 */
#include "desktop/transfer/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/file_io.h"

namespace quorbelle::desktop::transfer {
namespace {

// A full disk keeps its own code: the scheduler stops such a download instead
// of asking the network again for chunks it cannot keep.
Error os_error() {
  // Saved first, since later calls may change errno; callers must come here straight after the
  // failing call.
  const int err = errno;
  if (is_disk_full(err)) return Error(ErrorCode::kResourceExhausted, system_error_text(err));
  return io_error(std::strerror(err));
}

}  // namespace

Result<PartFile> PartFile::open(const std::filesystem::path& path) {
  // There is no O_TRUNC, so bytes from an earlier run survive reopening.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return os_error();
  return PartFile(fd);
}

PartFile::~PartFile() { close(); }

PartFile::PartFile(PartFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<std::uint64_t> PartFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

Status PartFile::set_size(std::uint64_t size) {
  // Growing the file adds bytes that read as zero; shrinking it drops the tail.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return os_error();
  return {};
}

Status PartFile::write_at(std::uint64_t offset, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may be short: if 60 of 100 bytes go out, the next round writes 40 at offset + 60.
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return Error(ErrorCode::kWriteZero, "write returned 0");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status PartFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // A short file is an error, though the front of the buffer may already be filled.
    if (n == 0) return Error(ErrorCode::kUnexpectedEof, "file ended before the bytes asked for");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status PartFile::sync_data() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

void PartFile::close() {
  // The descriptor is cleared as it is closed, so a second close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace quorbelle::desktop::transfer
