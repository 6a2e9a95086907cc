// Deletions signed by their author: a message by its sender, a group by its
// creator. Each is taken only when the verified publisher is the claimed author,
// the claimed author is the one stored (sender or creator), the signature holds
// over the signed text, and the signature was made within kDeletionWindow of this
// node's clock, so an old signed deletion cannot be replayed later. Removing the
// files keeps every file that a stored message still references.
#include <cstdlib>
#include <system_error>

#include "core/identity/identity.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/ui/json_writer.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "desktop/events/deletion.h"
#include "desktop/events/gossip.h"
#include "desktop/events/local_media.h"

namespace quorbelle::events {

namespace {

namespace fs = std::filesystem;

bool same_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The author's signature over `text`, by the key inside `author` (byte form).
bool signed_by(ByteView author, const std::string& text, ByteView signature) {
  if (signature.empty()) return false;
  auto peer = PeerId::from_bytes(author);
  if (!peer) return false;
  return identity::verify_peer_signature(*peer, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                         signature);
}

std::string peer_text(ByteView bytes) {
  auto peer = PeerId::from_bytes(bytes);
  return peer ? peer->to_base58() : std::string();
}

}  // namespace

bool within_deletion_window(std::int64_t signed_at, std::int64_t now) {
  const std::int64_t window = std::chrono::duration_cast<std::chrono::seconds>(kDeletionWindow).count();
  return signed_at >= now - window && signed_at <= now + window;
}

bool dated_too_far_ahead(std::int64_t timestamp, std::int64_t now) {
  const std::int64_t window = std::chrono::duration_cast<std::chrono::seconds>(kDeletionWindow).count();
  // now + window cannot overflow for any clock this node runs on; a timestamp
  // is compared, never subtracted.
  return timestamp > now + window;
}

std::string delete_message_text(std::string_view message_id, std::string_view group_id, std::string_view sender,
                                std::int64_t timestamp) {
  return fmt::format("delete_media:{}:{}:{}:{}", message_id, group_id, sender, timestamp);
}

std::string delete_group_text(std::string_view group_id, std::string_view creator, std::int64_t timestamp) {
  return fmt::format("delete_group:{}:{}:{}", group_id, creator, timestamp);
}

void remove_unreferenced_media(store::Store& store, const fs::path& data_dir, const std::vector<std::string>& cids) {
  const fs::path folder = data_dir / "media";
  for (const auto& cid : cids) {
    // Only a content id names a file here: a text from a peer never becomes a path.
    if (!media::is_cid(cid)) continue;
    auto holder = store.messages().get_message_by_media(cid);
    // A failed lookup keeps the file: nothing is removed on a guess.
    if (!holder || *holder) continue;
    // The user's library keeps its own files.
    auto shared = store.albums().get_shared_file(cid);
    if (!shared || *shared) continue;
    std::error_code ec;
    fs::remove(folder / cid, ec);
    fs::remove(folder / (cid + ".mime"), ec);
    // A download the scheduler completed lies in its group's folder, named in
    // the media index, with its type beside the fragments.
    auto indexed = store.media().get_media_path(cid);
    if (indexed && *indexed && media::is_safe_relative_path(**indexed)) {
      const fs::path root = current_media_root(store, data_dir);
      fs::remove(root / **indexed, ec);
      fs::remove(root / media::kFragmentsDirName / (cid + ".mime"), ec);
      (void)store.media().delete_media_path(cid);
    }
  }
}

runtime::Task<void> remove_media_task(std::shared_ptr<store::Store> store, fs::path data_dir,
                                      std::vector<std::string> cids) {
  co_await runtime::spawn_blocking([&] { remove_unreferenced_media(*store, data_dir, cids); });
}

Bytes own_deletion_envelope(const crypto::Ed25519KeyPair& keypair, const PeerId& own, std::string_view group_id,
                            std::string_view message_id, std::string_view media_cid, std::int64_t now) {
  const std::string text = delete_message_text(message_id, group_id, own.to_base58(), now);
  const crypto::Ed25519Signature signature = keypair.sign(as_bytes(text));
  wire::DeleteMediaSignal signal;
  signal.message_id = std::string(message_id);
  signal.group_id = std::string(group_id);
  signal.media_cid = std::string(media_cid);
  signal.sender_peer_id = own.to_bytes();
  signal.timestamp = now;
  signal.signature.assign(signature.begin(), signature.end());
  wire::GossipEnvelope envelope;
  envelope.envelope_type = static_cast<std::int32_t>(wire::EnvelopeType::kDeleteMessage);
  envelope.payload = signal.encode();
  envelope.sender_peer_id = own.to_bytes();
  envelope.timestamp = now;
  return envelope.encode();
}

runtime::Task<void> resend_own_deletions(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                         std::shared_ptr<const crypto::Ed25519KeyPair> keypair, PeerId own,
                                         std::string group_id, runtime::Duration wait) {
  if (!store || !keypair) co_return;
  // The member's subscription is news to the mesh too: a moment for it to settle.
  const runtime::Duration settle = std::chrono::seconds(1);
  const Status slept = co_await network.clock().sleep(wait + settle);
  if (!slept) co_return;
  const std::int64_t now = runtime::unix_seconds();
  auto listed = co_await runtime::spawn_blocking(
      [&] { return store->history().own_deletions(group_id, now, kDeletionsPerResend); });
  if (!listed || listed->empty()) co_return;
  std::vector<std::string> sent;
  for (const store::DeletionRecord& d : *listed) {
    Bytes envelope = own_deletion_envelope(*keypair, own, d.group_id, d.message_id, d.media_cid, now);
    Status told = co_await network.publish_confirmed(wire::group_topic(group_id), std::move(envelope));
    if (!told) break;
    sent.push_back(d.message_id);
  }
  if (sent.empty()) co_return;
  log::info(kTarget, "[DELETE] Sent {} deletions of group {} again to its members", sent.size(), short_id(group_id));
  co_await runtime::spawn_blocking([&] {
    for (const std::string& id : sent) (void)store->history().mark_deletion_sent(group_id, id, now);
  });
}

void handle_delete_message(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx) {
  auto decoded = wire::DeleteMediaSignal::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode DeleteMediaSignal: {}", decoded.error().message());
    return;
  }
  const wire::DeleteMediaSignal& s = *decoded;
  if (!claimed_author_is_publisher("DeleteMessage", s.sender_peer_id, origin)) return;
  store::Store& store = ctx.store();
  auto stored = store.messages().get_message(s.group_id, s.message_id);
  if (!stored) return;
  const bool held = stored->has_value();
  if (!held) {
    // A deletion heard again (a resend, another route) has nothing left to do.
    auto prior = store.history().get_deletion(s.group_id, s.message_id);
    if (prior && *prior) {
      log::debug(kTarget, "[DELETE] DeleteMessage for {} already recorded", short_id(s.message_id));
      return;
    }
  }
  // A deletion of a message not held yet (it may be on its way in a page) is
  // kept for the deleter's own copy of the id, in a group this node holds.
  const bool accepted = (!held || same_bytes((*stored)->sender_peer_id, s.sender_peer_id)) &&
                        signed_by(s.sender_peer_id,
                                  delete_message_text(s.message_id, s.group_id, peer_text(s.sender_peer_id),
                                                      s.timestamp),
                                  s.signature);
  if (!accepted) {
    log::warn(kTarget, "[DELETE] Rejected DeleteMessage for {}: not sender", short_id(s.message_id));
    return;
  }
  if (!held) {
    auto joined = store.groups().get_group(s.group_id);
    if (!joined || !*joined) return;
  }
  const std::int64_t now = runtime::unix_seconds();
  if (!within_deletion_window(s.timestamp, now)) {
    log::warn(kTarget, "[DELETE] Rejected DeleteMessage for {}: signed at {}, outside the accepted window",
              short_id(s.message_id), s.timestamp);
    return;
  }
  // The stored message names its media; the signal's own field is not signed.
  const std::string media_cid = held ? (*stored)->media_cid : std::string();
  // Recorded, so that no history source stores the message again.
  auto recorded = store.history().record_deletion(s.group_id, s.message_id, s.sender_peer_id,
                                                  store::DeletionOwner::kPeer, now, media_cid);
  if (!recorded || !*recorded) {
    log::warn(kTarget, "[DELETE] Deletion of {} by {} not recorded{}", short_id(s.message_id),
              origin.source.to_base58(), recorded ? ": too many deletions of messages not held" : "");
    return;
  }
  if (!held) {
    log::info(kTarget, "[DELETE] Message {} of group {} deleted by sender before it arrived here",
              short_id(s.message_id), short_id(s.group_id));
    return;
  }
  if (!media_cid.empty()) spawn_task(ctx, remove_media_task(ctx.shared.store, ctx.data_dir(), {media_cid}));
  ui::JsonWriter w;
  w.begin_object();
  w.key("message_id").string_value(s.message_id);
  w.key("group_id").string_value(s.group_id);
  w.key("media_cid").string_value(media_cid);
  w.end_object();
  (void)emit(ctx, "message-deleted", w.take());
  log::info(kTarget, "[DELETE] Message {} deleted by sender", short_id(s.message_id));
}

void handle_delete_group(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx) {
  auto decoded = wire::DeleteGroupSignal::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode DeleteGroupSignal: {}", decoded.error().message());
    return;
  }
  const wire::DeleteGroupSignal& s = *decoded;
  if (!claimed_author_is_publisher("DeleteGroup", s.creator_peer_id, origin)) return;
  store::Store& store = ctx.store();
  auto creator = store.groups().get_group_creator(s.group_id);
  const bool accepted = creator && *creator && !(*creator)->empty() && same_bytes(**creator, s.creator_peer_id) &&
                        signed_by(s.creator_peer_id,
                                  delete_group_text(s.group_id, peer_text(s.creator_peer_id), s.timestamp),
                                  s.signature);
  if (!accepted) {
    log::warn(kTarget, "[DELETE] Rejected DeleteGroup for {}: not creator", short_id(s.group_id));
    return;
  }
  if (!within_deletion_window(s.timestamp, runtime::unix_seconds())) {
    log::warn(kTarget, "[DELETE] Rejected DeleteGroup for {}: signed at {}, outside the accepted window",
              short_id(s.group_id), s.timestamp);
    return;
  }
  auto cids = store.media().list_group_media_cids(s.group_id);
  (void)store.groups().delete_group_data(s.group_id);
  // Files of the group that a message of another group shares stay.
  spawn_task(ctx, remove_media_task(ctx.shared.store, ctx.data_dir(), cids ? std::move(*cids) : std::vector<std::string>{}));
  // The loop is ours for this event: the subscription ends here, without a
  // command on the loop's own channel.
  (void)ctx.node().behaviour.gossipsub->unsubscribe(wire::group_topic(s.group_id));
  ctx.loop.peers.history_catch_up.group_left(s.group_id);
  ui::JsonWriter w;
  w.begin_object();
  w.key("group_id").string_value(s.group_id);
  w.end_object();
  (void)emit(ctx, "group-deleted", w.take());
  log::info(kTarget, "[DELETE] Group {} deleted by creator", short_id(s.group_id));
}

}  // namespace quorbelle::events
