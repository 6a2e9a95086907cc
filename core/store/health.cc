#include "core/store/health.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/base/file_io.h"
#include "core/base/unique_fd.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"

namespace quorbelle::store {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;
constexpr std::uint32_t kWalMagic = 0x377f0682;  // | 1: checksums of big-endian words
constexpr std::uint32_t kWalVersion = 3007000;
// The quick check reports at most this many problems; one is enough to tell.
constexpr std::string_view kQuickCheck = "PRAGMA quick_check(3)";

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// SQLite's journal checksum: two running sums over pairs of 32-bit words, read
// in the byte order the magic number names.
struct Checksum {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  void add(std::string_view bytes, bool big_endian) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      s1 += (big_endian ? be32(bytes, i) : le32(bytes, i)) + s2;
      s2 += (big_endian ? be32(bytes, i + 4) : le32(bytes, i + 4)) + s1;
    }
  }
};

bool power_of_two_page(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

std::string file_error(std::string_view what, const fs::path& file, const std::error_code& ec) {
  return fmt::format("{} {}: {}", what, file.string(), system_error_text(ec.value()));
}

// The database file's own header: a length that is no whole number of pages, or
// fewer pages than the header counts, is a file cut short.
std::string database_file_problem(std::string_view head, std::uintmax_t size, bool with_journal) {
  if (head.size() < 100 || head.substr(0, 16) != std::string_view("SQLite format 3\0", 16)) {
    return "it is not an SQLite database (its header is missing or overwritten)";
  }
  std::uint32_t page = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[16])) << 8) |
                       static_cast<unsigned char>(head[17]);
  if (page == 1) page = 65536;
  if (!power_of_two_page(page)) return "its header names no valid page size";
  if (size % page != 0) return fmt::format("it is cut short: {} bytes is no whole number of {}-byte pages", size, page);
  // The page count of the header is to be believed only when its change
  // counter and the "valid for" counter agree, and no journal is there: the
  // pages it counts may be in the journal yet (a checkpoint killed halfway
  // leaves the file shorter than its header says).
  const std::uint32_t pages = be32(head, 28);
  if (!with_journal && pages != 0 && be32(head, 24) == be32(head, 92) && std::uintmax_t{pages} * page > size) {
    return fmt::format("it is cut short: {} of its {} pages are there", size / page, pages);
  }
  return {};
}

std::string run_quick_check(const fs::path& file) {
  auto conn = Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn.error().message();
  auto stmt = Statement::prepare(*conn, kQuickCheck);
  if (!stmt) return stmt.error().message();
  std::string problems;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error().message();
    if (!*row) break;
    const std::string line = stmt->text_or_empty(0);
    if (line == "ok") return {};
    if (!problems.empty()) problems += "; ";
    problems += line;
  }
  return problems.empty() ? std::string("the quick check gave no answer") : problems;
}

// `look` on a read-only connection, leaving the folder as it found it: such a
// connection still makes the journal and shared-memory files of a database in
// WAL mode, which go again when they were not there before (the journal then
// empty).
template <class Look>
auto leaving_the_folder_as_found(const fs::path& file, Look look) {
  fs::path wal = file, shm = file;
  wal += "-wal";
  shm += "-shm";
  std::error_code ec;
  const bool had_wal = fs::exists(fs::symlink_status(wal, ec));
  const bool had_shm = fs::exists(fs::symlink_status(shm, ec));
  auto out = look();
  if (!had_wal && fs::is_regular_file(wal, ec) && fs::file_size(wal, ec) == 0 && !ec) {
    fs::remove(wal, ec);
    if (!had_shm) fs::remove(shm, ec);
  }
  return out;
}

std::string quick_check(const fs::path& file) {
  return leaving_the_folder_as_found(file, [&] { return run_quick_check(file); });
}

// The walk over the journal. `read(offset, length, out)` fills `out` with those
// bytes; at most two frames are held at once, whatever the journal's length.
template <class Read>
std::string walk_journal(std::uint64_t size, Read&& read) {
  if (size == 0) return {};
  if (size < kWalHeader) return "its header is cut short";
  std::string head;
  if (!read(0, kWalHeader, head)) return "its header cannot be read";
  const std::uint32_t magic = be32(head, 0);
  if ((magic & ~1u) != kWalMagic || be32(head, 4) != kWalVersion) return "its header is not a journal's";
  const bool big_endian = (magic & 1u) != 0;
  const std::uint32_t page = be32(head, 8);
  if (!power_of_two_page(page)) return "its header names no valid page size";
  Checksum sum;
  sum.add(std::string_view(head).substr(0, 24), big_endian);
  if (sum.s1 != be32(head, 24) || sum.s2 != be32(head, 28)) return "its header fails its checksum";
  const std::uint32_t salt1 = be32(head, 16);
  const std::uint32_t salt2 = be32(head, 20);
  const std::uint64_t frame = kFrameHeader + page;
  const auto unreadable = [](std::size_t index) { return fmt::format("frame {} cannot be read", index + 1); };
  std::string current, next;
  std::uint64_t at = kWalHeader;
  std::size_t index = 0;
  for (; at + frame <= size; at += frame, ++index) {
    if (!read(at, frame, current)) return unreadable(index);
    const std::string_view f = current;
    if (be32(f, 8) != salt1 || be32(f, 12) != salt2) return {};  // an earlier run's frames
    sum.add(f.substr(0, 8), big_endian);
    sum.add(f.substr(kFrameHeader, page), big_endian);
    if (sum.s1 != be32(f, 16) || sum.s2 != be32(f, 20)) {
      // SQLite writes a frame's header and its page apart: a process killed
      // between the two leaves a last frame whose page is an earlier run's,
      // which SQLite drops, and no commit needed. A frame of this run after it
      // that checks out from the failing frame's own sums was written later,
      // so the failing one was whole once and is damaged now.
      if (at + 2 * frame > size) return {};
      if (!read(at + frame, frame, next)) return unreadable(index + 1);
      const std::string_view n = next;
      if (be32(n, 8) != salt1 || be32(n, 12) != salt2) return {};
      Checksum after{be32(f, 16), be32(f, 20)};
      after.add(n.substr(0, 8), big_endian);
      after.add(n.substr(kFrameHeader, page), big_endian);
      if (after.s1 != be32(n, 16) || after.s2 != be32(n, 20)) return {};
      return fmt::format("frame {} of its current run fails its checksum", index + 1);
    }
  }
  // Bytes past the last whole frame: a frame whose page a crash kept from
  // following its header (SQLite writes the two apart, and drops such a
  // frame, which no commit needs), or else something that is no frame at all.
  const std::uint64_t tail = size - at;
  if (tail == 0) return {};
  if (tail >= kFrameHeader && read(at, kFrameHeader, current) && be32(current, 8) == salt1 &&
      be32(current, 12) == salt2) {
    return {};
  }
  return fmt::format("its last {} bytes are no frame of it", tail);
}

// What is wrong with the journal file `wal_file` of `size` bytes, or nothing
// when it is sound: a header that does not check out, bytes past the last whole
// frame that are no frame cut short at a crash, a frame of the journal's
// current run whose checksum fails, or a part that cannot be read. Frames of an
// earlier run (other salts) end the walk, as they end SQLite's.
std::string journal_file_problem(const fs::path& wal_file, std::uint64_t size) {
  UniqueFd in(::open(wal_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fmt::format("cannot open {}: {}", wal_file.string(), system_error_text(errno));
  int error = 0;
  std::string problem = walk_journal(size, [&](std::uint64_t offset, std::uint64_t length, std::string& out) {
    out.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(in.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : 0;
        return false;
      }
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  });
  if (error != 0) problem += fmt::format(" ({})", system_error_text(error));
  return problem;
}

}  // namespace

DatabaseHealth check_database(const fs::path& db_dir) {
  DatabaseHealth out;
  const fs::path file = db_dir / kDatabaseFileName;
  fs::path wal_file = file;
  wal_file += "-wal";
  std::error_code ec;
  const bool present = fs::exists(fs::symlink_status(file, ec));
  const std::uintmax_t wal_size = fs::exists(wal_file, ec) ? fs::file_size(wal_file, ec) : 0;
  if (ec) return {DatabaseState::kDamaged, wal_file, file_error("cannot read", wal_file, ec)};
  if (!present) {
    if (wal_size == 0) return {DatabaseState::kMissing, file, {}};
    return {DatabaseState::kDamaged, file, "it is missing while its journal is still there"};
  }
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return {DatabaseState::kDamaged, file, file_error("cannot read", file, ec)};
  if (size == 0 && wal_size == 0) return {DatabaseState::kEmpty, file, {}};
  if (wal_size > 0) {
    if (auto problem = journal_file_problem(wal_file, wal_size); !problem.empty()) {
      return {DatabaseState::kDamaged, wal_file, std::move(problem)};
    }
  }
  if (size > 0) {
    std::string header(100, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    if (in.bad()) return {DatabaseState::kDamaged, file, "its first page cannot be read"};
    header.resize(static_cast<std::size_t>(in.gcount()));
    if (auto problem = database_file_problem(header, size, wal_size > 0); !problem.empty()) {
      return {DatabaseState::kDamaged, file, std::move(problem)};
    }
  }
  if (auto problem = quick_check(file); !problem.empty()) return {DatabaseState::kDamaged, file, std::move(problem)};
  out.state = DatabaseState::kSound;
  out.file = file;
  return out;
}

bool holds_person_data(const fs::path& db_dir) {
  const fs::path file = db_dir / kDatabaseFileName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return false;
  return leaving_the_folder_as_found(file, [&] {
    auto conn = Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!conn) return true;
    auto stmt = Statement::prepare(
        *conn,
        "SELECT EXISTS (SELECT 1 FROM groups) OR EXISTS (SELECT 1 FROM messages) OR "
        "EXISTS (SELECT 1 FROM media_index) OR EXISTS (SELECT 1 FROM shared_files) OR "
        "EXISTS (SELECT 1 FROM shared_albums)");
    // A database without those tables is none of this program's stores: it
    // counts as a person's, never as a new folder.
    if (!stmt) return true;
    auto row = stmt->step();
    return !row || !*row || stmt->integer_or(0, 1) != 0;
  });
}

}  // namespace quorbelle::store
