/*
 * Sorts what the swarm reports into three concerns: outcomes of this node's own requests, the
 * state of peers and connections, and requests from others that need a reply. An outcome is
 * matched by its id with an entry the command handler left in the pending tables; taking the entry
 * out and sending its reply settles it, so a second outcome under that id finds nothing. Settling
 * is split in two: lethe-query answers are settled in one entry point, and the other protocols,
 * lookups and peer records in another, for a loop without an event handler. All state comes in
 * through LoopContext, and events are passed by mutable reference because channels and payloads
 * are reached in place.
 */
#include "desktop/network/loop_events.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "p2p/node/node_behaviour.h"

namespace quorbelle::network {

namespace {

namespace node = p2p::node;
constexpr std::string_view kTarget = kSwarmTaskLogTarget;

// There is no catch-all overload for std::visit here, so a new alternative in SwarmEvent does not
// compile until it is given a label.
struct Labels {
  std::string_view operator()(const p2p::ConnectionEstablished&) const { return "conn_established"; }
  std::string_view operator()(const p2p::ConnectionClosed&) const { return "conn_closed"; }
  std::string_view operator()(const p2p::IncomingConnection&) const { return "incoming_conn"; }
  std::string_view operator()(const p2p::IncomingConnectionError&) const { return "incoming_conn_error"; }
  std::string_view operator()(const p2p::OutgoingConnectionError&) const { return "outgoing_conn_error"; }
  std::string_view operator()(const p2p::NewListenAddr&) const { return "new_listen_addr"; }
  std::string_view operator()(const p2p::ExpiredListenAddr&) const { return "expired_listen_addr"; }
  std::string_view operator()(const p2p::ListenerClosed&) const { return "listener_closed"; }
  std::string_view operator()(const p2p::ListenerError&) const { return "listener_error"; }
  std::string_view operator()(const p2p::Dialing&) const { return "dialing"; }
  std::string_view operator()(const p2p::BehaviourEvent& e) const {
    static constexpr std::string_view kMembers[] = {
        "gossipsub", "kademlia",     "mdns",        "identify",   "relay_client", "dcutr",
        "autonat",   "ping",         "media_v1",    "media_v2",   "history_sync", "thumbs_sync",
        "repl_query", "dir_sync",    "pin_request", "lethe_query"};
    // Gives back the table's own view, not the event's name, so the label stays valid after the
    // event is gone. For example "ping" is returned as it is, "nerve_sync" becomes
    // "behaviour_other" and a name found nowhere becomes "other".
    for (std::string_view m : kMembers) {
      if (e.behaviour == m) return m;
    }
    if (e.behaviour == "nerve_sync" || e.behaviour == "relay_server") return "behaviour_other";
    return "other";
  }
};

std::string failure_text(const p2p::request_response::OutboundFailure& f) { return "outbound failure: " + f.to_string(); }

// Null means either another member's event or a payload of another type, since the pointer form of
// std::any_cast does not throw. The result points into the event and lives no longer than it does.
template <class B>
typename B::Event* member_event(p2p::BehaviourEvent& e, std::string_view name) {
  if (e.behaviour != name) return nullptr;
  return std::any_cast<typename B::Event>(&e.event);
}

// The outcome of one of our requests on a member: the answer, or why none came.
template <class B>
struct Outcome {
  // Exactly one of the two pointers is set by outcome_of, and the code below relies on it: once
  // failure is ruled out, response is dereferenced unchecked. Both point into the event, so
  // anything kept longer must be copied.
  RequestId id = 0;
  const typename B::Response* response = nullptr;
  const p2p::request_response::OutboundFailure* failure = nullptr;
};

// Yields nothing for an inbound request, so a peer's request id is never looked up among the ids
// of our own requests.
template <class B>
std::optional<Outcome<B>> outcome_of(typename B::Event& event) {
  if (auto* m = std::get_if<typename B::Message>(&event)) {
    if (auto* r = std::get_if<typename B::OutboundResponse>(&m->message)) {
      return Outcome<B>{r->request_id, &r->response, nullptr};
    }
    return std::nullopt;
  }
  if (auto* f = std::get_if<typename B::OutboundFailureEvent>(&event)) return Outcome<B>{f->request_id, nullptr, &f->error};
  return std::nullopt;
}

// The mirror of outcome_of: null unless the event carries a peer's request. The pointer is mutable
// because answering needs the request's channel.
template <class B>
typename B::InboundRequest* inbound_of(typename B::Event& event) {
  auto* m = std::get_if<typename B::Message>(&event);
  return m ? std::get_if<typename B::InboundRequest>(&m->message) : nullptr;
}

template <class B>
void answer_inbound(B& member, typename B::InboundRequest& request, typename B::Response response) {
  (void)member.send_response(request.channel, std::move(response));
}

void media_v1(node::MediaV1Behaviour::Event& event, LoopContext& loop) {
  using B = node::MediaV1Behaviour;
  // The entry holds just the CID and no reply, so an answer and a failure end alike: the entry
  // goes.
  if (auto o = outcome_of<B>(event)) (void)loop.pending.media_v1.take(o->id);
}

void media_v2(node::MediaV2Behaviour::Event& event, LoopContext& loop) {
  using B = node::MediaV2Behaviour;
  using R = media::MediaV2Response;
  auto o = outcome_of<B>(event);
  if (!o) return;
  // The entry may have expired by now, and then nobody is left to tell.
  auto pending = loop.pending.media_v2.take(o->id);
  if (!pending) return;
  // Must be called only when the wanted kind did not come. The failure is tested first because
  // response is null in that case. A peer's own error becomes kNotFound, a failed request
  // kUnavailable, and an answer of the wrong kind kInvalidData.
  auto error_of = [&]() -> Error {
    if (o->failure) return Error(ErrorCode::kUnavailable, failure_text(*o->failure));
    if (auto* e = std::get_if<R::Error>(&o->response->kind)) return Error(ErrorCode::kNotFound, e->message);
    return Error(ErrorCode::kInvalidData, "unexpected media v2 response");
  };
  // The type of the stored reply decides what was asked, not the kind field, so the value sent
  // fits the requester.
  if (auto* meta_reply = std::get_if<state::Reply<Result<state::MediaMeta>>>(&pending->reply)) {
    const R::Meta* meta = o->response ? std::get_if<R::Meta>(&o->response->kind) : nullptr;
    if (meta) {
      (void)meta_reply->send(state::MediaMeta{meta->mime, meta->size, meta->from_lethe});
    } else {
      (void)meta_reply->send(error_of());
    }
    return;
  }
  // The variant has two alternatives and the first was handled above, so std::get finds the chunk
  // reply here.
  auto& chunk_reply = std::get<state::Reply<Result<Bytes>>>(pending->reply);
  const R::Chunk* chunk = o->response ? std::get_if<R::Chunk>(&o->response->kind) : nullptr;
  // A chunk for another place is refused whole: asked for offset 4096 and answered with offset 0,
  // the requester gets an error and no bytes.
  if (chunk && chunk->offset != pending->offset) {
    (void)chunk_reply.send(invalid_data(
        fmt::format("chunk offset mismatch: asked {}, got {}", pending->offset, chunk->offset)));
  } else if (chunk) {
    (void)chunk_reply.send(chunk->data);
  } else {
    (void)chunk_reply.send(error_of());
  }
}

void repl_query(node::ReplQueryBehaviour::Event& event, LoopContext& loop) {
  auto o = outcome_of<node::ReplQueryBehaviour>(event);
  if (!o) return;
  auto pending = loop.pending.repl_queries.take(o->id);
  // A failed request takes the entry as well, but nothing is sent: the sender is simply destroyed
  // at the end of the function.
  if (pending && o->response) (void)pending->send(*o->response);
}

// A lethe-query answer's kind as the ListByShard requester is told it.
std::string_view lethe_answer_kind(const wire::LetheQueryResponse& response) {
  // Indexed by the position of the variant's alternative, so the names must keep the order of
  // LetheQueryResponse's kinds, and a new kind needs a name here. Index 1 reads "ListByShard".
  static constexpr std::string_view kKinds[] = {"HasCid",      "ListByShard",        "NotifyAck",
                                                "HasCidsResp", "AttestationPushAck", "AttestationResponse"};
  return kKinds[response.kind.index()];
}

// The id does not say which question was asked, so the tables are tried in turn until one gives up
// its entry. That table then fixes the type of the reply, whatever came back.
void lethe_query(node::LetheQueryBehaviour::Event& event, LoopContext& loop) {
  using B = node::LetheQueryBehaviour;
  using A = wire::LetheQueryResponse;
  auto o = outcome_of<B>(event);
  if (!o) return;
  // An answer of another kind than asked is never passed on: the requester gets
  // the negative answer of its own kind.
  if (auto reply = loop.pending.notify.take(o->id)) {
    // A failed request leaves ack null and so reads as not accepted, the same as a refusal.
    const auto* ack = o->response ? std::get_if<A::NotifyAck>(&o->response->kind) : nullptr;
    (void)reply->send(ack != nullptr && ack->accepted);
    return;
  }
  if (auto reply = loop.pending.has_cid.take(o->id)) {
    const auto* has = o->response ? std::get_if<A::HasCid>(&o->response->kind) : nullptr;
    (void)reply->send(has ? *has : A::HasCid{});
    return;
  }
  if (auto reply = loop.pending.has_cids.take(o->id)) {
    // A failed request is told apart from an answer: the heartbeat counts only
    // the peer's own answers.
    if (o->failure) {
      (void)reply->send(std::nullopt);
      return;
    }
    // An answer of the wrong kind leaves this empty, and it is still sent as a value, not as
    // nullopt. Otherwise there is one byte per flag in the peer's order: true, false, true gives
    // 1, 0, 1.
    Bytes out;
    if (const auto* flags = std::get_if<A::HasCidsResp>(&o->response->kind)) {
      out.reserve(flags->flags.size());
      for (bool f : flags->flags) out.push_back(f ? 1 : 0);
    }
    (void)reply->send(std::move(out));
    return;
  }
  if (auto reply = loop.pending.list_by_shard.take(o->id)) {
    // Here the three endings stay distinct for the requester: no answer, the page asked for, or an
    // answer of another kind, which is named in the error.
    if (o->failure) {
      (void)reply->send(Error(ErrorCode::kUnavailable, std::string(kOutboundFailure)));
    } else if (const auto* page = std::get_if<A::ListByShardResp>(&o->response->kind)) {
      (void)reply->send(*page);
    } else {
      (void)reply->send(Error(ErrorCode::kInvalidData,
                              fmt::format("unexpected {} response", lethe_answer_kind(*o->response))));
    }
    return;
  }
  // The answer to an attestation query is the event handler's; a failed one has
  // nothing to hand on.
  if (o->failure) (void)loop.pending.attestation_queries.take(o->id);
}

// The outcome of a record or provider lookup the command handler started.
void kademlia(p2p::kad::Event& event, LoopContext& loop) {
  // A query may report several times under one id; step.last marks its final report.
  auto* progress = std::get_if<p2p::kad::OutboundQueryProgressed>(&event);
  if (!progress) return;
  const auto& outcome = progress->result.outcome;
  if (progress->result.kind == p2p::kad::QueryKind::kGetRecord) {
    if (auto* found = std::get_if<p2p::kad::FoundRecord>(&outcome)) {
      // The first record settles the lookup, even one that does not decode, which is sent as
      // nullopt. Later records of the same query find no entry and are ignored.
      auto reply = loop.pending.record_lookups.take(progress->id);
      if (!reply) return;
      auto group = wire::Group::decode(found->record.value);
      (void)reply->send(group ? std::optional<wire::Group>(std::move(*group)) : std::nullopt);
    } else if (progress->step.last) {
      // Reached when the query ends on a report without a record. If one was found earlier the
      // entry is already gone, so the requester is not answered twice.
      if (auto reply = loop.pending.record_lookups.take(progress->id)) (void)reply->send(std::nullopt);
    }
    return;
  }
  if (progress->result.kind != p2p::kad::QueryKind::kGetProviders) return;
  if (auto* found = std::get_if<p2p::kad::FoundProviders>(&outcome)) {
    // Looked up in place, not taken, because the set grows over several reports. With A and B in
    // one report and B and C in the last, the requester receives A, B and C once.
    if (auto* lookup = loop.pending.provider_lookups.find_mut(progress->id)) {
      lookup->providers.insert(found->providers.begin(), found->providers.end());
    }
  }
  if (!progress->step.last) return;
  // Sent even when the set is empty, so the end of a search that found nobody still reaches the
  // requester.
  if (auto lookup = loop.pending.provider_lookups.take(progress->id)) (void)lookup->reply.send(std::move(lookup->providers));
}

// Leaves the other protocols' outcomes alone, because taking their entries here would rob the
// event handler of what it must match them with.
void behaviour(p2p::BehaviourEvent& e, LoopContext& loop) {
  if (auto* ev = member_event<node::LetheQueryBehaviour>(e, "lethe_query")) return lethe_query(*ev, loop);
}

// The answers the event handler takes in itself (media, history pages,
// thumbnail batches, replication answers); without a handler the media v2
// requesters get what came and the other entries only go.
void pending_answers(p2p::BehaviourEvent& e, LoopContext& loop) {
  if (auto* ev = member_event<node::MediaV1Behaviour>(e, "media_v1")) return media_v1(*ev, loop);
  if (auto* ev = member_event<node::MediaV2Behaviour>(e, "media_v2")) return media_v2(*ev, loop);
  if (auto* ev = member_event<node::ReplQueryBehaviour>(e, "repl_query")) return repl_query(*ev, loop);
  if (auto* ev = member_event<node::HistorySyncBehaviour>(e, "history_sync")) {
    if (auto o = outcome_of<node::HistorySyncBehaviour>(*ev)) (void)loop.pending.history_sync.take(o->id);
    return;
  }
  if (auto* ev = member_event<node::ThumbsSyncBehaviour>(e, "thumbs_sync")) {
    if (auto o = outcome_of<node::ThumbsSyncBehaviour>(*ev)) (void)loop.pending.thumbs.take(o->id);
    return;
  }
}

// ---- inbound requests this build cannot serve yet

// A request of a protocol whose serving part is not in this build: the exchange
// ends without an answer.
template <class B>
void unserved(typename B::Event& event, std::string_view name) {
  if (auto* in = inbound_of<B>(event)) {
    log::debug(kTarget, "[LOOP] {} request not served by this build", name);
    // Puts an empty channel in the request, so code that sees this event later cannot answer
    // through the old one.
    in->channel = {};
  }
}

void lethe_inbound(node::LetheQueryBehaviour::Event& event, LoopContext& loop) {
  using B = node::LetheQueryBehaviour;
  using Q = wire::LetheQueryRequest;
  using A = wire::LetheQueryResponse;
  // Outcomes of our own queries arrive under the same member name and pass through here untouched.
  if (auto* in = inbound_of<B>(event)) {
    // Without the Vezuz store behind the loop every question has the empty answer.
    struct Empty {
      // A local struct cannot have a template catch-all, so a new kind of query does not compile
      // until it has an answer here.
      A operator()(const Q::HasCid&) const { return A{A::HasCid{}}; }
      A operator()(const Q::ListByShard&) const { return A{A::ListByShardResp{}}; }
      A operator()(const Q::Notify&) const { return A{A::NotifyAck{}}; }
      // The flags are matched with the CIDs by position, so the answer is as long as the question:
      // three CIDs give three false flags, none gives an empty list.
      A operator()(const Q::HasCids& q) const { return A{A::HasCidsResp{std::vector<bool>(q.cids.size(), false)}}; }
      A operator()(const Q::AttestationPush&) const { return A{A::AttestationPushAck{}}; }
      A operator()(const Q::AttestationQuery&) const { return A{A::AttestationResponse{}}; }
    };
    answer_inbound(*loop.node.behaviour.lethe_query, *in, std::visit(Empty{}, in->request.kind));
  }
}

// Acts on inbound requests alone, so it can see the same event as the settling functions without
// touching a pending entry.
void answer(p2p::BehaviourEvent& e, LoopContext& loop) {
  using R = media::MediaV2Response;
  if (auto* ev = member_event<node::MediaV1Behaviour>(e, "media_v1")) {
    if (auto* in = inbound_of<node::MediaV1Behaviour>(*ev)) {
      answer_inbound(*loop.node.behaviour.media_v1, *in, media::MediaV1Response{});  // not available
    }
    return;
  }
  if (auto* ev = member_event<node::MediaV2Behaviour>(e, "media_v2")) {
    if (auto* in = inbound_of<node::MediaV2Behaviour>(*ev)) {
      // On the asking side this is the error that media_v2 turns into kNotFound, as opposed to the
      // kUnavailable of a request that failed.
      answer_inbound(*loop.node.behaviour.media_v2, *in, R{R::Error{std::string(kMediaNotFound)}});
    }
    return;
  }
  if (auto* ev = member_event<node::LetheQueryBehaviour>(e, "lethe_query")) return lethe_inbound(*ev, loop);
  if (auto* ev = member_event<node::HistorySyncBehaviour>(e, "history_sync")) {
    return unserved<node::HistorySyncBehaviour>(*ev, "history_sync");
  }
  if (auto* ev = member_event<node::ThumbsSyncBehaviour>(e, "thumbs_sync")) {
    return unserved<node::ThumbsSyncBehaviour>(*ev, "thumbs_sync");
  }
  if (auto* ev = member_event<node::ReplQueryBehaviour>(e, "repl_query")) {
    return unserved<node::ReplQueryBehaviour>(*ev, "repl_query");
  }
  if (auto* ev = member_event<node::DirSyncBehaviour>(e, "dir_sync")) return unserved<node::DirSyncBehaviour>(*ev, "dir_sync");
  if (auto* ev = member_event<node::PinRequestBehaviour>(e, "pin_request")) {
    return unserved<node::PinRequestBehaviour>(*ev, "pin_request");
  }
}

// The template swallows the events without an overload of their own. Overloads must take a
// non-const reference: one taking const& would match less well than the template and silently
// never run.
struct Settle {
  LoopContext& loop;

  void operator()(p2p::BehaviourEvent& e) const { behaviour(e, loop); }
  template <class E>
  void operator()(E&) const {}
};

// What an event handler does with its own log lines and rules, in its simplest
// form, for a loop that runs without one.
struct Bookkeeping {
  LoopContext& loop;

  void operator()(p2p::ConnectionEstablished& e) const {
    // Read once, so the connection table and the health record agree on the moment.
    const TimePoint now = loop.clock.now();
    loop.peers.peer_connections.on_established(e.peer, e.connection_id, e.endpoint.remote_address(), now,
                                               lower_peer_dialed(e, loop.node.swarm->local_peer_id()));
    loop.peer_health.with([&](PeerHealthTable& t) {
      // Uses find, not get_or_create: a peer without a health record has nothing to reset, and
      // making one would use up room in the bounded table.
      if (PeerHealth* h = t.find(e.peer)) h->on_connected(now);
    });
  }
  void operator()(p2p::ConnectionClosed& e) const { (void)loop.peers.peer_connections.on_closed(e.peer, e.connection_id); }
  void operator()(p2p::OutgoingConnectionError& e) const {
    // A dial to a bare address may fail before any peer is known, and then there is no record to
    // charge it to.
    if (!e.peer) return;
    const std::string text = e.peer->to_base58();
    bool bootstrap = false;
    // Bootstrap servers are left out before a health record is made, so failed dials never evict
    // them from the routing table here. The set holds base58 text, hence the conversion above.
    loop.network.bootstrap_peer_ids->with([&](const state::StringSet& s) { bootstrap = s.count(text) != 0; });
    if (bootstrap) return;
    const TimePoint now = loop.clock.now();
    bool evict = false;
    // A copy, made after should_evict has run, because the record may only be read under the lock
    // while the removal and the log line come after its release.
    PeerHealth after;
    loop.peer_health.with([&](PeerHealthTable& t) {
      PeerHealth& health = t.get_or_create(*e.peer, now);
      evict = health.should_evict(now);
      after = health;
    });
    if (!evict) return;
    (void)loop.node.behaviour.kademlia->remove_peer(*e.peer);
    log::info(kTarget, "[HEALTH] Peer {} marcado muerto (gen {}, consec {}, ventana {}) — evictado de la routing table",
              short_peer_id(*e.peer), after.evictions, after.consecutive_failures, after.window_failures);
  }
  // Lethe-query answers are not taken here, so a loop without an event handler also needs
  // settle_swarm_event for them.
  void operator()(p2p::BehaviourEvent& e) const {
    pending_answers(e, loop);
    if (e.behaviour != "kademlia") return;
    if (auto* ev = std::any_cast<p2p::kad::Event>(&e.event)) kademlia(*ev, loop);
  }
  template <class E>
  void operator()(E&) const {}
};

}  // namespace

// The view refers to static text and may be kept after the event is destroyed.
std::string_view event_label(const p2p::SwarmEvent& event) { return std::visit(Labels{}, event); }

void settle_swarm_event(p2p::SwarmEvent& event, LoopContext& loop) { std::visit(Settle{loop}, event); }

// Meant for a loop without an event handler: whichever side takes a pending entry first leaves the
// other with nothing to match.
void settle_peer_bookkeeping(p2p::SwarmEvent& event, LoopContext& loop) { std::visit(Bookkeeping{loop}, event); }

// Call it only for requests nothing else will answer, since media and lethe queries get their
// negative reply at once and the other protocols lose their channel.
void answer_unserved_request(p2p::SwarmEvent& event, LoopContext& loop) {
  if (auto* b = std::get_if<p2p::BehaviourEvent>(&event)) answer(*b, loop);
}

}  // namespace quorbelle::network
