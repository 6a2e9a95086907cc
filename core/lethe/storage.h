#pragma once
// The Vezuz fragment store on disk. A fragment is one whole file of another
// member's media, named by its CID, at <root>/<first two digits>/<cid> with its MIME
// type in the sidecar "<cid>.mime" beside it. It is written through "<cid>.part"
// and renamed, so no reader sees it half written.
//
// Roots: the override list the media library keeps (set_lethe_root_override), else
// <data dir>/media/lethe. A new fragment's root is chosen by hashing its CID, and a
// lookup also searches every other root, so fragments written before the roots were
// reconfigured are still served and evicted.
//
// Every function here that names a file takes the CID from outside (peers, store
// rows) and accepts only 64 hex digits, folded to lower case; anything else names
// no file, so "../x" never reaches a path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/sha256.h"

namespace quorbelle::lethe {

namespace fs = std::filesystem;

inline constexpr std::string_view kFragmentDefaultMime = "application/octet-stream";

// The CID in its one file-name form (64 lower-case hex digits), or nothing when
// `cid` is not 64 hex digits of either case.
std::optional<std::string> normalize_cid(std::string_view cid);

// The sub-folder of a fragment: the CID's first two digits in lower case.
std::optional<std::string> fragment_subdir(std::string_view cid);
// <root>/<sub-folder>/<cid>, and its sidecar <root>/<sub-folder>/<cid>.mime.
std::optional<fs::path> lethe_fragment_path(const fs::path& root, std::string_view cid);
std::optional<fs::path> lethe_fragment_mime_path(const fs::path& root, std::string_view cid);

// Writes a fragment chunk by chunk into its ".part" file, hashing as it goes, and
// puts it in place with commit(). A writer dropped before commit() removes its
// ".part" file.
class FragmentWriter {
 public:
  // Creates the sub-folder ("Failed to create lethe dir {}") and the ".part" file,
  // truncating one left behind ("Failed to write {}").
  static Result<FragmentWriter> open(const fs::path& root, std::string_view cid);

  FragmentWriter(FragmentWriter&& other) noexcept;
  FragmentWriter& operator=(FragmentWriter&& other) noexcept;
  FragmentWriter(const FragmentWriter&) = delete;
  FragmentWriter& operator=(const FragmentWriter&) = delete;
  ~FragmentWriter();

  // "Failed to write {}" with the ".part" path.
  Status write(ByteView chunk);
  std::uint64_t size() const { return size_; }
  // Lower-case hex SHA-256 of everything written; call once, before commit().
  std::string finish_digest();

  // Renames the ".part" file onto the fragment ("Failed to rename {} → {}", the
  // ".part" file then stays), then writes the sidecar with `mime`, or
  // "application/octet-stream" ("Failed to write mime sidecar {}"; the fragment
  // is then already in place). Returns the fragment's path.
  Result<fs::path> commit(std::optional<std::string_view> mime);
  // Removes the ".part" file now.
  void abandon();

  const fs::path& part_path() const { return part_; }
  const fs::path& final_path() const { return final_; }

 private:
  FragmentWriter(int fd, fs::path part, fs::path final_path, fs::path sidecar);
  void close_fd();

  int fd_ = -1;
  fs::path part_;
  fs::path final_;
  fs::path sidecar_;
  Sha256 hash_;
  std::uint64_t size_ = 0;
  bool done_ = false;
};

// The whole fragment at once: the ".part" file, the rename, the sidecar. The bytes
// are not checked against the CID here; the caller has done that.
Result<fs::path> store_lethe_fragment(const fs::path& root, std::string_view cid, ByteView bytes,
                                      std::optional<std::string_view> mime);

// Deletes the fragment and its sidecar, ignoring every failure.
void remove_lethe_fragment(const fs::path& root, std::string_view cid);

// The root a new fragment of `cid` goes to: with k override roots, entry
// SipHash-1-3 (zero key) of the CID's bytes and one 0xFF byte, modulo k (stable
// across runs); else <data dir>/media/lethe.
fs::path lethe_root_for_cid(const fs::path& data_dir, std::string_view cid);
// The same choice among `roots` (not empty).
const fs::path& choose_lethe_root(std::span<const fs::path> roots, std::string_view cid);

// The root that holds the CID's fragment: the chosen root when it does, else the
// first other root of all_lethe_roots that does, else the chosen root. A malformed
// CID is looked up nowhere and gets the chosen root.
fs::path find_lethe_fragment(const fs::path& data_dir, std::string_view cid);

// SipHash with `c` compression and `d` finalisation rounds under the key (k0, k1).
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, ByteView data);

}  // namespace quorbelle::lethe
