#pragma once
// Lookups of many keys at once, for the peers' questions that name up to a
// thousand content ids: each batch goes through one read connection and one read
// transaction, so it takes the database's lock and snapshot once instead of once
// per key. The answers are those of the single lookups (Lethe::has_lethe_fragment,
// Media::get_media_path, a message naming the key), one per asked key, in order;
// a failed lookup fails the batch.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/store/database.h"

namespace quorbelle::store {

// Per cid, whether a Vezuz fragment row is stored for it.
Result<std::vector<bool>> has_lethe_fragments(Database& db, std::span<const std::string> cids);
// Per cid, the media index's relative path, absent when none is recorded.
Result<std::vector<std::optional<std::string>>> get_media_paths(Database& db, std::span<const std::string> cids);
// Per cid, whether a stored message names it as its media or its thumbnail.
Result<std::vector<bool>> named_by_messages(Database& db, std::span<const std::string> cids);

}  // namespace quorbelle::store
