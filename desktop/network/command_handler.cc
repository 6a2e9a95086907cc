/*
 * Carries out the commands that reach the network loop: handle_network_command visits the
 * command's variant with Dispatch, whose overloads act on the node directly or call a handler
 * above. Where a peer's answer must be matched later, the handler sends the request, then files
 * the returned id in a table of loop.pending with what the answer will need, often the reply
 * channel itself, and returns without waiting. Questions about the loop's own state are answered
 * on the spot. Handlers move fields out of the command, so what is logged or used again must be
 * read before the move.
 */
#include "desktop/network/command_handler.h"

#include <unordered_set>

#include "core/base/encoding.h"
#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/wire/group.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/network/catch_up_driver.h"

namespace quorbelle::network {

namespace {

using state::NetworkCommand;
using C = state::NetworkCommand;

constexpr std::string_view kTarget = kSwarmTaskLogTarget;

bool connected(const LoopContext& loop, const PeerId& peer) { return loop.node.swarm->is_connected(peer); }

// The node's default dial condition: only when neither connected nor being dialled.
constexpr p2p::PeerCondition kDefaultCondition = p2p::PeerCondition::kDisconnectedAndNotDialing;

// Names only the peer and adds no address, so the node has to find the addresses itself.
p2p::DialOpts dial_by_peer(const PeerId& peer, p2p::PeerCondition condition) {
  p2p::DialOpts opts = p2p::DialOpts::peer_id(peer);
  opts.condition = condition;
  return opts;
}

// The first /p2p component of the address (a relayed address names its relay first).
std::optional<PeerId> first_p2p_peer(const Multiaddr& addr) {
  return discovery::peer_id_from_multiaddr(addr.to_string());
}

template <class Reply, class Value>
void answer(Reply& reply, Value value) {
  (void)reply.send(std::move(value));
}

// ---- gossip, dialling, listening, connections, addresses, peer lists

void publish(C::Publish& c, LoopContext& loop) {
  // The payload is moved out, but the topic is not: both log lines still name it.
  auto sent = loop.node.behaviour.gossipsub->publish(c.topic, std::move(c.data));
  if (sent) {
    log::info(kTarget, "[NET] Published to {}: {}", c.topic, *sent);
  } else {
    log::warn(kTarget, "[NET] Publish failed for {}: {}", c.topic, p2p::gossipsub::to_string(sent.error()));
  }
  // The reply is optional. A caller that left one learns of a failed publish as kUnavailable, with
  // gossipsub's reason as the message.
  if (c.reply) {
    answer(*c.reply, sent ? Status{}
                          : Status(Error(ErrorCode::kUnavailable, p2p::gossipsub::to_string(sent.error()))));
  }
}

void subscribe(C::Subscribe& c, LoopContext& loop) {
  (void)loop.node.behaviour.gossipsub->subscribe(c.topic);
  // Success is reported whatever subscribe returned, so the answer says that the command was
  // carried out, not that the topic was new.
  if (c.reply) answer(*c.reply, Status{});
}

void dial(C::Dial& c, LoopContext& loop) {
  p2p::DialOpts opts;
  opts.addresses.push_back(c.addr);
  // Only the address in the command is tried; the behaviours are not asked for others they know of
  // the peer.
  opts.extend_addresses_through_behaviour = false;
  // With a peer named in the address, the dial is skipped when that peer is connected or already
  // being dialled. Without one there is no peer to check against, so the dial is made
  // unconditionally.
  if (auto peer = first_p2p_peer(c.addr)) {
    opts.peer = *peer;
    opts.condition = kDefaultCondition;
  } else {
    opts.condition = p2p::PeerCondition::kAlways;
  }
  auto dialled = loop.node.swarm->dial(std::move(opts));
  if (!c.reply) return;
  if (dialled) {
    answer(*c.reply, Status{});
  } else {
    answer(*c.reply, Status(Error(ErrorCode::kUnavailable, dialled.error().to_string())));
  }
}

void lan_dial(C::LanDial& c, LoopContext& loop) {
  if (c.addrs.empty()) return;
  p2p::DialOpts opts;
  opts.peer = c.peer;
  opts.addresses = std::move(c.addrs);
  // Weaker than kDefaultCondition: a dial already in progress to this peer does not hold this one
  // back, only an established connection does. The LAN addresses therefore get their try while
  // another dial is still running.
  opts.condition = p2p::PeerCondition::kDisconnected;
  opts.extend_addresses_through_behaviour = false;
  auto dialled = loop.node.swarm->dial(std::move(opts));
  if (!dialled) {
    log::debug(kTarget, "[LAN-BCAST] dial dispatch failed for {}: {}", c.peer.to_base58(), dialled.error().to_string());
  }
}

void dial_peer(C::DialPeer& c, LoopContext& loop) {
  auto dialled = loop.node.swarm->dial(dial_by_peer(c.peer, kDefaultCondition));
  if (dialled) {
    log::debug(kTarget, "[RENDEZVOUS] Dial by peer_id initiated: {}", short_peer_id(c.peer));
  } else {
    log::debug(kTarget, "[RENDEZVOUS] Dial by peer_id {} failed: {}", short_peer_id(c.peer),
               dialled.error().to_string());
  }
}

// Closes the connection if there is one, then dials afresh and pushes identify to the peer. The
// dial's result is ignored, so the push is asked for even when the dial was refused.
void reconnect_peer(C::ReconnectPeer& c, LoopContext& loop) {
  if (connected(loop, c.peer)) {
    (void)loop.node.swarm->disconnect_peer_id(c.peer);
    log::info(kTarget, "[RECONNECT] Conexion zombie a {} cerrada; re-dialando", short_peer_id(c.peer));
  }
  (void)loop.node.swarm->dial(dial_by_peer(c.peer, p2p::PeerCondition::kAlways));
  loop.node.behaviour.identify->push({c.peer});
}

// Closes without dialling again, unlike reconnect_peer; a peer that is not connected is left alone
// and nothing is logged.
void close_zombie(C::CloseZombieConnection& c, LoopContext& loop) {
  if (!connected(loop, c.peer)) return;
  (void)loop.node.swarm->disconnect_peer_id(c.peer);
  log::info(kTarget, "[LETHE-CONN] conexión zombi a {} cerrada (failover ordenado)", short_peer_id(c.peer));
}

void user_peers(C::GetUserPeers& c, LoopContext& loop) {
  // The sets hold base58 text, not PeerId, which is why each connected peer is turned into text
  // before the lookup. Peers in neither set are the users.
  const auto bootstrap = copy_peer_set(*loop.network.bootstrap_peer_ids);
  const auto nerves = copy_peer_set(*loop.network.nerve_peer_ids);
  std::vector<PeerId> out;
  for (const PeerId& p : loop.node.swarm->connected_peers()) {
    const std::string text = p.to_base58();
    if (bootstrap.count(text) == 0 && nerves.count(text) == 0) out.push_back(p);
  }
  answer(c.reply, std::move(out));
}

void listen_addrs(C::GetListenAddrs& c, LoopContext& loop) {
  std::vector<std::string> out;
  for (const auto& a : loop.node.swarm->listen_addresses()) out.push_back(a.to_string());
  // External addresses follow the listen addresses and are not compared with them, so an address
  // present in both lists appears twice.
  if (c.with_external) {
    for (const auto& a : loop.node.swarm->external_addresses()) out.push_back(a.to_string());
  }
  answer(c.reply, std::move(out));
}

// ---- media, sync, thumbnails, directory, replication, pins

// Whether a media v1 request for `cid` to `peer` asked by a command is still
// pending.
bool media_v1_pending(LoopContext& loop, const PeerId& peer, const std::string& cid) {
  // Two lookups are needed: media_v1_asked leads from peer and cid to a request id, but an entry
  // there can outlive its request. Only an id still found in loop.pending.media_v1 counts as
  // pending.
  auto by_peer = loop.peers.media_v1_asked.find(peer);
  if (by_peer == loop.peers.media_v1_asked.end()) return false;
  auto it = by_peer->second.find(cid);
  return it != by_peer->second.end() && loop.pending.media_v1.find(it->second) != nullptr;
}

// Asks `peer` for `cid` over media v1 unless that request is pending already;
// true when a request went out.
bool ask_media_v1(LoopContext& loop, const PeerId& peer, const std::string& cid, TimePoint now) {
  if (media_v1_pending(loop, peer, cid)) return false;
  auto& asked = loop.peers.media_v1_asked;
  // The table is swept only when it reaches its limit, so the usual ask costs no scan. The sweep
  // drops entries whose request is no longer pending, removes peers left with none, and rebuilds
  // the count from what remains. With 5 entries of which 3 are finished, the count becomes 2.
  if (loop.peers.media_v1_asked_count >= LoopPeerTables::kMediaV1AskedLimit) {
    loop.peers.media_v1_asked_count = 0;
    for (auto by_peer = asked.begin(); by_peer != asked.end();) {
      auto& ids = by_peer->second;
      for (auto it = ids.begin(); it != ids.end();) {
        it = loop.pending.media_v1.find(it->second) == nullptr ? ids.erase(it) : std::next(it);
      }
      loop.peers.media_v1_asked_count += ids.size();
      by_peer = ids.empty() ? asked.erase(by_peer) : std::next(by_peer);
    }
    // Every one still pending: the oldest asks are forgotten, not refused.
    if (loop.peers.media_v1_asked_count >= LoopPeerTables::kMediaV1AskedLimit) {
      // Clearing touches only this index, not loop.pending, so the answers to those requests can
      // still be matched. What is lost is the duplicate check: the same cid may be asked of the
      // same peer again while the first request is pending.
      asked.clear();
      loop.peers.media_v1_asked_count = 0;
    }
  }
  RequestId id = loop.node.behaviour.media_v1->send_request(peer, media::MediaV1Request{cid});
  loop.pending.media_v1.insert(id, cid, now);
  // A finished request's entry may still sit under this cid; it is overwritten with the new id.
  // Only a new entry raises the count, which has to equal the number of cids over all peers for
  // the limit above to hold.
  auto [slot, added] = asked[peer].insert_or_assign(cid, id);
  (void)slot;
  if (added) ++loop.peers.media_v1_asked_count;
  return true;
}

// Asks every connected peer in the desktop set. When that set is empty, it falls back to the
// connected peers that are neither bootstrap nor nerve, the same choice user_peers makes.
void media_from_all(C::RequestMediaFromAll& c, LoopContext& loop) {
  const auto bootstrap = copy_peer_set(*loop.network.bootstrap_peer_ids);
  const auto nerves = copy_peer_set(*loop.network.nerve_peer_ids);
  const auto desktops = copy_peer_set(*loop.network.desktop_peer_ids);
  const bool fallback = desktops.empty();
  std::size_t sent = 0;
  const TimePoint now = loop.clock.now();
  for (const PeerId& p : loop.node.swarm->connected_peers()) {
    const std::string text = p.to_base58();
    const bool target = fallback ? bootstrap.count(text) == 0 && nerves.count(text) == 0 : desktops.count(text) != 0;
    if (!target) continue;
    // Counts only requests that went out now. Asked twice in a row for one cid, the second run can
    // log 0 peers because the first requests are still pending.
    if (ask_media_v1(loop, p, c.cid, now)) ++sent;
  }
  log::info(kTarget, "[NET] Requesting media {} from {} desktop peers (desktop_set={}, fallback={})",
            first_chars(c.cid, 16), sent, desktops.size(), fallback);
}

void media_from(C::RequestMediaFrom& c, LoopContext& loop) {
  const TimePoint now = loop.clock.now();
  for (const auto& cid : c.cids) (void)ask_media_v1(loop, c.peer, cid, now);
}

void media_pending(C::IsMediaRequestPending& c, LoopContext& loop) {
  // Compares the cid alone, so a request to any peer makes the answer true; media v2 requests are
  // not looked at.
  answer(c.reply, loop.pending.media_v1.any_of([&](const std::string& cid) { return cid == c.cid; }));
}

void media_v2_meta(C::MediaV2Meta& c, LoopContext& loop) {
  // The cid is moved into the request, and the reply channel into the pending entry below. The
  // kind stored there tells a meta request from a chunk request, since both share one table.
  media::MediaV2Request request{media::MediaV2Request::Meta{std::move(c.cid)}};
  RequestId id = loop.node.behaviour.media_v2->send_request(c.peer, std::move(request));
  loop.pending.media_v2.insert(id, PendingMediaV2{MediaKind::kMeta, std::move(c.reply)}, loop.clock.now());
}

void media_v2_chunk(C::MediaV2Chunk& c, LoopContext& loop) {
  media::MediaV2Request request{media::MediaV2Request::Chunk{std::move(c.cid), c.offset, c.length}};
  RequestId id = loop.node.behaviour.media_v2->send_request(c.peer, std::move(request));
  // The offset is kept with the entry, so it is still known which part of the media was asked for
  // when the answer arrives.
  loop.pending.media_v2.insert(id, PendingMediaV2{MediaKind::kChunk, std::move(c.reply), c.offset},
                               loop.clock.now());
}

// The peer holds these groups' history (a nerve): their gaps may be filled from
// it, one group at a time and paced as every catch-up request is.
void sync_groups_from_peer(C::SyncGroupsFromPeer& c, LoopContext& loop) {
  if (!connected(loop, c.peer)) {
    log::debug(kTarget, "[NET] Peer {} disconnected, skipping sync", c.peer.to_base58());
    return;
  }
  // This only tells the catch-up what the peer can serve; no request leaves until drive_catch_up,
  // below, takes what is due.
  loop.peers.history_catch_up.peer_serves(c.peer, c.group_ids, runtime::unix_seconds(), loop.clock.now());
  log::info(kTarget, "[NET] Requested {} groups from peer {}", c.group_ids.size(), c.peer.to_base58());
  drive_catch_up(loop);
}

// Sends one page request directly, without the catch-up's queue and pacing. It is filed in the
// same history_sync table that drive_catch_up fills.
void sync_page(C::RequestSyncPage& c, LoopContext& loop) {
  if (!connected(loop, c.peer)) {
    log::debug(kTarget, "[SYNC-PAGE] Peer {} disconnected, skipping paginated sync", c.peer.to_base58());
    return;
  }
  RequestId id = loop.node.behaviour.history_sync->send_request(c.peer, wire::SyncRequest{c.group_id, c.after_ts});
  log::info(kTarget, "[SYNC-PAGE] Requesting group {} from {} after_ts={}", first_chars(c.group_id, 8),
            c.peer.to_base58(), c.after_ts);
  // Comes after the log line because it moves the group id away.
  loop.pending.history_sync.insert(id, PendingHistory{std::move(c.group_id), c.after_ts}, loop.clock.now());
}

void request_directory(C::RequestDirectory& c, LoopContext& loop) {
  if (!connected(loop, c.peer)) {
    log::debug(kTarget, "[DIR-SYNC] Peer {} disconnected, skipping dir-sync", c.peer.to_base58());
    return;
  }
  (void)loop.node.behaviour.dir_sync->send_request(c.peer, wire::DirSyncRequest{c.after_ts});
  log::info(kTarget, "[DIR-SYNC] Requested directory from peer {} (after_ts={})", c.peer.to_base58(), c.after_ts);
}

// Asks for thumbnails in batches over thumbs_sync. If the peer has already gone, each cid goes to
// the download queue instead, so that the batch request is not wasted on a missing connection.
void request_thumbs(C::RequestThumbs& c, LoopContext& loop) {
  if (!connected(loop, c.peer)) {
    log::info(kTarget, "[THUMB] Peer {} gone before batch; {} thumbnails straight to V2", c.peer.to_base58(),
              c.cids.size());
    for (auto& cid : c.cids) {
      // A closed queue gives the item back; it is dropped.
      (void)loop.network.download_queue.send(state::DownloadRequest{c.peer, std::move(cid)});
    }
    return;
  }
  const TimePoint now = loop.clock.now();
  // Cuts the list into runs of at most kThumbsBatch, the last one possibly shorter. Were the batch
  // size 10, 25 cids would go out as 0 to 10, 10 to 20 and 20 to 25. An empty list sends nothing.
  for (std::size_t start = 0; start < c.cids.size(); start += kThumbsBatch) {
    const std::size_t end = std::min(c.cids.size(), start + kThumbsBatch);
    std::vector<std::string> batch(c.cids.begin() + static_cast<std::ptrdiff_t>(start),
                                   c.cids.begin() + static_cast<std::ptrdiff_t>(end));
    // The batch is copied into the request and then moved into the pending entry, which keeps the
    // peer and the cids so that they are at hand when the answer comes.
    RequestId id = loop.node.behaviour.thumbs_sync->send_request(c.peer, wire::ThumbsRequest{c.group_id, batch});
    loop.pending.thumbs.insert(id, PendingThumbs{c.peer, std::move(batch)}, now);
  }
  log::info(kTarget, "[THUMB] Batch of {} thumbnails requested to {}", c.cids.size(), c.peer.to_base58());
}

// Answers in two stages: the caller gets one receiver per peer at once, in the order of c.peers,
// and each receiver is completed later through the sender filed under its request id. The loop
// never waits for the peers.
void repl_query(C::ReplQuery& c, LoopContext& loop) {
  std::vector<state::ReplAnswerReceiver> receivers;
  receivers.reserve(c.peers.size());
  const TimePoint now = loop.clock.now();
  for (const PeerId& p : c.peers) {
    RequestId id = loop.node.behaviour.repl_query->send_request(p, wire::ReplQueryRequest{c.group_id});
    auto [tx, rx] = runtime::oneshot<wire::ReplQueryResponse>();
    loop.pending.repl_queries.insert(id, std::move(tx), now);
    receivers.push_back(std::move(rx));
  }
  answer(c.reply, std::move(receivers));
}

void pin_requests(C::PinRequests& c, LoopContext& loop) {
  std::vector<PeerId> targets;
  // try_with does not wait for the lock, so the loop is not held up. When it returns false the
  // callback has not filled targets, and the empty check below ends the command.
  const bool got = loop.network.nerve_peer_ids->try_with([&](const state::StringSet& nerves) {
    const auto peers = loop.node.swarm->connected_peers();
    log::info(kTarget, "[SMART-PIN] nerve_peer_ids={}, connected_peers={}", nerves.size(), peers.size());
    for (const PeerId& p : peers) {
      if (nerves.count(p.to_base58()) != 0) targets.push_back(p);
    }
  });
  if (!got) {
    log::warn(kTarget, "[SMART-PIN] nerve_peer_ids lock contended, skipping {} pin requests", c.items.size());
  }
  if (targets.empty()) {
    log::info(kTarget, "[SMART-PIN] No connected nerves found, skipping {} pin requests", c.items.size());
    return;
  }
  std::size_t sent = 0;
  for (const auto& item : c.items) {
    // Each item goes to each connected nerve: 3 items and 2 nerves make 6 requests. Their ids are
    // not kept, so no answer is matched to them here.
    for (const PeerId& nerve : targets) {
      (void)loop.node.behaviour.pin_request->send_request(nerve, wire::PinRequest{item.cid, item.replicas});
      ++sent;
    }
  }
  log::info(kTarget, "[SMART-PIN] Sent {} pin requests ({} CIDs x {} nerves)", sent, c.items.size(), targets.size());
}

// ---- Vezuz queries

// The lethe-query member is switched off in nodes that take no part in Vezuz:
// requests are not sent and their replies are dropped (the sender sees no answer).
bool lethe_member(const NetworkCommand& command, const LoopContext& loop) {
  if (loop.node.behaviour.lethe_query) return true;
  log::debug(kTarget, "[LETHE] {} not sent: this node has no Vezuz query protocol", command.name());
  return false;
}

// Dereferences the optional member, so callers must have passed lethe_member first.
RequestId lethe_send(LoopContext& loop, const PeerId& peer, wire::LetheQueryRequest request) {
  return send_lethe_query(*loop.node.behaviour.lethe_query, peer, std::move(request));
}

using LQ = wire::LetheQueryRequest;

void list_by_shard(C::ListByShard& c, LoopContext& loop) {
  RequestId id =
      lethe_send(loop, c.peer, LQ{LQ::ListByShard{std::move(c.shard_prefix), c.shard_bits, c.cursor, c.limit}});
  loop.pending.list_by_shard.insert(id, std::move(c.reply), loop.clock.now());
}

void has_cid(C::HasCid& c, LoopContext& loop) {
  RequestId id = lethe_send(loop, c.peer, LQ{LQ::HasCid{std::move(c.cid)}});
  loop.pending.has_cid.insert(id, std::move(c.reply), loop.clock.now());
}

void has_cids(C::HasCids& c, LoopContext& loop) {
  RequestId id = lethe_send(loop, c.peer, LQ{LQ::HasCids{std::move(c.cids)}});
  loop.pending.has_cids.insert(id, std::move(c.reply), loop.clock.now());
}

void notify(C::Notify& c, LoopContext& loop) {
  RequestId id = lethe_send(loop, c.peer, LQ{LQ::Notify{std::move(c.cid), c.size, std::move(c.mime)}});
  loop.pending.notify.insert(id, std::move(c.reply), loop.clock.now());
}

void attestation_push(C::AttestationPush& c, LoopContext& loop) {
  // The content id is raw bytes. It is shown as text only if it is valid UTF-8, and the text is
  // made before the attestation is moved into the request.
  const std::string_view content(reinterpret_cast<const char*>(c.attestation.content_id.data()),
                                 c.attestation.content_id.size());
  const std::string shown = is_valid_utf8(content) ? first_chars(content, 16) : std::string("<non-utf8>");
  RequestId id = lethe_send(loop, c.peer, LQ{LQ::AttestationPush{std::move(c.attestation)}});
  log::info(kTarget, "[ATTEST-PUSH-OUT] sent cid={} to peer={} req_id={}", shown, c.peer.to_base58(), id);
}

void attestation_query(C::AttestationQuery& c, LoopContext& loop) {
  // Taken before the cids are moved out, for the log line below.
  const std::size_t count = c.cids.size();
  RequestId id = lethe_send(loop, c.peer, LQ{LQ::AttestationQuery{std::move(c.cids)}});
  // Only the peer is filed, since the command carries no reply channel to complete.
  loop.pending.attestation_queries.insert(id, c.peer, loop.clock.now());
  log::debug(kTarget, "[ATTEST-QUERY-OUT] asked peer={} for {} cids req_id={}", c.peer.to_base58(), count, id);
}

// ---- DHT. A provider key is the UTF-8 text "media:<cid>" or "grp-member:<group id>".

Bytes text_key(std::string_view prefix, std::string_view subject) {
  // For the prefix "grp-member:" and the subject "abc" the key is the bytes of "grp-member:abc".
  // Providing, stopping and searching all build keys here, which keeps them equal for the same
  // subject.
  std::string key = std::string(prefix) + std::string(subject);
  return Bytes(key.begin(), key.end());
}

void put_record(C::PutRecord& c, LoopContext& loop) {
  p2p::kad::Record record{Bytes(c.key.begin(), c.key.end()), std::move(c.value), std::nullopt, std::nullopt};
  (void)loop.node.behaviour.kademlia->put_record(std::move(record));
}

// The caller is answered at once with a receiver; its sender waits in record_lookups under the
// query id until the lookup yields a record or nothing.
void get_record(C::GetRecord& c, LoopContext& loop) {
  const QueryId id = loop.node.behaviour.kademlia->get_record(std::move(c.key));
  auto [tx, rx] = runtime::oneshot<std::optional<wire::Group>>();
  loop.pending.record_lookups.insert(id, std::move(tx), loop.clock.now());
  answer(c.reply, std::move(rx));
}

// Serves both kinds of provider key: the flag picks the prefix and the wording of the log. A
// failure is logged and goes no further, as these commands have no reply.
void provide(LoopContext& loop, bool media, const std::string& subject) {
  auto started = loop.node.behaviour.kademlia->start_providing(text_key(media ? "media:" : "grp-member:", subject));
  const std::string shown = first_chars(subject, 16);
  if (media && started) {
    log::info(kTarget, "[DHT] StartProviding for CID {}", shown);
  } else if (media) {
    log::warn(kTarget, "[DHT] StartProviding failed for {}: {}", shown, started.error().message());
  } else if (started) {
    log::info(kTarget, "[DHT] StartProviding group membership for {}", shown);
  } else {
    log::warn(kTarget, "[DHT] StartProviding group membership failed for {}: {}", shown, started.error().message());
  }
}

void stop_providing(LoopContext& loop, const std::string& group_id) {
  loop.node.behaviour.kademlia->stop_providing(text_key("grp-member:", group_id));
  log::info(kTarget, "[DHT] StopProviding group membership for {}", first_chars(group_id, 16));
}

void find_providers(LoopContext& loop, std::string_view prefix, std::string subject, state::Reply<state::PeerSet> reply) {
  // The key is built from the subject before the subject is moved into the lookup entry. That
  // entry starts with no providers and keeps the reply until the query's results are in.
  const QueryId id = loop.node.behaviour.kademlia->get_providers(text_key(prefix, subject));
  const bool members = prefix == "grp-member:";
  loop.pending.provider_lookups.insert(id, ProviderLookup{std::move(subject), {}, std::move(reply), members},
                                       loop.clock.now());
}

// The visitor for the command's variant. It has no catch-all overload, so a new kind of command
// needs its own here before the code compiles. The command reference is read-only and serves
// lethe_member, which logs the name; handlers work on the mutable alternative they are passed.
struct Dispatch {
  LoopContext& loop;
  const NetworkCommand& command;

  // Accepted and ignored: no state changes and nothing is sent.
  void operator()(C::Keepalive&) const {}
  void operator()(C::Publish& c) const { publish(c, loop); }
  void operator()(C::Subscribe& c) const { subscribe(c, loop); }
  void operator()(C::Unsubscribe& c) const {
    (void)loop.node.behaviour.gossipsub->unsubscribe(c.topic);
    // A group left: its catch-up stops.
    const std::string prefix = wire::group_topic("");
    // The prefix comes from group_topic itself, so the two cannot drift apart. What follows it in
    // the topic is the group id; topics that do not start with it leave the catch-up untouched.
    if (c.topic.starts_with(prefix)) loop.peers.history_catch_up.group_left(c.topic.substr(prefix.size()));
  }
  void operator()(C::Dial& c) const { dial(c, loop); }
  void operator()(C::ListenOn& c) const { (void)loop.node.swarm->listen_on(c.addr); }
  void operator()(C::PutRecord& c) const { put_record(c, loop); }
  void operator()(C::GetRecord& c) const { get_record(c, loop); }
  void operator()(C::KadAddAddress& c) const { (void)loop.node.behaviour.kademlia->add_address(c.peer, c.addr); }
  void operator()(C::LanDial& c) const { lan_dial(c, loop); }
  void operator()(C::KadBootstrap&) const { (void)loop.node.behaviour.kademlia->bootstrap(); }
  void operator()(C::GetConnectedPeers& c) const { answer(c.reply, loop.node.swarm->connected_peers()); }
  void operator()(C::GetUserPeers& c) const { user_peers(c, loop); }
  void operator()(C::IsMediaRequestPending& c) const { media_pending(c, loop); }
  void operator()(C::GetListenAddrs& c) const { listen_addrs(c, loop); }
  void operator()(C::RequestMediaFromAll& c) const { media_from_all(c, loop); }
  void operator()(C::RequestMediaFrom& c) const { media_from(c, loop); }
  void operator()(C::SyncGroupFromPeers& c) const { handle_sync_group_from_peers(c, loop); }
  void operator()(C::SyncGroupsFromPeer& c) const { sync_groups_from_peer(c, loop); }
  void operator()(C::ReplQuery& c) const { repl_query(c, loop); }
  void operator()(C::MediaV2Meta& c) const { media_v2_meta(c, loop); }
  void operator()(C::ListByShard& c) const {
    // The check has to come before the handler, which uses the member without testing it. When it
    // fails, the command keeps its fields, and its reply channel is destroyed with it once
    // handle_network_command returns.
    if (lethe_member(command, loop)) list_by_shard(c, loop);
  }
  void operator()(C::HasCid& c) const {
    if (lethe_member(command, loop)) has_cid(c, loop);
  }
  void operator()(C::HasCids& c) const {
    if (lethe_member(command, loop)) has_cids(c, loop);
  }
  void operator()(C::Notify& c) const {
    if (lethe_member(command, loop)) notify(c, loop);
  }
  void operator()(C::AttestationPush& c) const {
    if (lethe_member(command, loop)) attestation_push(c, loop);
  }
  void operator()(C::AttestationQuery& c) const {
    if (lethe_member(command, loop)) attestation_query(c, loop);
  }
  void operator()(C::MediaV2Chunk& c) const { media_v2_chunk(c, loop); }
  void operator()(C::ProvideMedia& c) const { provide(loop, true, c.cid); }
  void operator()(C::FindMediaProviders& c) const {
    find_providers(loop, "media:", std::move(c.cid), std::move(c.reply));
  }
  void operator()(C::AddExternalAddress& c) const {
    log::info(kTarget, "[UPnP] Registering external address: {}", c.addr.to_string());
    loop.node.swarm->add_external_address(c.addr);
  }
  void operator()(C::ProvideGroupMembership& c) const { provide(loop, false, c.group_id); }
  void operator()(C::FindGroupMembers& c) const {
    find_providers(loop, "grp-member:", std::move(c.group_id), std::move(c.reply));
  }
  void operator()(C::RequestDirectory& c) const { request_directory(c, loop); }
  void operator()(C::RequestSyncPage& c) const { sync_page(c, loop); }
  void operator()(C::RequestThumbs& c) const { request_thumbs(c, loop); }
  void operator()(C::PinRequests& c) const { pin_requests(c, loop); }
  void operator()(C::DialPeer& c) const { dial_peer(c, loop); }
  void operator()(C::ReconnectPeer& c) const { reconnect_peer(c, loop); }
  void operator()(C::CloseZombieConnection& c) const { close_zombie(c, loop); }
  void operator()(C::StopProvidingGroupMembership& c) const { stop_providing(loop, c.group_id); }
  void operator()(C::RemoveExternalAddress& c) const {
    log::info(kTarget, "[UPnP] Withdrawing external address: {}", c.addr.to_string());
    loop.node.swarm->remove_external_address(c.addr);
  }
  void operator()(C::HistoryPageTaken& c) const { handle_history_page_taken(c, loop); }
  void operator()(C::CatchUpWake&) const { handle_catch_up_wake(loop); }
};

}  // namespace

// Returns at most n characters of UTF-8 text without cutting one in half: each round takes a lead
// byte, then the continuation bytes (10xxxxxx) after it. For "añb" and n = 2, the first round ends
// at byte 1 and the second takes both bytes of ñ, so 3 bytes come back. Shorter text is returned
// whole, and n = 0 gives an empty string.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < n; ++chars) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

// The command is taken by value so that the handlers may move its fields out; whatever they leave
// is destroyed on return. Runs to its end without suspending, so one command's changes to the
// loop's tables are complete before the next begins.
void handle_network_command(state::NetworkCommand command, LoopContext& loop) {
  std::visit(Dispatch{loop, command}, command.kind);
}

}  // namespace quorbelle::network
