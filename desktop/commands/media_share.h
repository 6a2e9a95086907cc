#pragma once
// Media already known to this node, posted into more groups and looked up by
// group: share_media_to_groups posts a stored media message's references (the
// file is not read or sent again) into each target group; get_media_groups names
// the groups in which a content id was posted, from the local store and then
// from the first configured nerve that answers.
#include <cstddef>

#include "desktop/commands/dispatcher.h"

namespace quorbelle::desktop::commands {

// The largest "/lookup-media" answer read from a nerve.
inline constexpr std::size_t kLookupBodyLimit = 1u << 20;

void register_media_share_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
