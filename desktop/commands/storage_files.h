#pragma once
// File moves of the storage commands. These commands carry the only copy of the
// user's media from one folder (often one disk) to another, so every move here
// leaves each file whole in one place or in two, never in none:
//   - a move never replaces what is at its target: the rename is
//     renameat2(RENAME_NOREPLACE) (or link, then unlink, where a file system lacks
//     it), so no check-then-rename race can replace a file;
//   - between volumes the bytes are copied under a temporary name beside the
//     target, flushed, and only then renamed into place (again without
//     replacing); the source is removed after that, never before;
//   - a file named by a content id counts as a duplicate of its target only when
//     the target's bytes hash to that id, never by the name alone.
// Everything here is synchronous file work: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.h"

namespace quorbelle::desktop::commands::storage {

namespace fs = std::filesystem;

// Exactly 64 hexadecimal digits of either case.
bool is_cid_shaped(std::string_view name);
// `folder` is the data directory or one of its parents (links resolved): as a
// media folder its moves would carry off the database and the identity.
bool holds_data_dir(const fs::path& folder, const fs::path& data_dir);
// ASCII letters lowered, everything else kept.
std::string lower_ascii(std::string_view text);
// The name's extension is exactly ".mime".
bool is_mime_side_name(std::string_view name);
// Partial downloads ("<cid>.part", "<cid>.partmeta"), temporary files of
// unfinished writes (media::is_temporary_write_name), and the volume marker:
// files no moving command ever takes as media.
bool is_never_moved_name(std::string_view name);

struct MoveResult {
  enum class Kind {
    kMoved,         // the file lies at the target now, and only there
    kTargetExists,  // nothing moved: something lies at the target
    kFailed,        // the source is still there (see both_copies)
  };
  Kind kind = Kind::kFailed;
  std::string rename_error;    // why the rename did not do it
  std::string fallback_error;  // the copy's error, or the deletion's after a good copy
  bool both_copies = false;    // a good copy lies at the target but the source could not go

  bool moved() const { return kind == Kind::kMoved; }
};

// Renames a file or folder without replacing an entry at `to`: 0 or the errno
// (EEXIST when something is there, EXDEV between volumes).
int rename_no_replace(const fs::path& from, const fs::path& to);

// Moves a regular file to `to` without ever replacing an entry there.
MoveResult move_no_replace(const fs::path& from, const fs::path& to);
// Moves a regular file over `to`, which the caller has found bad (a truncated or
// foreign copy): the good bytes are at `to` before `from` goes.
MoveResult move_replacing(const fs::path& from, const fs::path& to);

// Moves a MIME side file; when one is already at the target with the same bytes
// the source is dropped, when another one is there both stay. Failures are
// ignored, as a side file only names a type.
void move_side_file(const fs::path& from, const fs::path& to);

// Whether the file at `path` is a regular file of `size` bytes whose SHA-256 is
// `cid` (lower-case hex).
bool file_has_cid(const fs::path& path, std::string_view cid, std::uint64_t size);
// The lower-case hex SHA-256 of the file, or nothing when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path);
// Both are regular files holding the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b);

// Copies the tree `from` into `to` (created with its parents): folders
// recursively, regular files each through a flushed temporary file, symbolic
// links as links; nothing at the target is ever replaced (an existing file there
// ends the copy with kAlreadyExists). The first failure ends the copy; what was
// copied so far stays.
Status copy_dir_recursive(const fs::path& from, const fs::path& to);

// Moves every entry of the folder `from` into the folder `to`, which exists:
// entries missing there move whole, folders present on both sides merge, and a
// file present on both sides stays in `from` (counted in `conflicts`). Emptied
// folders of `from`, `from` included, are removed. True when nothing is left in
// `from`.
bool merge_dir(const fs::path& from, const fs::path& to, std::uint32_t& conflicts);

// The text of a system error for log lines and answers.
std::string error_text(const std::error_code& ec);

}  // namespace quorbelle::desktop::commands::storage
