/*
 * Carries single files and folder trees from one folder to another, and tells whether a file holds
 * certain bytes. A move tries a rename first; where that cannot work, copy_then_delete sends the
 * bytes through copy_to_temp and copy_into and unlinks the source last. Tree copies use the same
 * temporary-file path, and merge_dir builds on both the moves and the tree copy. Inside the
 * helpers errors travel as errno numbers; the outer functions turn them into text in a MoveResult
 * or Status.
 */
#include "desktop/commands/storage_files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/base/unique_fd.h"
#include "core/media/media_store.h"
#include "desktop/state/storage_volume.h"


namespace quorbelle::desktop::commands::storage {
namespace {

std::string errno_text(int err) { return system_error_text(err); }

}  // namespace

// The explicit quorbelle:: matters: an unqualified call would find this function itself and
// recurse without end.
int rename_no_replace(const fs::path& from, const fs::path& to) { return quorbelle::rename_no_replace(from, to); }

namespace {

// A new name is part of the folder's own data, so the folder has to be flushed as well as the file
// for the name to survive a power loss. Best effort: a failure here is not reported.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Copies the open source into the new file `temp`, flushed. 0 or an errno.
int copy_into(int in, const struct stat& st, const fs::path& temp) {
  // O_EXCL turns an entry already under the temporary name into an error instead of writing over
  // it. The mask keeps the permission bits and drops set-user-id, set-group-id and sticky; the
  // umask still applies.
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
  if (out.get() < 0) return errno;
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t done = 0;
  bool use_sendfile = true;
  std::array<char, 1 << 16> buf{};
  while (done < total) {
    ssize_t n;
    if (use_sendfile) {
      // With a null offset sendfile reads from the source's own file position and advances it, so
      // the next call continues where this one stopped. A call may transfer less than asked; the
      // loop counts what really went.
      n = ::sendfile(out.get(), in, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(total - done, 1 << 30)));
      // Changing over to read and write is possible only before the first byte has gone, while
      // both files still stand at position 0. Later the same errno is a plain failure.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
        use_sendfile = false;
        continue;
      }
    } else {
      n = ::read(in, buf.data(), buf.size());
      if (n > 0) {
        // A write may accept part of the buffer: of 65536 bytes read, a write of 40000 moves off
        // to 40000 and the next one sends the remaining 25536.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return errno;
          off += w;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;  // the source shrank under us: the copy is short
    done += static_cast<std::uint64_t>(n);
  }
  if (done != total) return EIO;
  // Flushed before the caller renames it; otherwise a power loss could leave the final name on a
  // file whose bytes never reached the disk.
  if (::fsync(out.get()) != 0) return errno;
  // What the disk holds, not what the calls said: a copy is whole before its
  // source may go.
  struct stat written {};
  if (::fstat(out.get(), &written) != 0) return errno;
  if (static_cast<std::uint64_t>(written.st_size) != total) return EIO;
  // Closed by hand so that an error reported only at close still fails the copy, and with it the
  // deletion of the source.
  return out.close();
}

// Copies `from` to a temporary file beside `to`. 0 or an errno; the temporary
// file is gone again on failure.
int copy_to_temp(const fs::path& from, const fs::path& temp) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return errno;
  struct stat st {};
  // Asked of the open descriptor rather than the path, so type, size and mode belong to the very
  // file that will be read.
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const int err = copy_into(in.get(), st, temp);
  if (err != 0) (void)::unlink(temp.c_str());
  return err;
}

// The copy fallback: the bytes reach `to` under a temporary name, and the
// source goes only once they are there.
MoveResult copy_then_delete(const fs::path& from, const fs::path& to, bool replace, std::string rename_error) {
  MoveResult r;
  r.rename_error = std::move(rename_error);
  const fs::path temp = media::unique_temp_beside(to);
  if (const int err = copy_to_temp(from, temp); err != 0) {
    r.fallback_error = errno_text(err);
    return r;
  }
  const int placed = replace ? (::rename(temp.c_str(), to.c_str()) == 0 ? 0 : errno) : rename_no_replace(temp, to);
  if (placed != 0) {
    (void)::unlink(temp.c_str());
    // Something took the name while the bytes were being copied. The source is untouched, so the
    // answer is the same as for a collision at the first rename.
    if (placed == EEXIST) {
      r.kind = MoveResult::Kind::kTargetExists;
      return r;
    }
    r.fallback_error = errno_text(placed);
    return r;
  }
  // The new name is flushed before the old one is deleted, so that a crash between the two steps
  // leaves two copies.
  sync_folder(to.parent_path());
  if (::unlink(from.c_str()) != 0) {
    r.fallback_error = errno_text(errno);
    // The kind stays kFailed although the target is good; a caller that must know the difference
    // has to look at both_copies.
    r.both_copies = true;
    return r;
  }
  r.kind = MoveResult::Kind::kMoved;
  return r;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// lstat keeps a symbolic link from passing as the file it points to. On true, st holds the size
// and inode the callers go on to compare.
bool regular_no_follow(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool holds_data_dir(const fs::path& folder, const fs::path& data_dir) {
  std::error_code ec;
  const fs::path outer = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  const fs::path inner = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) return false;
  // For folder /a and data directory /a/b this is "b", and for equal paths ".", both of which
  // answer true. For folder /a/c it is "../b", whose first part ".." says the data directory lies
  // outside.
  const fs::path below = inner.lexically_relative(outer);
  return !below.empty() && *below.begin() != "..";
}

bool is_cid_shaped(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_mime_side_name(std::string_view name) {
  // The extension as a path sees it: ".mime" alone is a hidden file's name.
  return name.size() > 5 && ends_with(name, ".mime");
}

bool is_never_moved_name(std::string_view name) {
  if (name == state::kVolumeMarkerFileName) return true;
  // The partial downloads and unfinished writes of this program, by names no
  // person gives a file: a person's "notas.tmp" or "video.part" moves with the
  // rest.
  for (std::string_view tail : {".partmeta", ".part", ".tmp", ".mime.tmp"}) {
    // For "<cid>.mime.tmp" the tail ".tmp" matches first but leaves 69 characters, which is no
    // content id; the later tail ".mime.tmp" leaves 64 and the name is recognised.
    if (ends_with(name, tail) && is_cid_shaped(name.substr(0, name.size() - tail.size()))) return true;
  }
  return media::is_temporary_write_name(name);
}

MoveResult move_no_replace(const fs::path& from, const fs::path& to) {
  MoveResult r;
  const int err = rename_no_replace(from, to);
  if (err == 0) {
    r.kind = MoveResult::Kind::kMoved;
    return r;
  }
  if (err == EEXIST) {
    r.kind = MoveResult::Kind::kTargetExists;
    return r;
  }
  // EPERM goes on to the copy as well as EXDEV, because link gives that error on file systems
  // without hard links. Other errors are final, and both texts then carry the same message.
  if (err != EXDEV && err != EPERM) {
    r.rename_error = errno_text(err);
    r.fallback_error = r.rename_error;
    return r;
  }
  return copy_then_delete(from, to, /*replace=*/false, errno_text(err));
}

MoveResult move_replacing(const fs::path& from, const fs::path& to) {
  MoveResult r;
  if (::rename(from.c_str(), to.c_str()) == 0) {
    r.kind = MoveResult::Kind::kMoved;
    return r;
  }
  const int err = errno;
  if (err != EXDEV) {
    r.rename_error = errno_text(err);
    r.fallback_error = r.rename_error;
    return r;
  }
  return copy_then_delete(from, to, /*replace=*/true, errno_text(err));
}

void move_side_file(const fs::path& from, const fs::path& to) {
  struct stat st {};
  // Having no side file is normal, so callers may pass the path without checking it first.
  if (!regular_no_follow(from, st)) return;
  const MoveResult r = move_no_replace(from, to);
  if (r.kind == MoveResult::Kind::kTargetExists && same_bytes(from, to)) (void)::unlink(from.c_str());
}

std::optional<std::string> file_sha256(const fs::path& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return std::nullopt;
  Sha256 hash;
  std::array<std::uint8_t, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  const Sha256Digest digest = hash.finish();
  return to_hex(ByteView(digest.data(), digest.size()));
}

bool file_has_cid(const fs::path& path, std::string_view cid, std::uint64_t size) {
  struct stat st {};
  // The size is compared first because it costs one lstat, while the hash has to read the whole
  // file.
  if (!regular_no_follow(path, st) || static_cast<std::uint64_t>(st.st_size) != size) return false;
  const auto hash = file_sha256(path);
  return hash && *hash == lower_ascii(cid);
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (!regular_no_follow(a, sa) || !regular_no_follow(b, sb) || sa.st_size != sb.st_size) return false;
  // Two names of one inode hold the same bytes by definition, so nothing needs to be read.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fa.get() < 0 || fb.get() < 0) return false;
  std::array<char, 1 << 16> ba{}, bb{};
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    if (na < 0) return false;
    ssize_t nb = 0;
    // Reads may come back short at different points in the two files, so b is read until it has as
    // many bytes as a gave; only then do the buffers line up for memcmp.
    while (nb < na) {
      const ssize_t m = ::read(fb.get(), bb.data() + nb, static_cast<std::size_t>(na - nb));
      if (m <= 0) return false;
      nb += m;
    }
    // a has ended, so the files are equal only if b has ended too: a one-byte read must return 0.
    if (na == 0) return ::read(fb.get(), bb.data(), 1) == 0;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", to.string(), ec.message()));
  fs::directory_iterator it(from, ec);
  if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", from.string(), ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", from.string(), ec.message()));
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    // Links are not followed here, so a link to a folder is copied as a link and one that points
    // back up the tree cannot cause endless recursion.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", source.string(), ec.message()));
    if (fs::is_directory(st)) {
      if (auto copied = copy_dir_recursive(source, target); !copied) return copied;
    } else if (fs::is_symlink(st)) {
      fs::copy_symlink(source, target, ec);
      if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", target.string(), ec.message()));
    } else if (fs::is_regular_file(st)) {
      const fs::path temp = media::unique_temp_beside(target);
      if (const int err = copy_to_temp(source, temp); err != 0)
        return Error(ErrorCode::kIo, fmt::format("{}: {}", source.string(), errno_text(err)));
      if (const int err = rename_no_replace(temp, target); err != 0) {
        (void)::unlink(temp.c_str());
        return Error(err == EEXIST ? ErrorCode::kAlreadyExists : ErrorCode::kIo,
                     fmt::format("{}: {}", target.string(), errno_text(err)));
      }
    }
    // Sockets, pipes and devices hold no bytes to keep.
  }
  sync_folder(to);
  return {};
}

bool merge_dir(const fs::path& from, const fs::path& to, std::uint32_t& conflicts) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      const int err = rename_no_replace(source, target);
      if (err == 0) continue;
      std::error_code tec;
      const fs::file_status tst = fs::symlink_status(target, tec);
      // The inner result can be dropped: whatever stays in source keeps that folder, which makes
      // the rmdir at the end fail and this call answer false.
      if (err == EEXIST && fs::is_directory(tst)) {
        (void)merge_dir(source, target, conflicts);
      } else if (err == EXDEV && !fs::exists(tst)) {
        // The source tree is removed only after the whole copy succeeded; a copy that broke off
        // leaves it complete.
        if (copy_dir_recursive(source, target)) fs::remove_all(source, tec);
      } else {
        ++conflicts;
      }
    } else if (fs::is_regular_file(st)) {
      // A failure other than a taken target is not counted in conflicts, but the file left behind
      // still makes the result false.
      const MoveResult r = move_no_replace(source, target);
      if (r.kind == MoveResult::Kind::kTargetExists) ++conflicts;
    } else if (fs::is_symlink(st)) {
      if (rename_no_replace(source, target) != 0) ++conflicts;
    }
  }
  // Gone when empty; anything left keeps it.
  return ::rmdir(from.c_str()) == 0;
}

std::string error_text(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category() ? system_error_text(ec.value())
                                                                                           : ec.message();
}

}  // namespace quorbelle::desktop::commands::storage
