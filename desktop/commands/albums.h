#pragma once
// The album commands: the library of shared files (listing, count, deletion,
// intake from disk or from the page, album assignment) and the albums over it
// (creation, listing, rename, deletion, the manifest that shares an album with
// other nodes, and the album posted into a group).
//
// Text from outside (a manifest from another node, a MIME type from the page)
// is checked where it enters: a content id becomes part of a path only in its
// well-formed form (64 lower-case hex digits), a MIME type is kept only as a
// plain "type/subtype" token, and a manifest may add rows and thumbnails for
// content the library does not know yet but never rewrites what it holds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/albums.h"

namespace quorbelle::desktop::state {
struct AppState;
}

namespace quorbelle::desktop::commands {

class Dispatcher;

inline constexpr std::string_view kAlbumsTarget = "quorbelle_desktop::commands::albums";
inline constexpr std::string_view kAlbumMime = "application/x-quorbelle-album";
inline constexpr std::string_view kEmptyAlbum = "Album vacío";
inline constexpr std::string_view kUnnamedAlbum = "Album";
inline constexpr std::string_view kImportedAlbum = "Album importado";

// Bounds on what a manifest may make this node do.
inline constexpr std::size_t kMaxManifestBytes = 8u << 20;
inline constexpr std::size_t kMaxManifestFiles = 10'000;
// A large thumbnail written from outside (a manifest, a message's inline
// preview) must decode as a picture within 500×500 pixels and this many bytes.
inline constexpr std::size_t kMaxThumbBytes = 256u << 10;
inline constexpr std::uint32_t kMaxThumbSide = 500;
// The Base64 text share_file_data takes at most (a file of 192 MiB); larger
// files are shared from the disk, which works from them in pieces.
inline constexpr std::size_t kMaxShareDataText = 256u << 20;

void register_album_commands(Dispatcher& dispatcher);

// The MIME type as given when it is a plain "type/subtype" of token characters
// (RFC 9110) of at most 127 bytes; "application/octet-stream" otherwise, so a
// recorded type can never carry a line break into a response head.
std::string checked_mime(std::string_view mime);

// Whether `bytes` decode as a JPEG, PNG, GIF or WebP of at most kMaxThumbSide
// pixels a side, within kMaxThumbBytes.
bool acceptable_thumbnail(std::span<const std::uint8_t> bytes);

// The manifest of an album: compact (the album message's text) or indented by
// two spaces (the stored manifest). Keys in byte order, non-ASCII as UTF-8;
// a name that is not valid UTF-8 has its bad bytes replaced, never throws.
enum class ManifestForm { kCompact, kIndented };
struct ManifestFile {
  std::string cid;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::string> thumb;  // Base64 of the large thumbnail
};
std::string write_album_manifest(std::string_view name, const std::vector<ManifestFile>& files, ManifestForm form);

// The name of the album `album_id` among the store's albums, "Album" when none
// has it.
Result<std::string> album_name(state::AppState& s, std::string_view album_id);

// Whether this node holds the bytes of `cid`: a media-index row whose file
// exists, or a copy in one of the media places.
bool holds_media(state::AppState& s, const std::filesystem::path& media_root, std::string_view cid);

// The media root of the state's settings.
std::filesystem::path albums_media_root(state::AppState& s);

// The log form of an id: its first `n` bytes, never cutting a character.
std::string_view log_prefix(std::string_view text, std::size_t n);

}  // namespace quorbelle::desktop::commands
