#include "core/base/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/huge_pages.h"
#include "core/base/unique_fd.h"

namespace quorbelle {
namespace {

Error errno_error(const char* what, const std::filesystem::path& path, int err) {
  return Error(err == ENOENT ? ErrorCode::kNotFound
                             : (err == EACCES || err == EPERM ? ErrorCode::kPermissionDenied : ErrorCode::kIo),
               fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// The process's file mode creation mask, read without changing it: umask(2) can
// only be read by setting it, which would race the other threads. 0 when the
// kernel does not say.
mode_t current_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  mode_t mask = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

}  // namespace

Result<Bytes> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error("cannot open", path, errno);
  auto too_large = [&] {
    return Error(ErrorCode::kResourceExhausted, fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  };
  // The size is a hint only (the file may change while it is read): it sizes the
  // buffer once, but never ends the read.
  Bytes out;
  std::size_t used = 0;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    out.reserve(static_cast<std::size_t>(st.st_size));
    advise_huge_pages(out.data(), out.capacity());
    out.resize(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t buf[65536];
  for (;;) {
    const bool into_out = used < out.size();
    ssize_t n = into_out ? ::read(fd.get(), out.data() + used, out.size() - used) : ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("cannot read", path, errno);
    }
    if (n == 0) break;
    if (!into_out) {
      if (used + static_cast<std::uint64_t>(n) > max_bytes) return too_large();
      out.insert(out.end(), buf, buf + n);
    }
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

Status write_file_atomic(const std::filesystem::path& path, ByteView data, const AtomicWriteOptions& options) {
  std::filesystem::path temp = options.temp_path;
  if (temp.empty()) {
    temp = path;
    temp += options.temp_suffix;
  }
  // O_EXCL would refuse a temporary file left by a crash; remove it first instead.
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
  if (fd.get() < 0) return errno_error("cannot create", temp, errno);
  // The umask may have cleared bits we asked for; it never adds any, so owner-only
  // stays owner-only. Set the mode exactly, as the umask allows it: a wider umask
  // cannot widen it either, and a process that keeps its files to its user (the
  // node does) gets them so whatever mode the caller names.
  if (::fchmod(fd.get(), options.mode & ~current_umask()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return errno_error("cannot set permissions of", temp, err);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      return errno_error("cannot write", temp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return errno_error("cannot flush", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return errno_error("cannot replace", path, err);
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace quorbelle
