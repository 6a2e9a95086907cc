#include "core/base/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/huge_pages.h"
#include "core/base/sha256.h"
#include "core/base/unique_fd.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace quorbelle {
namespace {

Error errno_error(const char* what, const std::filesystem::path& path, int err) {
  const ErrorCode code = err == ENOENT                   ? ErrorCode::kNotFound
                         : err == EACCES || err == EPERM ? ErrorCode::kPermissionDenied
                         : is_disk_full(err)             ? ErrorCode::kResourceExhausted
                                                         : ErrorCode::kIo;
  return Error(code, fmt::format("{} {}: {}", what, path.string(), system_error_text(err)));
}

// Makes a rename in the folder of `file` last through a power loss.
void sync_folder_of(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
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

bool is_disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

std::string system_error_text(int err) {
  if (is_disk_full(err)) return std::string(kDiskFullText);
  return std::strerror(err);
}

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
  sync_folder_of(path);
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Two names of one file: take the new one back so the caller's view holds.
    const int unlink_err = errno;
    (void)::unlink(to.c_str());
    return unlink_err;
  }
  return 0;
}

namespace {

// Returned by copy_bytes when the source holds more than expected.
constexpr int kSourceLonger = -1;

// The copy into the open `out`: 0, an errno or kSourceLonger; `hash` sees every
// byte written.
int copy_bytes(int in, int out, std::uint64_t expected, Sha256* hash, std::uint64_t& written) {
  std::vector<std::uint8_t> buf(1 << 20);
  written = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (written + static_cast<std::uint64_t>(n) > expected) return kSourceLonger;  // it grew under us
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      if (w == 0) return EIO;
      off += w;
    }
    if (hash) hash->update(ByteView(buf.data(), static_cast<std::size_t>(n)));
    written += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

Status copy_file_checked(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::filesystem::path& temp, const CopyCheck& check) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return errno_error("cannot open", from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno_error("cannot read", from, errno);
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalidArgument, fmt::format("{} is not a file", from.string()));
  const std::uint64_t expected = check.size.value_or(static_cast<std::uint64_t>(st.st_size));
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, check.mode));
  if (out.get() < 0) return errno_error("cannot create", temp, errno);
  auto drop_temp = [&] {
    (void)out.close();
    ::unlink(temp.c_str());
  };
  auto fail = [&](const char* what, const std::filesystem::path& path, int err) {
    drop_temp();
    return errno_error(what, path, err);
  };
  std::optional<Sha256> hash;
  if (check.sha256_hex) hash.emplace();
  std::uint64_t written = 0;
  if (const int err = copy_bytes(in.get(), out.get(), expected, hash ? &*hash : nullptr, written); err != 0) {
    if (err == kSourceLonger) {
      drop_temp();
      return Error(ErrorCode::kIo, fmt::format("{} holds more than the {} bytes expected", from.string(), expected));
    }
    return fail("cannot write", to, err);
  }
  // The flush is where a delayed allocation finds the disk full.
  if (::fsync(out.get()) != 0) return fail("cannot write", to, errno);
  struct stat done {};
  if (::fstat(out.get(), &done) != 0) return fail("cannot read", temp, errno);
  if (written != expected || static_cast<std::uint64_t>(done.st_size) != expected) {
    drop_temp();
    return Error(ErrorCode::kIo, fmt::format("copy of {} is short: {} of {} bytes", from.string(),
                                             static_cast<std::uint64_t>(done.st_size), expected));
  }
  if (hash && to_hex(ByteView(hash->finish())) != *check.sha256_hex) {
    drop_temp();
    return Error(ErrorCode::kInvalidData, fmt::format("copy of {} does not hold the expected content", from.string()));
  }
  if (const int err = out.close(); err != 0) {
    ::unlink(temp.c_str());
    return errno_error("cannot write", to, err);
  }
  if (const int err = rename_no_replace(temp, to); err != 0) {
    ::unlink(temp.c_str());
    if (err == EEXIST) return Error(ErrorCode::kAlreadyExists, fmt::format("{} already exists", to.string()));
    return errno_error("cannot place", to, err);
  }
  sync_folder_of(to);
  return {};
}

}  // namespace quorbelle
