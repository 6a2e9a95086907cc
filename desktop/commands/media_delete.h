#pragma once
// The deleting media commands: delete_media (one of the user's own messages,
// withdrawn from the group by a signed deletion, with its media file when no
// other message or shared file still uses it), delete_group_media and
// delete_all_media (stored copies removed, conversations kept).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.h"

namespace quorbelle::desktop::commands {

class Dispatcher;

inline constexpr std::string_view kNotOwnMedia = "Solo puedes eliminar tu propia media";
// The answer of a deletion that no member could be told of yet.
inline constexpr std::string_view kDeletePending =
    "Mensaje eliminado en este equipo. El borrado queda pendiente: se avisará al grupo en cuanto vuelvas a estar "
    "conectado.";
// How long a deletion waits for room on a full network command channel.
inline constexpr runtime::Duration kDeletePublishLimit = std::chrono::seconds(10);

// Removes the CID's file and its ".mime" side file at each place the media
// library may keep it: the indexed path under the media root (when it is a
// safe relative path), the media root, its "_fragments", "_shared" of the
// default media folder and the default media folder. True when a file existed
// at one or more of them. A CID not of the CID form names no file.
bool remove_media_copies(const std::filesystem::path& data_dir, const std::filesystem::path& media_root,
                         std::string_view cid, const std::optional<std::string>& indexed);

void register_media_delete_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
