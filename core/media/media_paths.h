#pragma once
// Names and places of the media store: content ids, the media root, the Vezuz
// roots and their process-wide override list, group folder names, and the checks
// that keep text from peers out of paths.
//
// A content id (CID) is the lower-case hex SHA-256 of a file's bytes and names the
// file in every content-addressed folder. Anything that arrives from outside (a
// CID, a group id, a file name, a relative path from the media index) is checked
// here before it is joined into a path, so "../x" can never name a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::media {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "quorbelle::media";
inline constexpr std::string_view kDefaultMime = "application/octet-stream";
inline constexpr std::string_view kMediaDirName = "media";
inline constexpr std::string_view kSharedDirName = "_shared";
inline constexpr std::string_view kFragmentsDirName = "_fragments";

// The CID of `bytes`: 64 lower-case hex digits of their SHA-256.
std::string compute_cid(ByteView bytes);
// True for the CID form ^[0-9a-f]{64}$ (also the form of group ids).
bool is_cid(std::string_view text);
// "invalid cid" (kInvalidArgument) unless `cid` has the CID form.
Status check_cid(std::string_view cid);
// A CID as log lines show it: its first 16 characters, or all of a shorter text.
std::string_view short_cid(std::string_view cid);

// A file name from a message or the page reduced to one safe component: what
// follows the last "/" or "\", without control characters, cut to 240 bytes (the
// extension kept). Nothing when no usable name is left ("", ".", "..").
std::optional<std::string> safe_file_name(std::string_view name);
// A file name that came from a peer (a message's file name), reduced as
// safe_file_name does, and refused when it has the shape of the store's own
// names: 64 hexadecimal digits (of either case) name an item by its CID, and a
// ".mime" name is a side file, so a peer's file under either would be taken for
// another item or its type.
std::optional<std::string> peer_file_name(std::string_view name);
// True for a relative path of plain components joined by "/": not empty, not
// absolute, no "", "." or ".." component, no "\" and no control character.
bool is_safe_relative_path(std::string_view path);

// <data dir>/media, the flat store.
fs::path flat_media_dir(const fs::path& data_dir);
// The custom media path when given and not empty, else <data dir>/media.
fs::path media_root_dir(const fs::path& data_dir, const std::optional<std::string>& custom_path);
// The configured Vezuz root: the custom path when given and not empty, else the
// sibling "lethe" of a media root whose last component is exactly "media", else
// <media root>/lethe.
fs::path lethe_root_dir(const fs::path& media_root, const std::optional<std::string>& custom_path);

// The process-wide list of Vezuz roots that lookups search first. Replaced whole:
// a path makes it that one entry, nothing empties it. Readers work on a copy.
void set_lethe_root_override(const std::optional<fs::path>& root);
std::vector<fs::path> lethe_root_overrides();
// Former Vezuz roots that still hold fragments not yet moved to the current
// root: searched after the override entries, never chosen for a new fragment.
void set_lethe_former_roots(std::vector<fs::path> roots);
std::vector<fs::path> lethe_former_roots();
// The default Vezuz root of the lookups: <data dir>/media/lethe.
fs::path default_lethe_root(const fs::path& data_dir);
// The first override entry, else the default root.
fs::path primary_lethe_root(const fs::path& data_dir);
// The override entries in order, then the former roots, then the default root,
// each path once (compared component by component).
std::vector<fs::path> all_lethe_roots(const fs::path& data_dir);

// "<name part>_<group id>": the group name with every character other than a
// Unicode letter, digit or "-" replaced by "_", "_" trimmed from both ends,
// "group" when nothing is left, cut to 60 bytes on a character boundary.
// "invalid group id" unless the id has the CID form.
Result<std::string> group_folder_name(std::string_view group_id, std::string_view group_name);

// Creates the folder and its parents; an existing folder is success. Fails with
// "no se pudo crear el directorio {}: {} (volumen no disponible o ruta inválida)".
Status create_media_dir(const fs::path& dir);

}  // namespace quorbelle::media
