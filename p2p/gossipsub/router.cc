/*
 * Decides which peers get which gossipsub messages, but opens no connection and sends nothing
 * itself. Owner calls and received RPCs change the peer, mesh, fanout, backoff and cache state,
 * and what has to go out gathers per peer in pending_. flush() turns that into SendRpc actions,
 * which the owner collects with take_actions(). The keys of mesh_ are the topics we are subscribed
 * to; a topic we publish to without subscribing may have an entry in fanout_ instead. heartbeat()
 * must be called regularly, as it repairs the meshes, ends backoffs and promises, announces cached
 * ids and ages the message cache.
 */
#include "p2p/gossipsub/router.h"

#include <algorithm>
#include <unordered_set>

#include "core/log/log.h"

namespace p2p::gossipsub {

namespace log = quorbelle::log;

namespace {

// Big-endian: the loop fills from the last byte back, so 258 becomes six zero bytes, then 1 and 2.
Bytes seqno_bytes(std::uint64_t n) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  return out;
}

// Reverses seqno_bytes(). A longer input would push its first bytes out of the 64-bit value, so
// verify() checks for 8 bytes before calling it.
std::uint64_t seqno_value(const Bytes& b) {
  std::uint64_t n = 0;
  for (auto byte : b) n = n << 8 | byte;
  return n;
}

// Null when the key is absent, and nothing is inserted, unlike operator[]. The pointer leads into
// the map and must not be used once that entry is erased.
template <class Map, class Key>
auto* find_in(Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::string to_string(PublishError error) {
  switch (error) {
    case PublishError::kDuplicate: return "Duplicate";
    case PublishError::kInsufficientPeers: return "InsufficientPeers";
    case PublishError::kMessageTooLarge: return "MessageTooLarge";
  }
  return "Unknown";
}

// Exactly max_transmit_size still fits. publish() and publish_fits() both ask here, so an early
// check and the publish itself agree.
bool fits_one_frame(const Config& config, const RawMessage& message) {
  return encoded_size(message) + publish_entry_size(message) <= config.max_transmit_size;
}

bool publish_fits(const Config& config, const PeerId& source, const std::string& topic, std::size_t data_size) {
  // Shaped as publish() makes it: the source's id, the data, an 8-byte sequence
  // number, the topic and an Ed25519 signature.
  RawMessage message;
  message.from = source.to_bytes();
  // Only the lengths matter, so these fields hold zero bytes. The key stays unset, as publish()
  // leaves it.
  message.data = Bytes(data_size);
  message.seqno = Bytes(8);
  message.topic = topic;
  message.signature = Bytes(64);
  return fits_one_frame(config, message);
}

Router::Router(Config config, Ed25519KeyPair keypair, const quorbelle::runtime::Clock& clock,
               std::uint64_t seed)
    : config_(std::move(config)),
      keypair_(std::move(keypair)),
      local_peer_(PeerId::from_ed25519(keypair_.public_key())),
      clock_(clock),
      rng_(seed),
      // Sequence numbers only need to grow and differ from an earlier run's.
      next_seqno_(static_cast<std::uint64_t>(quorbelle::runtime::unix_nanos())),
      mcache_(config_.history_length, config_.history_gossip),
      seen_(config_.duplicate_cache_time),
      published_(config_.published_message_ids_cache_time) {}

// ---------------------------------------------------------------- peers

Router::PeerState* Router::find_peer(const PeerId& peer) { return find_in(peers_, peer); }

// The kind is set by on_peer_protocol(). Until then a connected peer may have topics, but
// random_peers() does not pick it.
bool Router::is_gossip_peer(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.kind.has_value();
}

void Router::on_peer_connected(const PeerId& peer, bool outbound) {
  auto [it, inserted] = peers_.try_emplace(peer);
  // A further connection keeps the peer's state (its topics, the mesh, backoffs
  // and counters); only our subscriptions go out again, for a peer that
  // restarted and has forgotten them.
  if (inserted) it->second.outbound = outbound;
  for (const auto& [topic, mesh] : mesh_) {
    pending(peer).subscriptions.push_back(SubOpts{true, topic});
    // Taken as a no-op by a peer that has us in its mesh already.
    if (!inserted && mesh.count(peer)) graft(peer, topic);
  }
  flush();
}

// Membership of a single mesh is enough; being in a fanout does not count.
bool Router::wants_connected(const PeerId& peer) const {
  if (explicit_peers_.count(peer)) return true;
  for (const auto& [topic, mesh] : mesh_) {
    if (mesh.count(peer)) return true;
  }
  return false;
}

void Router::on_peer_protocol(const PeerId& peer, PeerKind kind) {
  if (auto* st = find_peer(peer)) st->kind = kind;
}

// An unknown peer raises no event, so a repeated report stays silent.
void Router::on_peer_unsupported(const PeerId& peer) {
  if (!peers_.count(peer)) return;
  forget_peer(peer);
  emit(GossipsubNotSupported{peer});
}

void Router::on_peer_disconnected(const PeerId& peer) { forget_peer(peer); }

// Backoffs and promises are left alone, so a peer that drops and returns is still held to its
// backoff, while its penalty goes with its state. The peer's own topic list says where to look in
// topic_peers_, so the two must always match.
void Router::forget_peer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (const auto& topic : it->second.topics) {
    if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
      tp->second.erase(peer);
      if (tp->second.empty()) topic_peers_.erase(tp);
    }
  }
  for (auto& [topic, peers] : mesh_) peers.erase(peer);
  for (auto& [topic, peers] : fanout_) peers.erase(peer);
  peers_.erase(it);
  pending_.erase(peer);
}

// Adding a peer again does not count as a change, but still asks for a dial while it is not
// connected.
void Router::add_explicit_peer(const PeerId& peer) {
  if (explicit_peers_.insert(peer).second) ++mesh_changes_;
  if (!peers_.count(peer)) actions_.emplace_back(DialPeer{peer});
}

void Router::remove_explicit_peer(const PeerId& peer) {
  if (explicit_peers_.erase(peer) != 0) ++mesh_changes_;
}

void Router::check_explicit_peers() {
  for (const auto& peer : explicit_peers_) {
    if (!peers_.count(peer)) actions_.emplace_back(DialPeer{peer});
  }
}

// ---------------------------------------------------------------- helpers

template <class Keep>
std::vector<PeerId> Router::random_peers(const std::string& topic, std::size_t n, Keep keep) {
  // Collects the eligible peers, shuffles them and keeps the first n, so each has the same chance.
  // Callers must accept fewer than n, or none.
  std::vector<PeerId> out;
  auto it = topic_peers_.find(topic);
  if (it == topic_peers_.end() || n == 0) return out;
  for (const auto& peer : it->second) {
    if (is_gossip_peer(peer) && keep(peer)) out.push_back(peer);
  }
  std::shuffle(out.begin(), out.end(), rng_);
  if (out.size() > n) out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
  return out;
}

// Queues the message and nothing more. The caller has to put the peer in the mesh itself, or the
// two sides disagree about the link.
void Router::graft(const PeerId& peer, const std::string& topic) {
  pending(peer).control.graft.push_back(ControlGraft{topic});
}

// Starts our own backoff and queues the PRUNE; taking the peer out of the mesh is left to the
// caller. handle_graft() also uses it for peers it never let in.
void Router::prune(const PeerId& peer, const std::string& topic, bool on_unsubscribe) {
  const Duration backoff =
      on_unsubscribe ? Duration(config_.unsubscribe_backoff) : Duration(config_.prune_backoff);
  update_backoff(topic, peer, backoff);
  ControlPrune p{topic, std::nullopt};
  // A gossipsub v1.0 peer would not read it.
  auto* st = find_peer(peer);
  if (st && st->kind == PeerKind::kGossipsubV11) {
    // Sent in whole seconds: the default 60,000 ms becomes 60.
    p.backoff = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
  }
  pending(peer).control.prune.push_back(std::move(p));
}

void Router::update_backoff(const std::string& topic, const PeerId& peer, Duration time) {
  auto& until = backoffs_[topic][peer];
  // A backoff is never shortened: with 40 s left, a new one of 10 s changes nothing, while one of
  // 60 s moves the end.
  until = std::max(until, now() + time);
}

bool Router::in_backoff_with_slack(const std::string& topic, const PeerId& peer) const {
  auto t = backoffs_.find(topic);
  if (t == backoffs_.end()) return false;
  auto p = t->second.find(peer);
  if (p == t->second.end()) return false;
  // With a 1 s heartbeat and a slack of 1, a 60 s backoff holds back our own GRAFTs for 61 s. The
  // margin lets the peer's side run out too, since a GRAFT that arrives early is penalised.
  return p->second + config_.heartbeat_interval * config_.backoff_slack > now();
}

void Router::remove_from_mesh(const PeerId& peer, const std::string& topic,
                              std::optional<std::uint64_t> backoff_secs, bool always_update_backoff) {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;  // backoffs are only kept for topics we are in
  const bool removed = m->second.erase(peer) != 0;
  if (removed) ++mesh_changes_;
  if (removed) log::debug(kLogTarget, "Removing peer {} from the mesh of topic {}", peer.to_string(), topic);
  // An unsubscribe from a peer outside our mesh needs no backoff; a PRUNE sets one either way.
  if (!removed && !always_update_backoff) return;
  Duration time = config_.prune_backoff;
  if (backoff_secs) {
    // The peer's own backoff, within reason: it must not overflow the clock nor
    // keep an entry alive for good.
    time = std::chrono::seconds(std::min<std::uint64_t>(*backoff_secs, kMaxPeerBackoff.count()));
  }
  update_backoff(topic, peer, time);
}

// What was queued for one peer since the last flush travels together, split to keep within
// max_transmit_size. Each RPC is moved out, so pending_ is cleared afterwards.
void Router::flush() {
  for (auto& [peer, rpc] : pending_) {
    if (rpc.empty()) continue;
    for (auto& part : split_rpc(std::move(rpc), config_.max_transmit_size)) {
      actions_.emplace_back(SendRpc{peer, std::move(part)});
    }
  }
  pending_.clear();
}

// Flushes first to pick up anything still queued. The swap empties actions_, so each action is
// handed out once.
std::vector<Action> Router::take_actions() {
  flush();
  std::vector<Action> out;
  out.swap(actions_);
  return out;
}

// ---------------------------------------------------------------- owner calls

bool Router::subscribe(const std::string& topic) {
  if (mesh_.count(topic)) return false;
  log::debug(kLogTarget, "Subscribing to topic {}", topic);
  for (const auto& [peer, st] : peers_) pending(peer).subscriptions.push_back(SubOpts{true, topic});

  // Join: fanout peers first, then random peers of the topic, up to the target.
  std::set<PeerId> added;
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& peer : f->second) {
      if (added.size() >= config_.mesh_n) break;
      if (!explicit_peers_.count(peer) && !in_backoff_with_slack(topic, peer)) added.insert(peer);
    }
    fanout_.erase(f);
    fanout_last_pub_.erase(topic);
  }
  if (added.size() < config_.mesh_n) {
    // Peers already chosen are left out; otherwise they could use up places in the number asked
    // for.
    auto more = random_peers(topic, config_.mesh_n - added.size(), [&](const PeerId& p) {
      return !added.count(p) && !explicit_peers_.count(p) && !in_backoff_with_slack(topic, p);
    });
    added.insert(more.begin(), more.end());
  }
  for (const auto& peer : added) graft(peer, topic);
  // Stored even when nobody was found, because the key itself marks the subscription. The mesh can
  // fill later, as peers subscribe or at a heartbeat.
  mesh_[topic] = std::move(added);
  ++mesh_changes_;
  flush();
  return true;
}

bool Router::unsubscribe(const std::string& topic) {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return false;
  log::debug(kLogTarget, "Unsubscribing from topic {}", topic);
  // Uses the unsubscribe backoff, by default 10 s instead of 60 s, so that we can rejoin the topic
  // sooner.
  for (const auto& peer : m->second) prune(peer, topic, true);
  mesh_.erase(m);
  ++mesh_changes_;
  for (const auto& [peer, st] : peers_) pending(peer).subscriptions.push_back(SubOpts{false, topic});
  flush();
  return true;
}

// The id is not remembered until the size, duplicate and recipient checks have passed, so the same
// data can be published again after kInsufficientPeers. A failed call still uses up a sequence
// number. We need not be subscribed to the topic.
Result<MessageId, PublishError> Router::publish(const std::string& topic, Bytes data) {
  auto message = std::make_shared<RawMessage>();
  message->from = local_peer_.to_bytes();
  message->data = std::move(data);
  message->seqno = seqno_bytes(next_seqno_++);
  message->topic = topic;
  // Signed once the other fields are set, and before the size check, which has to count the
  // signature.
  auto signature = keypair_.sign(signing_bytes(*message));
  message->signature = Bytes(signature.begin(), signature.end());

  // The frame that carries the message alone must fit, or no peer takes it.
  if (!fits_one_frame(config_, *message)) {
    return PublishError::kMessageTooLarge;
  }
  MessageId id = gossip_message_id(*message);
  const TimePoint t = now();
  // The id depends on the data alone, so the same bytes published to another topic within the
  // cache time are a duplicate too.
  if (seen_.contains(id, t)) return PublishError::kDuplicate;

  std::set<PeerId> recipients;
  auto subscribed = topic_peers_.find(topic);
  // Flooding reaches each gossip peer of the topic, so neither mesh nor fanout is consulted and no
  // fanout entry is made.
  if (config_.flood_publish) {
    if (subscribed != topic_peers_.end()) {
      for (const auto& peer : subscribed->second) {
        if (is_gossip_peer(peer)) recipients.insert(peer);
      }
    }
  } else {
    if (subscribed != topic_peers_.end()) {
      for (const auto& peer : subscribed->second) {
        if (explicit_peers_.count(peer) && is_gossip_peer(peer)) recipients.insert(peer);
      }
    }
    if (auto m = mesh_.find(topic); m != mesh_.end()) {
      recipients.insert(m->second.begin(), m->second.end());
    } else {
      auto f = fanout_.find(topic);
      if (f == fanout_.end()) {
        auto chosen =
            random_peers(topic, config_.mesh_n, [&](const PeerId& p) { return !explicit_peers_.count(p); });
        // Kept even if no peer was found: maintain_fanout() can fill it at a heartbeat until
        // fanout_ttl runs out.
        f = fanout_.emplace(topic, std::set<PeerId>(chosen.begin(), chosen.end())).first;
      }
      recipients.insert(f->second.begin(), f->second.end());
      fanout_last_pub_[topic] = t;
    }
  }
  if (recipients.empty()) return PublishError::kInsufficientPeers;

  seen_.insert(id, t);
  published_.insert(id, t);
  // From here the message is read-only, and the recipients' queues share one object instead of
  // copying the data.
  std::shared_ptr<const RawMessage> shared = std::move(message);
  mcache_.put(id, shared);
  for (const auto& peer : recipients) pending(peer).publish.push_back(shared);
  flush();
  return id;
}

// ---------------------------------------------------------------- received RPCs

void Router::handle_rpc(const PeerId& from, Rpc rpc) {
  // The handlers use find_peer(from) without a null test, so this check must come first. Their
  // order matters as well: messages delivered here are marked as seen before the IHAVEs are read,
  // so they are not asked for again, and a topic both grafted and pruned ends outside the mesh.
  if (!peers_.count(from)) return;
  if (!rpc.subscriptions.empty()) handle_subscriptions(from, rpc.subscriptions);
  for (const auto& message : rpc.publish) handle_message(from, message);
  if (!rpc.control.iwant.empty()) handle_iwant(from, rpc.control.iwant);
  if (!rpc.control.ihave.empty()) handle_ihave(from, rpc.control.ihave);
  if (!rpc.control.graft.empty()) handle_graft(from, rpc.control.graft);
  if (!rpc.control.prune.empty()) handle_prune(from, rpc.control.prune);
  flush();
}

void Router::handle_subscriptions(const PeerId& from, std::vector<SubOpts>& subscriptions) {
  auto* st = find_peer(from);
  std::vector<std::string> to_graft;
  for (auto& sub : subscriptions) {
    const std::string& topic = sub.topic_id;
    if (sub.subscribe) {
      if (st->topics.count(topic)) continue;
      // The limits cover the number of topics and their total length. An ignored topic enters
      // neither the peer's list nor topic_peers_, and raises no event.
      if (st->topics.size() >= kMaxTopicsPerPeer || st->topic_bytes + topic.size() > kMaxTopicBytesPerPeer) {
        log::debug(kLogTarget, "Peer {} has too many subscriptions; ignoring {}", from.to_string(), topic);
        continue;
      }
      st->topics.insert(topic);
      st->topic_bytes += topic.size();
      topic_peers_[topic].insert(from);
      // A mesh below its target takes the newcomer at once, as joining would have had
      // it been in the topic then. (Waiting for the heartbeat, which only fills a mesh
      // below mesh_n_low, would leave most nodes of this network with one mesh peer.)
      if (st->kind && !explicit_peers_.count(from) && !in_backoff_with_slack(topic, from)) {
        auto m = mesh_.find(topic);
        if (m != mesh_.end() && m->second.size() < config_.mesh_n && m->second.insert(from).second) {
          ++mesh_changes_;
          to_graft.push_back(topic);
        }
      }
      emit(Subscribed{from, topic});
    } else {
      if (st->topics.erase(topic) == 0) continue;
      // Must take back exactly what was added on subscribing, or the limit drifts away from the
      // topics held.
      st->topic_bytes -= topic.size();
      if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
        tp->second.erase(from);
        if (tp->second.empty()) topic_peers_.erase(tp);
      }
      if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(from);
      // No PRUNE is sent, as the peer has left the topic. If it was in our mesh it gets the prune
      // backoff, which delays a graft should it soon subscribe again.
      remove_from_mesh(from, topic, std::nullopt, false);
      emit(Unsubscribed{from, topic});
    }
  }
  for (const auto& topic : to_graft) graft(from, topic);
}

// Returns the reason for a refusal, or nothing when the message is valid. source and seqno are
// written only on success.
std::optional<std::string> Router::verify(const RawMessage& m, PeerId& source, std::uint64_t& seqno) const {
  if (!m.from) return "no source";
  auto from = PeerId::from_bytes(*m.from);
  if (!from) return "source is not a peer id";
  if (!m.seqno) return "no sequence number";
  if (m.seqno->size() != 8) return "sequence number is not 8 bytes";
  if (!m.signature) return "no signature";
  std::optional<PublicKey> key;
  if (m.key) {
    auto decoded = PublicKey::decode(*m.key);
    if (!decoded) return "key does not parse";
    // Ties the key to the claimed source; without this, a valid signature by some other key would
    // pass.
    if (!from->matches(*decoded)) return "key does not match the source";
    key = std::move(*decoded);
  } else {
    // With no key in the message, it has to come out of the peer id itself.
    key = from->public_key();
    if (!key) return "no key for the source";
  }
  if (!key->verify(signing_bytes(m), *m.signature)) return "bad signature";
  source = std::move(*from);
  seqno = seqno_value(*m.seqno);
  return std::nullopt;
}

void Router::handle_message(const PeerId& from, const std::shared_ptr<const RawMessage>& message) {
  if (!mesh_.count(message->topic)) {
    log::debug(kLogTarget, "Ignoring a message from {} on topic {}: not subscribed", from.to_string(),
               message->topic);
    return;
  }
  MessageId id = gossip_message_id(*message);
  const TimePoint t = now();
  // Seen before: ours coming back, or a duplicate. Checked before the signature
  // so that repeats cost a hash, not a verification.
  if (published_.contains(id, t) || seen_.contains(id, t)) return;
  PeerId source = from;
  std::uint64_t seqno = 0;
  if (auto why = verify(*message, source, seqno)) {
    // Not remembered as seen: a forged copy must not shadow the real message.
    log::debug(kLogTarget, "Rejected message {} from {}: {}", id, from.to_string(), *why);
    return;
  }
  // Catches a message of ours that returns after both caches have dropped its id.
  if (source == local_peer_) {
    log::debug(kLogTarget, "Ignoring our own message {} from {}", id, from.to_string());
    return;
  }
  seen_.insert(id, t);
  // Delivery by anyone settles the promise, so a peer asked for this id is not penalised later.
  promises_.erase(id);
  mcache_.put(id, message);
  emit(Message{from, source, message->data.value_or(Bytes{}), message->topic, id, seqno});
  forward(id, message, from, source);
}

void Router::forward(const MessageId& id, const std::shared_ptr<const RawMessage>& message,
                     const PeerId& from, const PeerId& source) {
  // Takes the mesh plus the explicit peers in the topic. The sender and the source have the
  // message already, so both are removed. handle_rpc() does the flush.
  std::set<PeerId> recipients;
  if (auto m = mesh_.find(message->topic); m != mesh_.end()) recipients = m->second;
  if (auto tp = topic_peers_.find(message->topic); tp != topic_peers_.end()) {
    for (const auto& peer : explicit_peers_) {
      if (tp->second.count(peer) && is_gossip_peer(peer)) recipients.insert(peer);
    }
  }
  recipients.erase(from);
  recipients.erase(source);
  if (!recipients.empty()) log::debug(kLogTarget, "Forwarding message {} to {} peers", id, recipients.size());
  for (const auto& peer : recipients) pending(peer).publish.push_back(message);
}

void Router::handle_iwant(const PeerId& from, const std::vector<ControlIWant>& iwant) {
  std::unordered_set<MessageId> answered;
  for (const auto& want : iwant) {
    for (const auto& id : want.message_ids) {
      // An id repeated within one RPC is answered and counted once.
      if (!answered.insert(id).second) continue;
      auto found = mcache_.get_for_iwant(id, from);
      if (!found) continue;
      // The count includes this request: with a limit of 3, the first three are answered and the
      // fourth is ignored.
      if (found->second > config_.gossip_retransmission) {
        log::debug(kLogTarget, "IWANT: {} asked for {} too many times; ignored", from.to_string(), id);
        continue;
      }
      pending(from).publish.push_back(std::move(found->first));
    }
  }
}

void Router::handle_ihave(const PeerId& from, std::vector<ControlIHave>& ihave) {
  auto* st = find_peer(from);
  // Counts calls, so one RPC with several IHAVE entries counts once. With a limit of 10, the
  // eleventh before the next heartbeat is ignored.
  if (++st->ihave_received > config_.max_ihave_messages) {
    log::debug(kLogTarget, "IHAVE: {} advertised too many times this heartbeat; ignored", from.to_string());
    return;
  }
  if (st->iwant_asked >= config_.max_ihave_length) {
    log::debug(kLogTarget, "IHAVE: {} already advertised too many messages; ignored", from.to_string());
    return;
  }
  const TimePoint t = now();
  std::vector<MessageId> wanted;
  std::unordered_set<MessageId> chosen;
  for (auto& have : ihave) {
    if (!mesh_.count(have.topic_id)) continue;
    for (auto& id : have.message_ids) {
      // Not seen and not already asked of someone.
      if (seen_.contains(id, t) || promises_.count(id)) continue;
      if (chosen.insert(id).second) wanted.push_back(std::move(id));
    }
  }
  if (wanted.empty()) return;
  // At least 1, since wanted is not empty and the limit was checked above. With a limit of 5000
  // and 4990 already asked, 30 wanted ids are cut to 10, and the shuffle makes the choice random.
  const std::size_t ask = std::min(wanted.size(), config_.max_ihave_length - st->iwant_asked);
  std::shuffle(wanted.begin(), wanted.end(), rng_);
  wanted.resize(ask);
  st->iwant_asked += ask;
  // One id of the request is followed up: the peer must deliver it in time.
  const auto& tracked = wanted[std::uniform_int_distribution<std::size_t>(0, wanted.size() - 1)(rng_)];
  // Recorded before wanted is moved away, as tracked refers into it. The other ids leave no
  // promise, so a later IHAVE from another peer can have them asked for again.
  promises_[tracked].try_emplace(from, t + config_.iwant_followup_time);
  pending(from).control.iwant.push_back(ControlIWant{std::move(wanted)});
}

void Router::handle_graft(const PeerId& from, const std::vector<ControlGraft>& grafts) {
  auto* st = find_peer(from);
  const bool is_explicit = explicit_peers_.count(from) != 0;
  const TimePoint t = now();
  std::vector<std::string> to_prune;
  std::set<std::string> unknown;
  const auto prune_backoff_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(config_.prune_backoff).count());
  for (const auto& g : grafts) {
    const std::string& topic = g.topic_id;
    auto m = mesh_.find(topic);
    if (m == mesh_.end()) {
      // The sender thinks we are in the topic (we may have just left it): a PRUNE
      // tells it to drop the link. No backoff is kept for it, so a peer grafting
      // made-up topics leaves nothing behind, and each topic is answered once.
      if (unknown.insert(topic).second) {
        log::debug(kLogTarget, "GRAFT from {} for topic {} we are not in; pruned", from.to_string(), topic);
        ControlPrune p{topic, std::nullopt};
        if (st->kind == PeerKind::kGossipsubV11) p.backoff = prune_backoff_secs;
        pending(from).control.prune.push_back(std::move(p));
      }
      continue;
    }
    // A peer that grafts is in the topic.
    if (!st->topics.count(topic) && st->topics.size() < kMaxTopicsPerPeer &&
        st->topic_bytes + topic.size() <= kMaxTopicBytesPerPeer) {
      st->topics.insert(topic);
      st->topic_bytes += topic.size();
      topic_peers_[topic].insert(from);
    }
    if (is_explicit) {
      log::warn(kLogTarget, "GRAFT: ignoring request from direct peer {}", from.to_string());
      to_prune.push_back(topic);
      continue;
    }
    // Already linked, so there is no reply and no penalty. This is what makes the repeated GRAFT
    // from on_peer_connected() harmless.
    if (m->second.count(from)) continue;
    // The peer is held to the plain backoff, without the slack added for our own GRAFTs.
    auto* until = find_in(backoffs_, topic);
    auto* peer_until = until ? find_in(*until, from) : nullptr;
    if (peer_until && *peer_until > t) {
      // gossipsub v1.1: a GRAFT inside the backoff is pruned again (which extends
      // the backoff) and penalised, twice when it comes right after our PRUNE.
      ++st->penalty;
      // For a backoff of prune_backoff, the end minus that length is the time of our PRUNE. With
      // 60 s and a threshold of 10 s, a PRUNE at 0 s gives 60 + 10 - 60 = 10: a GRAFT at 5 s costs
      // two penalties, one at 30 s costs one.
      if (t < *peer_until + config_.graft_flood_threshold - config_.prune_backoff) ++st->penalty;
      log::debug(kLogTarget, "[Penalty] GRAFT from {} for {} within the backoff", from.to_string(), topic);
      to_prune.push_back(topic);
      continue;
    }
    // An outbound peer is taken even into a full mesh; a heartbeat trims the mesh once it is above
    // mesh_n_high.
    if (m->second.size() >= config_.mesh_n_high && !st->outbound) {
      to_prune.push_back(topic);
      continue;
    }
    log::debug(kLogTarget, "GRAFT: adding {} to the mesh of {}", from.to_string(), topic);
    m->second.insert(from);
    ++mesh_changes_;
  }
  // Done after the loop, so a topic named twice in one RPC is not judged against a backoff that
  // the same RPC caused.
  for (const auto& topic : to_prune) prune(from, topic, false);
}

// For a topic we are in, the backoff is set even if the sender was not in our mesh. No reply is
// sent.
void Router::handle_prune(const PeerId& from, const std::vector<ControlPrune>& prunes) {
  for (const auto& p : prunes) {
    // Peer exchange is off: any peers offered were dropped by the decoder.
    remove_from_mesh(from, p.topic_id, p.backoff, true);
  }
}

// ---------------------------------------------------------------- heartbeat

void Router::heartbeat() {
  ++heartbeat_ticks_;
  ++mesh_changes_;  // the meshes are maintained below
  const TimePoint t = now();

  for (auto topic = backoffs_.begin(); topic != backoffs_.end();) {
    for (auto p = topic->second.begin(); p != topic->second.end();) {
      // The same end as in in_backoff_with_slack(); dropping an entry earlier would let us graft
      // too soon.
      if (p->second + config_.heartbeat_interval * config_.backoff_slack <= t) {
        p = topic->second.erase(p);
      } else {
        ++p;
      }
    }
    topic = topic->second.empty() ? backoffs_.erase(topic) : std::next(topic);
  }
  // The limits in handle_ihave() run from one heartbeat to the next.
  for (auto& [peer, st] : peers_) {
    st.ihave_received = 0;
    st.iwant_asked = 0;
  }
  expire_promises();
  // 0 turns the check off, and has to be tested before the remainder is taken.
  if (config_.check_explicit_peers_ticks != 0 && heartbeat_ticks_ % config_.check_explicit_peers_ticks == 0) {
    check_explicit_peers();
  }
  // Meshes and fanouts are settled before the gossip, which leaves their peers out. The flush then
  // sends a peer its GRAFT, PRUNE and IHAVE together.
  for (auto& [topic, peers] : mesh_) maintain_mesh(topic, peers);
  maintain_fanout();
  emit_gossip();
  flush();
  // Comes last so that the window just filled is still announced. With a history of 5 and 3
  // windows of gossip, a message is up for announcement at the next three heartbeats and dropped
  // at the end of the fifth.
  mcache_.shift();
}

void Router::expire_promises() {
  const TimePoint t = now();
  for (auto it = promises_.begin(); it != promises_.end();) {
    for (auto p = it->second.begin(); p != it->second.end();) {
      if (p->second > t) {
        ++p;
        continue;
      }
      // A disconnected peer has no state to penalise, but its promise is dropped all the same.
      if (auto* st = find_peer(p->first)) {
        ++st->penalty;
        log::debug(kLogTarget, "[Penalty] {} did not deliver {} after its IHAVE", p->first.to_string(),
                   it->first);
      }
      p = it->second.erase(p);
    }
    it = it->second.empty() ? promises_.erase(it) : std::next(it);
  }
}

void Router::maintain_mesh(const std::string& topic, std::set<PeerId>& peers) {
  auto is_outbound = [&](const PeerId& p) {
    auto* st = find_peer(p);
    return st && st->outbound;
  };
  // Fills up to mesh_n, not just to the low mark. With the defaults of 1 and 2, an empty mesh
  // seeks two peers, while a mesh of one is left as it is.
  if (peers.size() < config_.mesh_n_low) {
    auto add = random_peers(topic, config_.mesh_n - peers.size(), [&](const PeerId& p) {
      return !peers.count(p) && !explicit_peers_.count(p) && !in_backoff_with_slack(topic, p);
    });
    for (const auto& p : add) {
      peers.insert(p);
      graft(p, topic);
    }
  }
  if (peers.size() > config_.mesh_n_high) {
    // All scores are equal, so the peers kept are a random pick, keeping at
    // least mesh_outbound_min outbound ones.
    const std::size_t excess = peers.size() - config_.mesh_n;
    // The loop below erases from peers, so it walks a copy.
    std::vector<PeerId> shuffled(peers.begin(), peers.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng_);
    std::size_t outbound =
        static_cast<std::size_t>(std::count_if(shuffled.begin(), shuffled.end(), is_outbound));
    std::size_t removed = 0;
    for (const auto& p : shuffled) {
      if (removed == excess) break;
      if (is_outbound(p)) {
        // At most mesh_outbound_min peers are passed over here. validate() holds that to half of
        // mesh_n, so enough others remain to remove the whole excess.
        if (outbound <= config_.mesh_outbound_min) continue;
        --outbound;
      }
      peers.erase(p);
      prune(p, topic, false);
      ++removed;
    }
  }
  // Adds outbound peers on top of the mesh, even past mesh_n, and removes nobody for them. The
  // default minimum of 0 skips this step.
  if (peers.size() >= config_.mesh_n_low && config_.mesh_outbound_min > 0) {
    const std::size_t outbound =
        static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), is_outbound));
    if (outbound < config_.mesh_outbound_min) {
      auto add = random_peers(topic, config_.mesh_outbound_min - outbound, [&](const PeerId& p) {
        return !peers.count(p) && !explicit_peers_.count(p) && !in_backoff_with_slack(topic, p) &&
               is_outbound(p);
      });
      for (const auto& p : add) {
        peers.insert(p);
        graft(p, topic);
      }
    }
  }
}

void Router::maintain_fanout() {
  const TimePoint t = now();
  for (auto it = fanout_last_pub_.begin(); it != fanout_last_pub_.end();) {
    if (it->second + config_.fanout_ttl < t) {
      // The topic leaves both maps together. Each publish through the fanout restarts its time.
      fanout_.erase(it->first);
      it = fanout_last_pub_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [topic, peers] : fanout_) {
    for (auto p = peers.begin(); p != peers.end();) {
      auto* st = find_peer(*p);
      // Drops peers that have disconnected or left the topic, which makes room for new ones below.
      p = (!st || !st->topics.count(topic)) ? peers.erase(p) : std::next(p);
    }
    if (peers.size() < config_.mesh_n) {
      // A structured binding cannot be captured by name in C++17, hence the extra reference.
      // Backoffs are not consulted, since fanout peers are sent no GRAFT.
      auto add = random_peers(topic, config_.mesh_n - peers.size(), [&, &have = peers](const PeerId& p) {
        return !have.count(p) && !explicit_peers_.count(p);
      });
      peers.insert(add.begin(), add.end());
    }
  }
}

void Router::emit_gossip() {
  // exclude holds the mesh or fanout peers, which are sent the messages themselves and need no
  // announcement.
  auto gossip = [&](const std::string& topic, const std::set<PeerId>& exclude) {
    auto ids = mcache_.gossip_ids(topic);
    if (ids.empty()) return;
    std::vector<PeerId> candidates;
    if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
      for (const auto& p : tp->second) {
        if (!exclude.count(p) && !explicit_peers_.count(p) && is_gossip_peer(p)) candidates.push_back(p);
      }
    }
    // gossipsub v1.1 adaptive gossip: a share of the candidates, at least gossip_lazy.
    const auto share =
        static_cast<std::size_t>(config_.gossip_factor * static_cast<double>(candidates.size()));
    // The share is cut to a whole number: 10 candidates at 0.25 give 2, while 3 give 0 and the
    // minimum of 1 applies.
    const std::size_t n = std::max(config_.gossip_lazy, share);
    std::shuffle(candidates.begin(), candidates.end(), rng_);
    if (candidates.size() > n)
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end());
    std::shuffle(ids.begin(), ids.end(), rng_);
    for (const auto& p : candidates) {
      std::vector<MessageId> peer_ids = ids;
      if (peer_ids.size() > config_.max_ihave_length) {
        // A different share for each peer, so that together they cover more.
        std::shuffle(peer_ids.begin(), peer_ids.end(), rng_);
        peer_ids.resize(config_.max_ihave_length);
      }
      pending(p).control.ihave.push_back(ControlIHave{topic, std::move(peer_ids)});
    }
  };
  // No topic is announced twice: subscribe() erases the fanout entry, and publish() makes one only
  // where there is no mesh.
  for (const auto& [topic, peers] : mesh_) gossip(topic, peers);
  for (const auto& [topic, peers] : fanout_) gossip(topic, peers);
}

// ---------------------------------------------------------------- state

std::vector<std::string> Router::topics() const {
  // A topic whose mesh is empty is listed too.
  std::vector<std::string> out;
  for (const auto& [topic, peers] : mesh_) out.push_back(topic);
  return out;
}

std::vector<PeerId> Router::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  return it == mesh_.end() ? std::vector<PeerId>{}
                           : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<PeerId> Router::fanout_peers(const std::string& topic) const {
  auto it = fanout_.find(topic);
  return it == fanout_.end() ? std::vector<PeerId>{}
                             : std::vector<PeerId>(it->second.begin(), it->second.end());
}

// Unlike random_peers(), this includes peers whose protocol is not known yet.
std::vector<PeerId> Router::topic_peers(const std::string& topic) const {
  auto it = topic_peers_.find(topic);
  return it == topic_peers_.end() ? std::vector<PeerId>{}
                                  : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<std::string> Router::peer_topics(const PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  return {it->second.topics.begin(), it->second.topics.end()};
}

// The end without the slack. It may already be past, since entries stay until a heartbeat removes
// them.
std::optional<TimePoint> Router::backoff_until(const std::string& topic, const PeerId& peer) const {
  auto t = backoffs_.find(topic);
  if (t == backoffs_.end()) return std::nullopt;
  auto p = t->second.find(peer);
  if (p == t->second.end()) return std::nullopt;
  return p->second;
}

// Starts again from 0 after a reconnect, because forget_peer() drops the count.
std::uint64_t Router::behaviour_penalty(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.penalty;
}

// Counts pairs of id and peer, not ids.
std::size_t Router::pending_promises() const {
  std::size_t n = 0;
  for (const auto& [id, peers] : promises_) n += peers.size();
  return n;
}

std::size_t Router::backoff_entries() const {
  std::size_t n = 0;
  for (const auto& [topic, peers] : backoffs_) n += peers.size();
  return n;
}

}  // namespace p2p::gossipsub
