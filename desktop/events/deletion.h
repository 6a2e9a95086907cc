#pragma once
// The signed texts and checks of the two deletion signals, and the removal of
// the media files they leave without a message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.h"

namespace quorbelle::events {

// How far a deletion's signing time may lie from this node's clock, either way.
inline constexpr std::chrono::seconds kDeletionWindow{3600};

bool within_deletion_window(std::int64_t signed_at, std::int64_t now);

// Whether a peer's message is dated further ahead of `now` than that same
// tolerance: such a message is refused, by gossip and in history pages alike, so
// that one message cannot move a group's newest time (where catch-ups start) to
// the end of time.
bool dated_too_far_ahead(std::int64_t timestamp, std::int64_t now);

// "delete_media:{message id}:{group id}:{sender base58}:{timestamp}"
std::string delete_message_text(std::string_view message_id, std::string_view group_id, std::string_view sender,
                                std::int64_t timestamp);
// "delete_group:{group id}:{creator base58}:{timestamp}"
std::string delete_group_text(std::string_view group_id, std::string_view creator, std::int64_t timestamp);

// Removes "media/<cid>" and "media/<cid>.mime" of the data directory, and the
// copy the media index names under the media root (with its index row), for
// each content id (64 hex digits; anything else is passed over) that no stored
// message carries any more and no shared file names; a failed lookup keeps the
// files.
// Blocking: run off the loop.
void remove_unreferenced_media(store::Store& store, const std::filesystem::path& data_dir,
                               const std::vector<std::string>& cids);

}  // namespace quorbelle::events
