#pragma once
// The signed texts and checks of the two deletion signals, and the removal of
// the media files they leave without a message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "core/store/store.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::events {

using crypto::PeerId;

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
// The gossip envelope of this node's deletion of its own message, signed now
// with its identity key (a fresh signature each time: a deletion sent again to a
// member coming back must lie within the receiver's window).
Bytes own_deletion_envelope(const crypto::Ed25519KeyPair& keypair, const PeerId& own, std::string_view group_id,
                            std::string_view message_id, std::string_view media_cid, std::int64_t now);

// Sends this node's deletions of the group again (every one not yet sent, and
// the recent ones), so that a member that comes back, or a deletion made while
// no member could be told, reaches everyone: started when a member takes up the
// group's topic, `wait` from now (at most once per kDeletionResendEvery per group).
inline constexpr std::chrono::seconds kDeletionResendEvery{5};
inline constexpr std::int64_t kDeletionsPerResend = 200;
runtime::Task<void> resend_own_deletions(std::shared_ptr<store::Store> store, desktop::state::NetworkHandle network,
                                         std::shared_ptr<const crypto::Ed25519KeyPair> keypair, PeerId own,
                                         std::string group_id, runtime::Duration wait = {});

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
