#pragma once
// Whole-file reads and crash-safe writes. A file that must never be seen half
// written is written to a temporary file in the same folder, flushed, and renamed
// over the old one; the folder is flushed too so the rename survives a power cut.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle {

// kNotFound when the file does not exist, kIo (with the system's text) otherwise.
// A file longer than `max_bytes` fails with kResourceExhausted ("<path> is larger
// than <max_bytes> bytes") before more than that is held.
Result<Bytes> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);
Result<std::string> read_text_file(const std::filesystem::path& path);

struct AtomicWriteOptions {
  mode_t mode = 0644;          // permissions of the new file (owner-only secrets: 0600)
  std::string temp_suffix = ".tmp";
  // When set, the temporary file itself (in the same folder as `path`); otherwise
  // `path` followed by temp_suffix.
  std::filesystem::path temp_path;
};

// Replaces `path` with `data`; on failure the old file is untouched and the temporary
// file is removed. The folder must exist.
Status write_file_atomic(const std::filesystem::path& path, ByteView data, const AtomicWriteOptions& options = {});

// True when the file's metadata can be read (stat succeeds), whatever its type.
bool path_exists(const std::filesystem::path& path);

// Renames without replacing an entry at `to`: 0 or the errno (EEXIST when
// something is there, EXDEV between volumes). A file system without
// RENAME_NOREPLACE gets link, then unlink, which refuses an existing target too.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// What a copy must come to before it counts as made.
struct CopyCheck {
  // The length the copy must have; the source's length (read when it is opened)
  // when unset.
  std::optional<std::uint64_t> size;
  // The SHA-256 (64 lower-case hex digits) the copied bytes must hash to.
  std::optional<std::string> sha256_hex;
  mode_t mode = 0644;
};

// Copies the regular file `from` to `to`, which must not exist, through
// `temp` (a fresh name in `to`'s folder): the bytes are counted and hashed as
// they are written, flushed, the written length is read back, and only a copy
// that has all of them is renamed into place (never over an entry there:
// kAlreadyExists). Any failure removes `temp` and leaves `from` untouched; a
// full disk reads "not enough disk space". std::filesystem::copy_file is no
// substitute: on a full ext4 it can report success for a short file.
Status copy_file_checked(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::filesystem::path& temp, const CopyCheck& check = {});

// The text of a system error, with a full disk (ENOSPC, EDQUOT) read as
// kDiskFullText.
inline constexpr std::string_view kDiskFullText = "not enough disk space";
std::string system_error_text(int err);
bool is_disk_full(int err);

}  // namespace quorbelle
