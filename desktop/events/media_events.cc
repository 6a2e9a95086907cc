/*
 * Runs the two media protocols on the network loop, for requests that peers send and for answers
 * to this node's own. A peer's request is first counted in a per-peer window, then goes with its
 * response channel to a serving task or is refused at once. Answers and failures of own requests
 * are matched by request id: taking the pending entry tells what was asked, and an id with no
 * entry is dropped. A v1 answer is checked and written off the loop, then announced; a v1 failure
 * may close the connection and ask another peer. A v2 outcome goes straight to the waiting
 * requester, with no retry here.
 */
#include "desktop/events/media_events.h"

#include "core/log/log.h"
#include "core/media/media_jobs.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "desktop/events/local_media.h"
#include "desktop/network/command_handler.h"
#include "desktop/network/connection_strategies.h"
#include "desktop/state/notices.h"
#include "desktop/state/room_wait.h"

namespace quorbelle::events {

namespace {

namespace fs = std::filesystem;
using V1 = p2p::node::MediaV1Behaviour;
using V2 = p2p::node::MediaV2Behaviour;
using R2 = media::MediaV2Response;
using network::RequestWindows;

// ---- requests from peers

void media_v1_request(const PeerId& peer, V1::InboundRequest& in, HandlerContext& ctx) {
  // A reference, so the serving task can take the string by move; the log line has to come before
  // that move. The text is the peer's own and may not be a CID, hence loggable_cid.
  std::string& cid = in.request.cid;
  log::info(kTarget, "Media request from {}: CID {}", peer.to_base58(), network::loggable_cid(cid));
  // The count includes this request: with a limit of 240, the 240th in a window is served and the
  // 241st refused.
  const std::uint32_t count = ctx.loop.peers.request_windows.count(peer, ctx.loop.clock.now());
  if (count <= RequestWindows::kMediaV1Limit) {
    spawn_task(ctx, network::serve_media_v1(std::move(cid), peer, std::move(in.channel), serving_handles(ctx)));
    return;
  }
  // One warning per kLogEvery requests keeps a flood out of the log. The empty answer that follows
  // is also how a node says it lacks the item.
  if (count % RequestWindows::kLogEvery == 0) {
    log::warn(kTarget, "[RATE-LIMIT] {} flooding V1 media ({} reqs/60s) \u2014 answering empty", peer.to_base58(),
              count);
  }
  (void)ctx.node().behaviour.media_v1->send_response(in.channel, media::MediaV1Response{});
}

// Uses the same per-peer counter as v1 with a higher limit. After 241 v1 requests in a window, a
// peer has 5,759 of its 6,000 v2 requests left.
void media_v2_request(const PeerId& peer, V2::InboundRequest& in, HandlerContext& ctx) {
  const std::uint32_t count = ctx.loop.peers.request_windows.count(peer, ctx.loop.clock.now());
  // Null means the request is for a chunk. The pointer looks into the request, so it is valid only
  // while that request lives.
  auto* meta = std::get_if<media::MediaV2Request::Meta>(&in.request.kind);
  if (count <= RequestWindows::kMediaV2Limit) {
    if (meta) {
      spawn_task(ctx, network::serve_media_v2_meta(std::move(meta->cid), peer, std::move(in.channel),
                                                   serving_handles(ctx)));
    } else {
      // Relies on Meta and Chunk being the only kinds; a third kind would make std::get throw
      // here.
      auto& chunk = std::get<media::MediaV2Request::Chunk>(in.request.kind);
      spawn_task(ctx, network::serve_media_v2_chunk(std::move(chunk.cid), chunk.offset, chunk.length, peer,
                                                    std::move(in.channel), serving_handles(ctx)));
    }
    return;
  }
  if (meta && count % RequestWindows::kLogEvery == 0) {
    log::warn(kTarget, "[RATE-LIMIT] {} flooding V2 media ({} reqs/60s) \u2014 answering error", peer.to_base58(),
              count);
  }
  (void)ctx.node().behaviour.media_v2->send_response(in.channel, R2{R2::Error{"rate limited"}});
}

// ---- whole files this node asked for

struct Received {
  // The default is kWriteFailed, so a path that fills in only the error details already reports a
  // failed write.
  enum class Outcome { kDuplicate, kMismatch, kBlocked, kStored, kWriteFailed } outcome = Outcome::kWriteFailed;
  std::string cid;  // what the bytes hash to
  // Set only when the write failed.
  std::string detail;
  // True only for a write that failed with kResourceExhausted; the caller then waits for room.
  bool disk_full = false;
};

// Everything that reads the file system or the whole answer, on the blocking
// pool: the duplicate test before the hash (a repeated answer is not hashed),
// the hash, the content filter and the write.
Received check_and_store(const std::shared_ptr<store::Store>& store,
                         const std::shared_ptr<state::RwLocked<state::ContentFilter>>& filter,
                         const fs::path& data_dir, const std::string& wanted, const media::MediaV1Response& answer) {
  Received out;
  // Returns with cid still empty, so the caller has to name a duplicate by the CID it wanted.
  if (media_file_present(*store, data_dir, current_media_root(*store, data_dir), wanted)) {
    out.outcome = Received::Outcome::kDuplicate;
    return out;
  }
  out.cid = media::compute_cid(answer.data);
  // Past this test cid equals wanted, so the caller may use either for blocked and stored items.
  if (out.cid != wanted) {
    out.outcome = Received::Outcome::kMismatch;
    return out;
  }
  // Runs under the filter's read lock and before the write, so a blocked item never reaches the
  // media folder through this path.
  const Status allowed = filter->read([&](const state::ContentFilter& f) {
    return f.check_media(answer.data, *store, state::filter_context::kP2pV1Inbound);
  });
  if (!allowed) {
    out.outcome = Received::Outcome::kBlocked;
    return out;
  }
  auto stored = media::store_media_bytes(data_dir, answer.data, answer.mime);
  if (!stored) {
    out.detail = stored.error().message();
    out.disk_full = stored.error().code() == ErrorCode::kResourceExhausted;
    return out;
  }
  out.outcome = Received::Outcome::kStored;
  return out;
}

// Loop state is touched only before and after the awaited job, never inside it. The answer itself
// names no CID, so the item is known only from the pending entry.
runtime::Task<void> media_v1_response(const PeerId& peer, network::RequestId id, media::MediaV1Response answer,
                                      HandlerContext& ctx) {
  // Comes before the pending lookup because any answer, even an empty or unmatched one, shows the
  // connection works and ends a run of timeouts.
  ctx.loop.peers.media_timeouts.erase(peer);
  auto wanted = ctx.loop.pending.media_v1.take(id);
  if (!wanted) co_return;
  // Not counted as a failure: neither the retry count nor another peer is involved.
  if (answer.data.empty()) {
    log::debug(kTarget, "Peer {} doesn't have media {}", peer.to_base58(), network::loggable_cid(*wanted));
    co_return;
  }
  if (!media::is_cid(*wanted)) co_return;  // never asked for by this node in another form
  const std::size_t size = answer.data.size();
  // The job borrows this frame's values (the frame waits for it) and copies of
  // the shared handles.
  const auto store = ctx.shared.store;
  const auto filter = ctx.shared.content_filter;
  const fs::path data_dir = ctx.data_dir();
  auto checked =
      co_await media::run_media_job([&] { return check_and_store(store, filter, data_dir, *wanted, answer); });
  // A failure here is the job's own. What check_and_store decided, a failed write included,
  // arrives inside the Received.
  if (!checked) {
    log::warn(kTarget, "Media {} from {} not stored: {}", media::short_cid(*wanted), peer.to_base58(),
              checked.error().message());
    co_return;
  }
  const Received& r = *checked;
  // Only kStored leaves the switch, so the provide record and the media-ready event follow a new
  // file and nothing else.
  switch (r.outcome) {
    case Received::Outcome::kDuplicate:
      log::debug(kTarget, "Media {} already stored, ignoring duplicate response", media::short_cid(*wanted));
      co_return;
    case Received::Outcome::kMismatch:
      log::warn(kTarget, "Media CID mismatch: expected {}, got {}", *wanted, r.cid);
      co_return;
    case Received::Outcome::kBlocked:
      log::warn(kTarget, "[CONTENT-FILTER] Blocked inbound P2P v1 media {}", media::short_cid(r.cid));
      co_return;
    case Received::Outcome::kWriteFailed:
      log::warn(kTarget, "Media {} could not be stored: {}", media::short_cid(*wanted), r.detail);
      if (r.disk_full) {
        // Asked again only once there is room: each ask would fetch it whole.
        state::wait_for_room(*wanted, media::flat_media_dir(data_dir), size);
        state::emit_notice(ctx.shared.app_handle.get(), state::disk_full_notice(media::flat_media_dir(data_dir).string()));
      }
      co_return;
    case Received::Outcome::kStored:
      break;
  }
  log::info(kTarget, "Media {} stored: {} bytes (first responder wins)", r.cid, size);
  // The loop is ours: the provide record starts here, not through the loop's
  // own channel, on which the loop would wait for itself.
  network::handle_network_command(state::NetworkCommand{state::NetworkCommand::ProvideMedia{r.cid}}, ctx.loop);
  // Drops the retry count, so a later failed request for this CID starts again at attempt 1.
  ctx.loop.peers.failed_media.erase(r.cid);
  (void)emit_text(ctx, "media-ready", r.cid);
}

// ---- failures of this node's media v1 requests

bool in_set(state::Locked<state::StringSet>& set, const std::string& text) {
  return set.with([&](const state::StringSet& s) { return s.count(text) != 0; });
}

bool is_infrastructure(const PeerId& peer, HandlerContext& ctx) {
  const std::string text = peer.to_base58();
  // Both sets hold base58 text, while the registry below is keyed by the PeerId itself.
  if (in_set(*ctx.network().bootstrap_peer_ids, text) || in_set(*ctx.network().nerve_peer_ids, text)) return true;
  // Never waited for: a busy registry counts as not holding the peer.
  auto registry = ctx.shared.lethe_registry->try_lock();
  // With the lock busy, a peer known only from the registry is treated as ordinary and its timeout
  // counts.
  return registry && (**registry).count(peer) != 0;
}

// Timeouts at 0 s and 30 s close the peer's connections; at 0 s and 61 s the second only opens a
// new window. An answer in between erases the record.
void zombie_rule(const PeerId& peer, HandlerContext& ctx) {
  // Returns before a record is made, so timeouts of infrastructure leave no count behind.
  if (is_infrastructure(peer, ctx)) {
    log::debug(kTarget,
               "[RR-TIMEOUT] media timeout a infra {} \u2014 NO se cierra la conexi\u00f3n (transferencia lenta, no "
               "zombi)",
               network::short_peer_id(peer));
    return;
  }
  const runtime::TimePoint now = ctx.loop.clock.now();
  // A new record has count 0 and a window starting now, so it passes the window test below and
  // becomes a first timeout.
  auto it = ctx.loop.peers.media_timeouts.try_emplace(peer, network::MediaTimeouts{0, now}).first;
  network::MediaTimeouts& record = it->second;
  if (now - record.window_start <= kZombieWindow) {
    if (record.count != 0) {
      log::warn(kTarget, "[RR-TIMEOUT] Closing zombi connection to {} after 2 consecutive media timeouts in 60s window",
                network::short_peer_id(peer));
      (void)ctx.swarm().disconnect_peer_id(peer);
      // This ends the life of the element that record refers to, so nothing may use it afterwards.
      // After a reconnect, the next timeout is a first one again.
      ctx.loop.peers.media_timeouts.erase(it);
      return;
    }
    record.count = 1;
  } else {
    // The old window has run out: this timeout becomes the first of a new one.
    record = network::MediaTimeouts{1, now};
  }
  log::info(kTarget, "[RR-TIMEOUT] First media timeout to {} \u2014 not closing yet (zombi confirmed only on second)",
            network::short_peer_id(peer));
}

// Attempts are counted per CID, whichever peer failed. With two candidates, attempts 1, 2 and 3
// pick index 0, 1 and 0; the fourth failure asks nobody.
void retry_rule(const PeerId& failed_peer, const std::string& cid, HandlerContext& ctx) {
  store::Store& store = ctx.store();
  // The file may have arrived by another way since the request was sent; its retry count then goes
  // and no peer is asked.
  if (media_file_present(store, ctx.data_dir(), current_media_root(store, ctx.data_dir()), cid)) {
    ctx.loop.peers.failed_media.erase(cid);
    return;
  }
  const std::uint32_t attempts = ctx.loop.peers.failed_media.record_failure(cid);
  // The failure is counted before candidates are sought, so one that finds nobody to ask also uses
  // up an attempt.
  if (attempts > kMediaRetries) return;
  std::vector<PeerId> candidates;
  const std::vector<PeerId> connected = ctx.swarm().connected_peers();
  // Both sets stay locked during the loop, the bootstrap set outermost. Code that nests these two
  // locks the other way round could deadlock with this.
  ctx.network().bootstrap_peer_ids->with([&](const state::StringSet& servers) {
    ctx.network().nerve_peer_ids->with([&](const state::StringSet& nerves) {
      for (const PeerId& p : connected) {
        if (p == failed_peer) continue;
        const std::string text = p.to_base58();
        if (servers.count(text) == 0 && nerves.count(text) == 0) candidates.push_back(p);
      }
    });
  });
  // This return also keeps the modulo below from dividing by zero.
  if (candidates.empty()) {
    log::warn(kTarget, "[MEDIA-RETRY] No other peers to retry {} (will retry on reconnect)", media::short_cid(cid));
    return;
  }
  const PeerId& target = candidates[(attempts - 1) % candidates.size()];
  const network::RequestId id = ctx.node().behaviour.media_v1->send_request(target, media::MediaV1Request{cid});
  // Registered under the new id, the retry comes back through media_v1_response or
  // media_v1_failure like a first request, and another failure continues the same count.
  ctx.loop.pending.media_v1.insert(id, cid, ctx.loop.clock.now());
  log::info(kTarget, "[MEDIA-RETRY] Retrying {} from peer {} (attempt {})", media::short_cid(cid),
            network::short_peer_id(target), attempts);
}

void media_v1_failure(const V1::OutboundFailureEvent& f, HandlerContext& ctx) {
  auto cid = ctx.loop.pending.media_v1.take(f.request_id);
  if (!cid) return;
  log::warn(kTarget, "Media request to {} failed for {}: {}", f.peer.to_base58(), network::loggable_cid(*cid),
            f.error.to_string());
  // Only a timeout counts towards closing; a failed dial or a closed connection goes straight to
  // the retry.
  if (f.error.kind == p2p::request_response::OutboundFailure::Kind::kTimeout) zombie_rule(f.peer, ctx);
  // A pending text that is not a CID is not retried, since its answer would be dropped anyway.
  if (media::is_cid(*cid)) retry_rule(f.peer, *cid, ctx);
}

// ---- media v2 answers to waiting requesters

std::string available_connections(const PeerId& peer, HandlerContext& ctx) {
  // Builds text for the log only: the labels of the peer's connections joined by commas.
  const auto* connections = ctx.loop.peers.peer_connections.find(peer);
  if (!connections || connections->empty()) return "<none>";
  std::string out;
  for (const auto& [id, record] : *connections) {
    if (!out.empty()) out += ',';
    out += record.label;
  }
  return out;
}

Error unexpected() { return Error(ErrorCode::kInvalidData, "unexpected response type"); }

// The type of the stored reply, not the answer, tells whether META or a chunk was asked for. Every
// branch past the pending lookup sends one reply, so the requester is not left waiting.
void media_v2_response(const PeerId& peer, network::RequestId id, R2& answer, HandlerContext& ctx) {
  auto pending = ctx.loop.pending.media_v2.take(id);
  if (!pending) return;
  auto* error = std::get_if<R2::Error>(&answer.kind);
  if (auto* meta_reply = std::get_if<state::Reply<Result<state::MediaMeta>>>(&pending->reply)) {
    if (auto* meta = std::get_if<R2::Meta>(&answer.kind)) {
      log::info(kTarget, "[MEDIA-V2] Received META ({} bytes, from={}) from {} | available conns: [{}]", meta->size,
                meta->from_lethe ? "lethe" : "media", peer.to_base58(), available_connections(peer, ctx));
      (void)meta_reply->send(state::MediaMeta{std::move(meta->mime), meta->size, meta->from_lethe});
    } else if (error) {
      (void)meta_reply->send(Error(ErrorCode::kNotFound, std::move(error->message)));
    } else {
      (void)meta_reply->send(unexpected());
    }
    return;
  }
  // A pending reply that is not for META must be for bytes, or std::get throws.
  auto& chunk_reply = std::get<state::Reply<Result<Bytes>>>(pending->reply);
  auto* chunk = std::get_if<R2::Chunk>(&answer.kind);
  // Asked for offset 2097152 and given 0, the requester gets an error, not the data. Length is not
  // compared: a chunk at the end of the file is short, and one past it empty.
  if (chunk && chunk->offset != pending->offset) {
    // The bytes of another place of the file would be written where these belong.
    (void)chunk_reply.send(Error(ErrorCode::kInvalidData, fmt::format("chunk offset mismatch: asked {}, got {}",
                                                                      pending->offset, chunk->offset)));
  } else if (chunk) {
    log::info(kTarget, "[MEDIA-V2] Received CHUNK ({} bytes) from {} | available conns: [{}]", chunk->data.size(),
              peer.to_base58(), available_connections(peer, ctx));
    (void)chunk_reply.send(std::move(chunk->data));
  } else if (error) {
    (void)chunk_reply.send(Error(ErrorCode::kNotFound, std::move(error->message)));
  } else {
    (void)chunk_reply.send(unexpected());
  }
}

void media_v2_failure(const V2::OutboundFailureEvent& f, HandlerContext& ctx) {
  const std::string failure = f.error.to_string();
  // Logged before the lookup, so a failure whose requester is no longer pending still shows.
  log::warn(kTarget, "[MEDIA-V2] OutboundFailure to {}: {}", f.peer.to_base58(), failure);
  auto pending = ctx.loop.pending.media_v2.take(f.request_id);
  if (!pending) return;
  Error error(ErrorCode::kUnavailable, "v2 outbound failure: " + failure);
  // The generic lambda serves both reply types, since either Result can be built from an Error.
  std::visit([&](auto& reply) { (void)reply.send(error); }, pending->reply);
}

}  // namespace

// The fields are filled by position, so this list must follow the order in ServingHandles. Tasks
// send finished answers through prepared_replies.
network::ServingHandles serving_handles(const HandlerContext& ctx) {
  return network::ServingHandles{ctx.data_dir(), ctx.shared.content_filter, ctx.shared.store, ctx.shared.hls_cache,
                                 ctx.loop.prepared_replies, task_executor(ctx), ctx.shared.lethe_hits};
}

// The event is taken by value and lives in this coroutine's frame, so the peer passed by reference
// stays valid while media_v1_response is suspended.
runtime::Task<void> handle_media_v1_event(V1::Event event, HandlerContext& ctx) {
  if (auto* m = std::get_if<V1::Message>(&event)) {
    // Requests and answers both mark the peer as seen; the failure events below do not.
    ctx.network().mark_peer_seen(m->peer);
    if (auto* in = std::get_if<V1::InboundRequest>(&m->message)) {
      media_v1_request(m->peer, *in, ctx);
    } else if (auto* out = std::get_if<V1::OutboundResponse>(&m->message)) {
      co_await media_v1_response(m->peer, out->request_id, std::move(out->response), ctx);
    }
    co_return;
  }
  if (auto* f = std::get_if<V1::OutboundFailureEvent>(&event)) {
    media_v1_failure(*f, ctx);
    co_return;
  }
  // Failing to deliver an answer leaves nothing to undo: no pending entry is kept for a peer's
  // request.
  if (auto* f = std::get_if<V1::InboundFailureEvent>(&event)) {
    log::warn(kTarget, "Media serve to {} failed: {}", f->peer.to_base58(), f->error.to_string());
  }
  // A sent answer: nothing to do.
}

// A plain function, unlike the v1 handler: a v2 answer is handed to its requester without being
// hashed or written here.
void handle_media_v2_event(V2::Event event, HandlerContext& ctx) {
  if (auto* m = std::get_if<V2::Message>(&event)) {
    ctx.network().mark_peer_seen(m->peer);
    if (auto* in = std::get_if<V2::InboundRequest>(&m->message)) {
      media_v2_request(m->peer, *in, ctx);
    } else if (auto* out = std::get_if<V2::OutboundResponse>(&m->message)) {
      media_v2_response(m->peer, out->request_id, out->response, ctx);
    }
    return;
  }
  if (auto* f = std::get_if<V2::OutboundFailureEvent>(&event)) {
    media_v2_failure(*f, ctx);
    return;
  }
  if (auto* f = std::get_if<V2::InboundFailureEvent>(&event)) {
    log::warn(kTarget, "[MEDIA-V2] InboundFailure from {}: {}", f->peer.to_base58(), f->error.to_string());
  }
}

}  // namespace quorbelle::events
