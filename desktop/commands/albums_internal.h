#pragma once
// What the album command files share among themselves (not for other modules).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace quorbelle::desktop::state {
struct AppState;
}

namespace quorbelle::desktop::commands {

class Dispatcher;

// The media index's path for `cid`; nothing when there is none or it cannot be read.
std::optional<std::string> recorded_path(state::AppState& s, std::string_view cid);
// <data dir>/thumbs_hq/<cid>; the caller has checked the CID's form.
std::filesystem::path large_thumb_path(state::AppState& s, std::string_view cid);
// Writes a thumbnail file through a temporary file, its folder made when
// needed; failures are ignored (a thumbnail is a cache).
void write_thumb_file(const std::filesystem::path& path, ByteView bytes);

// The display name share_files records for a path: its last component when
// that is valid UTF-8, else "file".
std::string display_name_of(std::string_view path_text);
// The MIME type share_files gives a display name, from its extension.
std::string mime_for_name(std::string_view name);

void register_album_manifest_commands(Dispatcher& dispatcher);
void register_album_intake_commands(Dispatcher& dispatcher);
void register_album_post_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
