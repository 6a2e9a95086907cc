#pragma once
// The media store on disk: writing an item under its CID with its ".mime"
// sidecar, and finding and reading it again wherever it lies.
//
// Places (see media_paths.h for the roots):
//   <data dir>/media/<cid>            the flat store (also partial downloads)
//   <data dir>/media/_shared/<cid>    shared files
//   <media root>/<group folder>/<name> files sent into a group; their sidecar lies
//                                      in <media root>/_fragments
//   <media root>/_fragments/<cid>     items of no named file (thumbnails)
//   <Vezuz root>/<xy>/<cid>           Vezuz replicas
// A sidecar "<cid>.mime" holds the MIME type, no line end; a missing one reads as
// "application/octet-stream".
//
// Everything here is synchronous file work without state: run it on the blocking
// pool. A CID that is not of the CID form is never looked up (absent / "media not
// found"), and a relative path that is not safe (see is_safe_relative_path) is
// ignored, so text from peers cannot name a file outside these folders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/media/media_paths.h"

namespace quorbelle::media {

struct StoredGroupMedia {
  std::string cid;
  std::string stored_name;  // the file name inside the group folder
  bool operator==(const StoredGroupMedia&) const = default;
};

struct MediaFile {
  Bytes bytes;
  std::string mime;
};

// Each store returns the CID. When <folder>/<cid> exists nothing is written, not
// even a missing sidecar. The data file is written to a temporary file and renamed
// into place, so a crash never leaves a short file under a CID that a later store
// would take as present.
Result<std::string> store_media_bytes(const fs::path& data_dir, ByteView bytes, std::string_view mime);
Result<std::string> store_shared_media(const fs::path& data_dir, ByteView bytes, std::string_view mime);
// `folder` is relative to `root` and must be a safe relative path.
Result<std::string> store_media_in_folder(const fs::path& root, std::string_view folder, ByteView bytes,
                                          std::string_view mime);
Result<std::string> store_in_fragments_folder(const fs::path& root, ByteView bytes, std::string_view mime);
// Into <media root>/<group folder> under the file name reduced by safe_file_name
// (the CID without one); a namesake with other content gives "<stem>_<cid8>.<ext>".
// The sidecar goes to <media root>/_fragments/<cid>.mime. `cid`, when given, is
// the bytes' CID as the caller already computed it (a large file is not hashed
// again); it must be that of `bytes`.
Result<StoredGroupMedia> store_group_media(const fs::path& media_root, std::string_view group_folder, ByteView bytes,
                                           std::string_view mime, const std::optional<std::string>& file_name,
                                           std::optional<std::string> cid = std::nullopt);

// The folder store_group_media writes into, made when missing: where a large
// file is first written under a temporary name (unique_temp_beside) before
// place_group_media gives it its place.
Result<fs::path> group_media_dir(const fs::path& media_root, std::string_view group_folder);
// store_group_media for bytes already written to `temp`, a file inside that
// folder: the same name and sidecar, `temp` renamed into place, or removed when
// the place already holds these bytes. `size` and `cid` are the file's length
// and CID as the caller worked them out while writing it.
Result<StoredGroupMedia> place_group_media(const fs::path& media_root, std::string_view group_folder,
                                           const fs::path& temp, std::uint64_t size, std::string_view mime,
                                           const std::optional<std::string>& file_name, const std::string& cid);

// A temporary name in `final_path`'s folder that no other writer of this
// process or another one uses at once (for write_file_atomic's temp_path):
// ".qb-<run tag>-<pid>-<n>.tmp", where the run tag is this process's own
// random one. Nothing but this program makes such a name, and the record of
// runs tells which ones a start may remove.
fs::path unique_temp_beside(const fs::path& final_path);

// Whether a file of that name is a temporary file of an unfinished write of
// this program: this release's form above, or one an older release left under
// a name no person gives a file ("<cid>.tmp-<pid>-<n>", "<cid>.mime.tmp-<pid>-<n>",
// ".upload.tmp-<pid>-<n>", "intake.tmp-<pid>-<n>").
bool is_temporary_write_name(std::string_view name);

// The record of runs in the data directory: the run tags of the last starts,
// one a line.
inline constexpr std::string_view kWriteRunsFileName = "write_runs.txt";

// What a sweep of unfinished writes removed.
struct SweptLeftovers {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::string record_error;  // the record of runs could not be written
};
// Removes the temporary files that writes cut short (a process killed while it
// stored an upload) left in each of `folders` and the folders right under
// them: files of this release's form whose run is on the record of `data_dir`,
// and an older release's of the forms above, when their writer no longer runs.
// A person's file never matches: the run tags are random. Then this run goes
// on the record, before it writes anything. Only regular files go; anything
// unreadable is left.
SweptLeftovers sweep_unfinished_writes(const fs::path& data_dir, const std::vector<fs::path>& folders);

// Lookups. `folder` is where the caller expects the item (the media root, or a
// folder it computed); `rel_path` is the name under which the item was stored in
// that folder (the media index's relative path, "<group folder>/<file>" or the
// bare CID). None of these fail: an unreadable place counts as absent.
bool find_media_file(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                     const std::optional<std::string>& rel_path);
std::optional<fs::path> resolve_media_file(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                                           const std::optional<std::string>& rel_path);
// The whole file with the MIME type of its own sidecar. Looks in neither
// "_fragments" nor the Vezuz roots.
Result<MediaFile> read_media_file(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                                  const std::optional<std::string>& rel_path);
// At most `max_len` bytes from `offset` of the file resolve_media_file finds;
// empty at or past the end; "media not found" (kNotFound) when there is none.
Result<Bytes> read_media_bytes(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                               const std::optional<std::string>& rel_path, std::uint64_t offset,
                               std::uint32_t max_len);
std::string media_mime_type(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                            const std::optional<std::string>& rel_path);
Result<std::uint64_t> media_file_size(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                                      const std::optional<std::string>& rel_path);

// Where read_media_file reads: the first existing place of its search and the
// sidecar that belongs to it (the flat-store path when no place exists).
struct MediaPlace {
  fs::path file;
  std::string mime;
  bool exists = false;
};
std::optional<MediaPlace> locate_media_file(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                                            const std::optional<std::string>& rel_path);

}  // namespace quorbelle::media
