// Chat messages received by gossip: stored, offered to the Vezuz ingest, their
// missing media noted for an on-demand download (with a search for holders) and a
// missing thumbnail asked of the connected peers, then shown through "new-message".
#include <cstdlib>

#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/store/batch_lookups.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/ui/message_records.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/events/collections.h"
#include "desktop/events/deletion.h"
#include "desktop/events/gossip.h"
#include "desktop/events/lethe_queries.h"
#include "desktop/events/local_media.h"
#include "desktop/events/sync_events.h"
#include "desktop/network/media_serving.h"
#include "desktop/network/peer_bookkeeping.h"
#include "p2p/node/node_behaviour.h"

namespace quorbelle::events {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A message this close to the present (either way) is live traffic: its media's
// holders are searched in the DHT.
constexpr std::int64_t kFreshSeconds = 120;
constexpr auto kThumbFallbackDelay = 5s;

void offer_to_ingest(HandlerContext& ctx, const PeerId& sender, const wire::ChatMessage& m) {
  if (!ctx.shared.lethe_feed) return;
  const runtime::Executor executor = task_executor(ctx);
  const auto& feed = *ctx.shared.lethe_feed;
  auto offer = [&](const std::string& cid, std::optional<std::string> mime) {
    if (!cid.empty()) {
      network::spawn_feed_enqueue(executor, feed, sender, cid, std::move(mime), &ctx.shared.lethe_queries->ingest);
    }
  };
  offer(m.media_cid, m.media_type.empty() ? std::nullopt : std::optional<std::string>(m.media_type));
  offer(m.thumb_cid, std::string("image/jpeg"));
  offer(m.hls_init_cid, std::string("video/mp4"));
  for (const auto& s : m.hls_segment_cids) offer(s, std::string("video/mp4"));
}

runtime::Task<void> record_found_providers(state::NetworkHandle network, std::string cid,
                                           runtime::OneshotReceiver<state::PeerSet> answer) {
  auto providers = co_await answer.recv();
  if (providers && !providers->empty()) network.record_media_provider(cid, *providers);
}

void note_missing_media(HandlerContext& ctx, const PeerId& sender, const wire::ChatMessage& m) {
  log::info(kTarget, "[MEDIA] Deferred download for {} ({} bytes) \u2014 will fetch on-demand when viewed",
            media::short_cid(m.media_cid), m.media_size);
  if (sender != ctx.local_peer_id()) {
    ctx.network().record_media_provider(m.media_cid, sender);
    if (!ctx.swarm().is_connected(sender)) (void)ctx.swarm().dial(p2p::DialOpts::peer_id(sender));
  }
  const std::int64_t age = runtime::seconds_since(m.timestamp, runtime::unix_seconds());
  if (age >= kFreshSeconds || age <= -kFreshSeconds) return;
  const std::string key = "media:" + m.media_cid;
  const network::QueryId id = ctx.node().behaviour.kademlia->get_providers(Bytes(key.begin(), key.end()));
  auto [tx, rx] = runtime::oneshot<state::PeerSet>();
  ctx.loop.pending.provider_lookups.insert(id, network::ProviderLookup{m.media_cid, {}, std::move(tx)},
                                           ctx.loop.clock.now());
  spawn_task(ctx, record_found_providers(ctx.network(), m.media_cid, std::move(rx)));
}

runtime::Task<void> thumbnail_fallback(state::NetworkHandle network, std::shared_ptr<store::Store> store,
                                       fs::path data_dir, std::string cid, std::string group_id,
                                       std::function<runtime::Task<void>(std::string, std::string)> fetch) {
  (void)co_await network.clock().sleep(kThumbFallbackDelay);
  const bool present = co_await runtime::spawn_blocking(
      [&] { return media_file_present(*store, data_dir, current_media_root(*store, data_dir), cid); });
  if (present) co_return;
  co_await fetch(std::move(cid), std::move(group_id));
}

void fetch_missing_thumbnail(HandlerContext& ctx, const PeerId& sender, const wire::ChatMessage& m) {
  // The thumbnail's name comes from a peer's message: only the CID form is asked
  // of peers or put into a nerve's address.
  if (!media::is_cid(m.thumb_cid)) {
    log::warn(kTarget, "[THUMB] Ignored thumbnail {} of message {}: not a content id",
              network::loggable_cid(m.thumb_cid), short_id(m.id));
    return;
  }
  state::StringSet bootstrap;
  ctx.network().bootstrap_peer_ids->with([&](const state::StringSet& s) { bootstrap = s; });
  auto peers = collect_thumb_source_peers(ctx.swarm().connected_peers(), bootstrap);
  // Its sender holds it, connected or not: the request dials it.
  if (sender != ctx.local_peer_id() && !ctx.swarm().is_connected(sender)) peers.push_back(sender);
  const auto now = ctx.loop.clock.now();
  for (const PeerId& p : peers) {
    const network::RequestId id = ctx.node().behaviour.media_v1->send_request(p, media::MediaV1Request{m.thumb_cid});
    ctx.loop.pending.media_v1.insert(id, m.thumb_cid, now);
  }
  log::info(kTarget, "[THUMB] Auto-fetching thumbnail {} from {} peers", media::short_cid(m.thumb_cid), peers.size());
  if (ctx.shared.fetch_media_from_nerves) {
    spawn_task(ctx, thumbnail_fallback(ctx.network(), ctx.shared.store, ctx.data_dir(), m.thumb_cid, m.group_id,
                                       ctx.shared.fetch_media_from_nerves));
  }
}

}  // namespace

void handle_chat_message(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx) {
  auto decoded = wire::ChatMessage::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode ChatMessage: {}", decoded.error().message());
    return;
  }
  const wire::ChatMessage& m = *decoded;
  if (!claimed_author_is_publisher("ChatMessage", m.sender_peer_id, origin)) return;
  // The sender is the verified publisher from here on.
  const PeerId& sender = origin.source;
  if (dated_too_far_ahead(m.timestamp, runtime::unix_seconds())) {
    log::warn(kTarget, "[AUTH] Dropped ChatMessage {} from {}: dated more than an hour ahead", short_id(m.id),
              sender.to_base58());
    return;
  }
  // The text is the page's to show, not the log's to keep.
  log::info(kTarget, "Message {} from {} ({} bytes)", short_id(m.id), sender.to_base58(), m.text.size());

  store::Store& store = ctx.store();
  // Only groups this node holds keep messages: one for any other group, or one
  // sent on the directory topic (which carries no chat), would be stored for
  // nobody and without bound.
  if (origin.topic == wire::directory_topic()) {
    log::warn(kTarget, "[GOSSIP] Dropped ChatMessage {} from {}: sent on the directory topic", short_id(m.id),
              sender.to_base58());
    return;
  }
  // Whether the group is held, whether the id is stored under another sender (a
  // message id is public: a copy under a stored id from another sender is no copy
  // of that message, and the page must not show it as one) and the write itself
  // are one transaction: one trip to the disk per message.
  auto received = store.messages().store_received(m, runtime::unix_seconds());
  if (!received) {
    log::error(kTarget, "Failed to store ChatMessage {} from {}: {}", short_id(m.id), sender.to_base58(),
               received.error().message());
    return;
  }
  if (*received == store::Received::kNotJoined) {
    log::debug(kTarget, "[GOSSIP] Dropped ChatMessage {} from {}: group {} is not joined", short_id(m.id),
               sender.to_base58(), short_id(m.group_id));
    return;
  }
  if (*received == store::Received::kOtherSender) {
    log::warn(kTarget, "[AUTH] Dropped ChatMessage {} from {}: stored with another sender", short_id(m.id),
              sender.to_base58());
    return;
  }
  if (*received == store::Received::kDeleted) {
    log::info(kTarget, "[GOSSIP] Dropped ChatMessage {} from {}: its sender deleted it", short_id(m.id),
              sender.to_base58());
    return;
  }
  if (*received == store::Received::kReplaced) {
    log::info(kTarget, "[SYNC] Message {} of group {} from a history page gives way to the copy {} published",
              short_id(m.id), short_id(m.group_id), sender.to_base58());
  }

  offer_to_ingest(ctx, sender, m);
  ui::MessageView view = ui::MessageView::from_chat_message(m, sender.to_base58());
  view.is_own = false;
  view.media_available = true;
  if (!m.media_cid.empty() || !m.thumb_cid.empty()) {
    // Each file is looked for once, both recorded paths read in one go.
    const fs::path& data_dir = ctx.data_dir();
    const fs::path root = current_media_root(store, data_dir);
    const std::vector<std::string> cids{m.media_cid, m.thumb_cid};
    auto recorded = store::get_media_paths(store.database(), cids);
    auto present = [&](std::size_t i) {
      const std::optional<std::string> path = recorded ? (*recorded)[i] : std::nullopt;
      return media::find_media_file(data_dir, root, cids[i], path);
    };
    if (!m.media_cid.empty()) {
      const bool on_disk = present(0);
      if (!on_disk) note_missing_media(ctx, sender, m);
      const LocalMedia local =
          local_media_given(on_disk, store, data_dir, root, m.media_type, m.hls_init_cid, m.hls_segment_cids);
      view.media_on_disk = local.on_disk;
      view.media_start_ready = local.start_ready;
    }
    if (!m.thumb_cid.empty() && !present(1)) fetch_missing_thumbnail(ctx, sender, m);
  }
  if (auto sent = emit_record(ctx, "new-message", view); !sent) {
    log::error(kTarget, "Failed to emit: {}", sent.error().message());
  } else {
    log::debug(kTarget, "Emitted new-message to frontend");
  }
}

}  // namespace quorbelle::events
