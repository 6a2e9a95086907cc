/*
 * Keeps fragments as files named by their CID and spreads them over storage roots. The path
 * functions pass a CID through normalize_cid first, so only 64 hex digits in lower case become
 * part of a path. FragmentWriter then takes a fragment through open, write and commit: the bytes
 * go to a ".part" file, which is closed and renamed before the sidecar is written. Its descriptor
 * and done_ flag decide what the destructor still has to close or remove. The root for a CID comes
 * from SipHash over the override roots, and find_lethe_fragment falls back to the other roots when
 * the chosen one lacks the file.
 */
#include "core/lethe/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/media/media_paths.h"
#include "core/media/os_error.h"

namespace quorbelle::lethe {
namespace {

// The four running words of SipHash. A message word is XORed into v3 before its rounds and into v0
// after them; both halves are needed for the standard result.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // The statements must keep this order, since each one reads words that earlier ones changed.
  // Additions wrap modulo 2^64, as the algorithm expects.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(int rounds, std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Reads exactly 8 bytes, so the caller must have that many left. Building the value from the last
// byte down gives the same number on any byte order and needs no alignment: 01 02 followed by six
// zeros is 0x0201.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Takes the error number as an argument, so a caller can save errno before later calls overwrite
// it. The text becomes the context, a colon and the system's message.
Error errno_context(int err, std::string context) {
  return media::errno_error(err, fmt::format("{}: {}", context, std::generic_category().message(err)));
}

// Writes all of `data` to `fd`, retrying short writes; the errno of a failure.
int write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write() may accept only part of the data, so each pass starts after the bytes already taken.
    // Empty data never enters the loop and counts as success.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, ByteView data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(c, load_le64(data.data() + i));
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. For 65 bytes ending in 0xFF, 64 go through the loop and this word becomes
  // 0x41000000000000ff. It is compressed even when no bytes are left over.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  s.compress(c, last);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::optional<std::string> normalize_cid(std::string_view cid) {
  // The length is checked first, so the substr(0, 2) calls in the path functions have their two
  // digits. The loop then rejects dots and slashes along with other non-hex characters.
  if (cid.size() != 64) return std::nullopt;
  std::string out(cid);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> fragment_subdir(std::string_view cid) {
  auto id = normalize_cid(cid);
  if (!id) return std::nullopt;
  return id->substr(0, 2);
}

std::optional<fs::path> lethe_fragment_path(const fs::path& root, std::string_view cid) {
  auto id = normalize_cid(cid);
  if (!id) return std::nullopt;
  return root / id->substr(0, 2) / *id;
}

std::optional<fs::path> lethe_fragment_mime_path(const fs::path& root, std::string_view cid) {
  auto id = normalize_cid(cid);
  if (!id) return std::nullopt;
  return root / id->substr(0, 2) / (*id + ".mime");
}

FragmentWriter::FragmentWriter(int fd, fs::path part, fs::path final_path, fs::path sidecar)
    : fd_(fd), part_(std::move(part)), final_(std::move(final_path)), sidecar_(std::move(sidecar)) {}

// The source is left with descriptor -1 and done_ set, so its destructor neither closes the
// descriptor nor deletes the ".part" file that now belongs to this object.
FragmentWriter::FragmentWriter(FragmentWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      part_(std::move(other.part_)),
      final_(std::move(other.final_)),
      sidecar_(std::move(other.sidecar_)),
      hash_(other.hash_),
      size_(other.size_),
      done_(std::exchange(other.done_, true)) {}

FragmentWriter& FragmentWriter::operator=(FragmentWriter&& other) noexcept {
  // Without this test a self-move would abandon the writer's own file. Otherwise whatever this
  // writer still had open is dropped before the other's state is taken over.
  if (this != &other) {
    abandon();
    fd_ = std::exchange(other.fd_, -1);
    part_ = std::move(other.part_);
    final_ = std::move(other.final_);
    sidecar_ = std::move(other.sidecar_);
    hash_ = other.hash_;
    size_ = other.size_;
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

FragmentWriter::~FragmentWriter() { abandon(); }

void FragmentWriter::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 keeps a second call from closing a number the system may have handed out
  // again.
  fd_ = -1;
}

// Can be called repeatedly: once done_ is set, by commit() or by an earlier call, nothing is
// removed.
void FragmentWriter::abandon() {
  close_fd();
  if (!done_) {
    std::error_code ec;
    fs::remove(part_, ec);  // nothing to report: the file may never have been made
    done_ = true;
  }
}

Result<FragmentWriter> FragmentWriter::open(const fs::path& root, std::string_view cid) {
  auto final_path = lethe_fragment_path(root, cid);
  auto sidecar = lethe_fragment_mime_path(root, cid);
  // Refuses a malformed CID before any folder is created.
  if (!final_path || !sidecar) return invalid_argument("invalid cid");
  const fs::path dir = final_path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return media::os_error(ec, fmt::format("Failed to create lethe dir {}: {}", dir.string(), ec.message()));
  fs::path part = *final_path;
  // The temporary file sits in the same folder as the fragment, because rename() cannot move a
  // file between file systems.
  part += ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_context(errno, fmt::format("Failed to write {}", part.string()));
  return FragmentWriter(fd, std::move(part), std::move(*final_path), std::move(*sidecar));
}

Status FragmentWriter::write(ByteView chunk) {
  if (fd_ < 0) return invalid_argument(fmt::format("Failed to write {}: closed", part_.string()));
  if (int err = write_all(fd_, chunk); err != 0) return errno_context(err, fmt::format("Failed to write {}", part_.string()));
  // Hash and size advance only after the whole chunk is written, so a failed chunk is not counted
  // though some of its bytes may be in the file.
  hash_.update(chunk);
  size_ += chunk.size();
  return {};
}

std::string FragmentWriter::finish_digest() { return to_hex(hash_.finish()); }

Result<fs::path> FragmentWriter::commit(std::optional<std::string_view> mime) {
  if (fd_ < 0) return invalid_argument(fmt::format("Failed to write {}: closed", part_.string()));
  const int closed = ::close(fd_);
  // Saved at once, before another call can change errno; it is used only when close() failed.
  const int close_err = errno;
  // Cleared even when close() failed, so the destructor does not close the number again. As done_
  // is still false on that path, the destructor removes the ".part" file.
  fd_ = -1;
  if (closed != 0) return errno_context(close_err, fmt::format("Failed to write {}", part_.string()));
  if (::rename(part_.c_str(), final_.c_str()) != 0) {
    done_ = true;  // the ".part" file stays behind, as a failed rename leaves it
    return errno_context(errno, fmt::format("Failed to rename {} → {}", part_.string(), final_.string()));
  }
  // Set before the sidecar is tried: the ".part" name no longer belongs to this writer, and a
  // later writer may already be using it.
  done_ = true;
  const std::string_view type = mime ? *mime : kFragmentDefaultMime;
  const int fd = ::open(sidecar_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : write_all(fd, ByteView(reinterpret_cast<const std::uint8_t*>(type.data()), type.size()));
  // The descriptor is closed even after a failed write, but a close error is reported only if
  // nothing failed earlier.
  if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return errno_context(err, fmt::format("Failed to write mime sidecar {}", sidecar_.string()));
  return final_;
}

Result<fs::path> store_lethe_fragment(const fs::path& root, std::string_view cid, ByteView bytes,
                                      std::optional<std::string_view> mime) {
  auto writer = FragmentWriter::open(root, cid);
  if (!writer) return writer.error();
  if (auto st = writer->write(bytes); !st) return st.error();
  return writer->commit(mime);
}

void remove_lethe_fragment(const fs::path& root, std::string_view cid) {
  auto file = lethe_fragment_path(root, cid);
  auto sidecar = lethe_fragment_mime_path(root, cid);
  if (!file || !sidecar) return;
  std::error_code ec;
  fs::remove(*file, ec);  // a missing or stuck file is not reported
  fs::remove(*sidecar, ec);
}

const fs::path& choose_lethe_root(std::span<const fs::path> roots, std::string_view cid) {
  // A text hashes as its bytes followed by one 0xFF byte; the folded form keeps
  // both spellings of a CID on one root.
  const std::string id = normalize_cid(cid).value_or(std::string(cid));
  Bytes input(id.begin(), id.end());
  input.push_back(0xff);
  // An empty list would divide by zero, so callers must rule it out. The result refers to an
  // element of the caller's list and lives only as long as that list.
  return roots[siphash(1, 3, 0, 0, input) % roots.size()];
}

fs::path lethe_root_for_cid(const fs::path& data_dir, std::string_view cid) {
  auto roots = media::lethe_root_overrides();
  if (roots.empty()) return media::default_lethe_root(data_dir);
  // Returning by value copies the chosen path before the local list is destroyed.
  return choose_lethe_root(roots, cid);
}

fs::path find_lethe_fragment(const fs::path& data_dir, std::string_view cid) {
  fs::path chosen = lethe_root_for_cid(data_dir, cid);
  // Built on an empty root, this is the relative part of the path, which can be appended to one
  // root after another.
  auto rel = lethe_fragment_path(fs::path(), cid);
  if (!rel) return chosen;
  if (path_exists(chosen / *rel)) return chosen;
  for (const auto& root : media::all_lethe_roots(data_dir)) {
    if (root == chosen) continue;
    if (path_exists(root / *rel)) return root;
  }
  // The result is a root, not proof that the fragment exists; a caller still has to handle a
  // missing file.
  return chosen;
}

}  // namespace quorbelle::lethe
