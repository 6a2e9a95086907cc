#pragma once
// Whole-file reads and crash-safe writes. A file that must never be seen half
// written is written to a temporary file in the same folder, flushed, and renamed
// over the old one; the folder is flushed too so the rename survives a power cut.
#include <cstdint>
#include <filesystem>
#include <string>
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

}  // namespace quorbelle
