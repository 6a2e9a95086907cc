/*
 * Finds out whether this node can be reached from outside, and does the same service for its
 * peers. On the client side a timed loop picks a connected peer, sends it our addresses and feeds
 * its verdict into a status with a confidence counter, which also decides the swarm's external
 * address. On the server side an inbound stream is counted against its connection, its request is
 * vetted, the client is dialled back on a fresh port and the outcome is written back. Both sides
 * share the table of open connections, the probe id counter and the clock, and they report each
 * step as swarm events. The coroutines take shared pointers to the behaviour and the swarm, so
 * both stay alive across every suspension.
 */
#include "p2p/autonat/autonat.h"

#include <algorithm>
#include <set>

#include "core/io/stream_end.h"
#include "core/log/log.h"
#include "core/runtime/timeout.h"

namespace p2p::autonat {

namespace {

using quorbelle::Error;
using quorbelle::ErrorCode;

constexpr const char* kLogTarget = "libp2p_autonat";

std::string status_name(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::kOk: return "OK";
    case ResponseStatus::kDialError: return "E_DIAL_ERROR";
    case ResponseStatus::kDialRefused: return "E_DIAL_REFUSED";
    case ResponseStatus::kBadRequest: return "E_BAD_REQUEST";
    case ResponseStatus::kInternalError: return "E_INTERNAL_ERROR";
  }
  return "unknown";
}

std::string join(const std::vector<Multiaddr>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a.to_string();
  }
  return out;
}

// Builds a negative answer. The text travels to the client along with the status, and serve also
// copies both into the error event.
DialResponse refusal(ResponseStatus status, std::string text) {
  DialResponse r;
  r.status = status;
  r.status_text = std::move(text);
  return r;
}

}  // namespace

// True for an address worth dialling from the public internet. The byte tests drop special ranges
// that is_private may not cover. For example, masking the second byte with 0xfe clears its lowest
// bit, so 18 (0x12) and 19 (0x13) both match, while 20 does not.
bool is_global(const boost::asio::ip::address& address) {
  if (address.is_unspecified() || address.is_multicast() || p2p::is_loopback(address) ||
      p2p::is_private(address))
    return false;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return b[0] != 0 && b[0] < 240 && !(b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) &&
           !(b[0] == 198 && (b[1] & 0xfe) == 18) && !(b[0] == 198 && b[1] == 51 && b[2] == 100) &&
           !(b[0] == 203 && b[1] == 0 && b[2] == 113);
  }
  auto v6 = address.to_v6();
  // An IPv4 address wrapped in IPv6 is judged by the IPv4 rules, otherwise a private one in mapped
  // form would get past the only IPv6 prefix tested below. The call recurses once at most, since
  // the inner address is plain IPv4.
  if (v6.is_v4_mapped()) return is_global(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8);
}

// The public case leaves the switch by break, because it alone has an address to append; a missing
// address prints as empty parentheses.
std::string NatStatus::to_string() const {
  switch (kind) {
    case Kind::kUnknown: return "Unknown";
    case Kind::kPrivate: return "Private";
    case Kind::kPublic: break;
  }
  return "Public(" + (address ? address->to_string() : std::string()) + ")";
}

std::string InboundProbe::to_string() const {
  std::string head = "probe_id: " + std::to_string(probe_id) + ", peer: " + peer.to_string();
  switch (kind) {
    case Kind::kRequest: return "Request { " + head + ", addresses: [" + join(addresses) + "] }";
    case Kind::kResponse:
      return "Response { " + head + ", address: " + (address ? address->to_string() : std::string()) + " }";
    case Kind::kError: break;
  }
  return "Error { " + head + ", error: " + status_name(status) + "(" + error + ") }";
}

std::string OutboundProbe::to_string() const {
  std::string head = "probe_id: " + std::to_string(probe_id);
  if (peer) head += ", peer: " + peer->to_string();
  switch (kind) {
    case Kind::kRequest: return "Request { " + head + " }";
    case Kind::kResponse:
      return "Response { " + head + ", address: " + (address ? address->to_string() : std::string()) + " }";
    case Kind::kError: break;
  }
  std::string why;
  switch (failure) {
    case Failure::kNoServer: why = "NoServer"; break;
    case Failure::kNoAddresses: why = "NoAddresses"; break;
    case Failure::kOutboundRequest: why = "OutboundRequest(" + error + ")"; break;
    case Failure::kResponse:
      why = "Response(" + status_name(status) + (error.empty() ? "" : ": " + error) + ")";
      break;
  }
  return "Error { " + head + ", error: " + why + " }";
}

// The clock is kept as a bare pointer, so one passed in the config must outlive this object and
// its coroutines. Without one, the system clock is used.
Behaviour::Behaviour(Config config) : config_(std::move(config)) {
  clock_ = config_.clock ? config_.clock : &quorbelle::runtime::system_clock();
}

void Behaviour::on_attached(Swarm& swarm) {
  swarm.spawn(client_loop(shared_from_this(), swarm.shared_from_this()));
}

// Candidates are kept in order of arrival without duplicates. Past the limit the oldest goes
// first, and adding a known address again does not make it newer.
void Behaviour::add_candidate(const Multiaddr& address) {
  if (std::find(candidates_.begin(), candidates_.end(), address) != candidates_.end()) return;
  candidates_.push_back(address);
  while (candidates_.size() > config_.max_candidates) candidates_.pop_front();
}

// Asks for a probe ahead of the loop's schedule. It does nothing while a probe is running or once
// the swarm is gone.
void Behaviour::probe_now() {
  auto swarm = this->swarm();
  if (swarm && !probing_) swarm->spawn(probe(shared_from_this(), swarm));
}

void Behaviour::on_connection_established(const ConnectionEstablished& event) {
  // A circuit marker on either end makes the link relayed. Such a link is neither chosen as a
  // server nor dialled back, since its remote address is not the peer's own.
  Link link{event.peer, event.endpoint.remote_address(), false, 0};
  link.relayed = event.endpoint.remote_address().has(proto::kP2pCircuit) ||
                 event.endpoint.local_addr.has(proto::kP2pCircuit);
  links_.insert_or_assign(event.connection_id, std::move(link));
  // The dial-back helper needs both this event and the dial failure one, as they tell it how its
  // pending dials ended.
  dial_backs_.on_connection_established(event);
}

void Behaviour::on_connection_closed(const ConnectionClosed& event) { links_.erase(event.connection_id); }

void Behaviour::on_dial_failure(const OutgoingConnectionError& event) { dial_backs_.on_dial_failure(event); }

// Relayed addresses and those without an IP, such as DNS names, are turned down whatever the
// config says; only the global test can be switched off.
bool Behaviour::usable_address(const Multiaddr& address) const {
  if (address.has(proto::kP2pCircuit)) return false;
  auto ip = address.ip();
  if (!ip) return false;
  return !config_.only_global_ips || is_global(*ip);
}

// ---- client

Task<void> Behaviour::client_loop(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm) {
  auto& clock = *self->clock_;
  Status slept = co_await clock.sleep(self->config_.boot_delay);
  // A failed sleep is the loop's way out, here and at the end of each round.
  if (!slept) co_return;
  for (;;) {
    if (!self->probing_) co_await probe(self, swarm);
    // A status confirmed up to the maximum is rechecked at the refresh interval; anything less
    // certain is tried again at the retry interval. The choice is made after the probe, so its
    // result already counts.
    auto wait = self->confidence_ >= self->config_.confidence_max ? self->config_.refresh_interval
                                                                  : self->config_.retry_interval;
    Status again = co_await clock.sleep(wait);
    if (!again) co_return;
  }
}

// Returns the first connected peer that qualifies, in the table's order. The throttle goes by peer
// and not by connection, so a second link to a peer asked recently does not make it eligible
// again.
std::optional<PeerId> Behaviour::pick_server(const Swarm& swarm) const {
  auto now = clock_->now();
  for (const auto& [id, link] : links_) {
    if (link.relayed || link.peer == swarm.local_peer_id()) continue;
    if (config_.only_global_ips) {
      auto ip = link.remote.ip();
      if (!ip || !is_global(*ip)) continue;
    }
    auto asked = asked_.find(link.peer);
    if (asked != asked_.end() && now - asked->second < config_.throttle_server_period) continue;
    return link.peer;
  }
  return std::nullopt;
}

std::vector<Multiaddr> Behaviour::probe_addresses(const Swarm& swarm) const {
  std::vector<Multiaddr> out;
  std::set<Multiaddr> seen;
  // Filters and deduplicates on the form without the peer id, so the same address with and without
  // that suffix takes one place.
  auto take = [&](const Multiaddr& a) {
    Multiaddr bare = a.without_p2p();
    if (bare.has(proto::kP2pCircuit) || bare.ip() == std::nullopt) return;
    if (auto ip = bare.ip(); ip->is_unspecified()) return;
    if (out.size() < kMaxDialAddresses && seen.insert(bare).second) out.push_back(std::move(bare));
  };
  // The order is a ranking: once the limit is reached later addresses are dropped, so external
  // addresses come before candidates, and listen addresses fill what is left.
  for (const auto& a : swarm.external_addresses()) take(a);
  for (const auto& a : candidates_) take(a);
  for (const auto& a : swarm.listen_addresses()) take(a);
  return out;
}

void Behaviour::report(Swarm& swarm, OutboundProbe probe) {
  quorbelle::log::debug(kLogTarget, "Outbound probe: {}", probe.to_string());
  swarm.emit(BehaviourEvent{"autonat", Event(std::move(probe))});
}

// One request and one reply on a new stream. It sets no time limit of its own; probe wraps it in a
// timeout.
Task<Result<DialResponse>> Behaviour::ask(std::shared_ptr<Swarm> swarm, PeerId server, Dial dial) {
  // Two proposals of the one protocol make the negotiation eager, so that a peer
  // without AutoNAT is told apart from a stream that failed later.
  std::vector<std::string> proposals{kProtocol, kProtocol};
  auto negotiated = co_await swarm->open_stream(server, std::move(proposals));
  if (!negotiated) co_return negotiated.error();
  auto& stream = *negotiated->stream;
  Status sent = co_await write_message(stream, encode_dial(dial));
  if (!sent) co_return sent.error();
  auto reply = co_await read_message(stream);
  if (!reply) co_return reply.error();
  if (!reply->response)
    co_return Error(ErrorCode::kInvalidData, "autonat: a Dial where a DialResponse was due");
  (void)co_await stream.close_write();
  co_return std::move(*reply->response);
}

Task<void> Behaviour::probe(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm) {
  self->probing_ = true;
  // Clears the flag on each early return, and also if the coroutine is destroyed while suspended.
  // Left set, it would stop the loop and probe_now from ever probing again.
  struct Done {
    Behaviour& b;
    ~Done() { b.probing_ = false; }
  } done{*self};
  ProbeId id = ++self->last_probe_id_;
  auto server = self->pick_server(*swarm);
  if (!server) {
    OutboundProbe e{OutboundProbe::Kind::kError, id};
    e.failure = OutboundProbe::Failure::kNoServer;
    self->report(*swarm, std::move(e));
    co_return;
  }
  auto addresses = self->probe_addresses(*swarm);
  if (addresses.empty()) {
    OutboundProbe e{OutboundProbe::Kind::kError, id, server};
    e.failure = OutboundProbe::Failure::kNoAddresses;
    self->report(*swarm, std::move(e));
    co_return;
  }
  // Servers asked longer ago than the throttle period need not be remembered.
  std::erase_if(self->asked_, [&](const auto& entry) {
    return self->clock_->now() - entry.second >= self->config_.throttle_server_period;
  });
  // Noted before the request goes out, so a server that times out or refuses is throttled too and
  // the next probe moves on to another peer.
  self->asked_[*server] = self->clock_->now();
  self->report(*swarm, OutboundProbe{OutboundProbe::Kind::kRequest, id, server});

  auto local = swarm->local_peer_id().to_bytes();
  Dial dial{Bytes(local.begin(), local.end()), std::move(addresses)};
  auto reply = co_await quorbelle::runtime::timeout(*self->clock_, self->config_.timeout,
                                                    ask(swarm, *server, std::move(dial)));
  // Covers both an expired timeout and an error from ask. Neither tells anything about our
  // reachability, so the status and its confidence stay as they were.
  if (!reply) {
    OutboundProbe e{OutboundProbe::Kind::kError, id, server};
    e.failure = OutboundProbe::Failure::kOutboundRequest;
    e.error = reply.error().to_string();
    self->report(*swarm, std::move(e));
    co_return;
  }
  if (reply->status == ResponseStatus::kOk) {
    // An OK that names no address cannot become a public status, so it is reported as a failed
    // request and not settled.
    if (!reply->address) {
      OutboundProbe e{OutboundProbe::Kind::kError, id, server};
      e.failure = OutboundProbe::Failure::kOutboundRequest;
      e.error = "OK without an address";
      self->report(*swarm, std::move(e));
      co_return;
    }
    OutboundProbe r{OutboundProbe::Kind::kResponse, id, server, reply->address};
    self->report(*swarm, std::move(r));
    self->settle(*swarm, NatStatus{NatStatus::Kind::kPublic, reply->address});
    co_return;
  }
  OutboundProbe e{OutboundProbe::Kind::kError, id, server};
  e.failure = OutboundProbe::Failure::kResponse;
  e.status = reply->status;
  e.error = reply->status_text;
  self->report(*swarm, std::move(e));
  // Only a failed dial-back says anything about our reachability.
  if (reply->status == ResponseStatus::kDialError)
    self->settle(*swarm, NatStatus{NatStatus::Kind::kPrivate, {}});
}

// Weighs one result against the current status. An equal result raises the confidence up to the
// maximum, and a contrary one lowers it until it is zero, when the next contrary one replaces the
// status. With confidence 2, two contrary results bring it to 1 and 0, and the third makes the
// change. The new status starts at confidence 0, so the first result after an unknown start is
// taken at once.
void Behaviour::settle(Swarm& swarm, NatStatus result) {
  if (result == status_) {
    if (confidence_ < config_.confidence_max) ++confidence_;
    return;
  }
  // A different public address skips the countdown and replaces the old one immediately, with the
  // confidence kept.
  bool both_public = result.kind == NatStatus::Kind::kPublic && status_.kind == NatStatus::Kind::kPublic;
  if (!both_public && confidence_ > 0) {
    --confidence_;
    return;
  }
  NatStatus old = std::move(status_);
  status_ = std::move(result);
  // The old address is withdrawn before the new one is added, so the swarm holds no more than one
  // external address from here.
  if (old.address) swarm.remove_external_address(*old.address);
  if (status_.address) swarm.add_external_address(*status_.address);
  // Another public address is no change of reachability.
  if (both_public) return;
  quorbelle::log::debug(kLogTarget, "NAT status changed: {} -> {}", old.to_string(), status_.to_string());
  swarm.emit(BehaviourEvent{"autonat", Event(StatusChanged{std::move(old), status_})});
}

// ---- server

void Behaviour::on_inbound_stream(InboundStream in) {
  auto swarm = this->swarm();
  if (!swarm) return;
  auto link = links_.find(in.connection_id);
  if (link == links_.end()) return;
  if (link->second.inbound_streams >= config_.max_concurrent_streams) {
    quorbelle::log::debug(kLogTarget, "Refusing an AutoNAT stream from {}: {} already open",
                          in.peer.to_string(), link->second.inbound_streams);
    return;  // dropping the stream resets it
  }
  // Counted before serve is spawned, so that several streams arriving together cannot all pass the
  // limit. The Release guard in serve takes the count back.
  ++link->second.inbound_streams;
  swarm->spawn(serve(shared_from_this(), swarm, std::move(in)));
}

// A sliding window over the dial-backs granted lately. Entries are appended in time order, so
// expiry only has to look at the front. The limit for all clients is tested first, then the peer's
// own: with a peer limit of 3, the fourth request within the period is refused. Refusals are not
// recorded, so they do not prolong the wait.
bool Behaviour::admit_client(const PeerId& peer) {
  auto now = clock_->now();
  while (!served_.empty() && now - served_.front().first >= config_.throttle_clients_period)
    served_.pop_front();
  if (served_.size() >= config_.throttle_clients_global_max) return false;
  auto mine = std::count_if(served_.begin(), served_.end(), [&](const auto& s) { return s.second == peer; });
  if (static_cast<std::size_t>(mine) >= config_.throttle_clients_peer_max) return false;
  served_.emplace_back(now, peer);
  return true;
}

Task<Result<Multiaddr>> Behaviour::dial_back(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                                             PeerId peer, std::vector<Multiaddr> addresses) {
  DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(addresses);
  // The client is connected to us already, so a condition that skips connected peers would prevent
  // the very dial that makes the test.
  opts.condition = PeerCondition::kAlways;
  // Keeps the dial to the vetted addresses; others known for this peer could succeed and prove
  // nothing about the ones asked for.
  opts.extend_addresses_through_behaviour = false;
  // Not from our listening port: the peer's own connection to us opened its NAT
  // towards that port, and a dial-back through that opening would tell a peer
  // behind a NAT that it is public.
  opts.new_port = true;
  auto reached = co_await self->dial_backs_.dial(swarm, std::move(opts), *self->clock_, self->config_.timeout);
  if (!reached) co_return reached.error();
  co_return std::move(reached->address);
}

// Turns a read result into the addresses to dial or a refusal. The cheap checks on message, link
// and identity come before admit_client, so a request failing them uses up none of the client's
// quota.
std::variant<std::vector<Multiaddr>, Behaviour::Refusal> Behaviour::vet(const InboundStream& in,
                                                                        const Result<Message>& request) {
  using R = ResponseStatus;
  if (!request) return Refusal{R::kBadRequest, request.error().message()};
  if (!request->dial) return Refusal{R::kBadRequest, "a DialResponse where a Dial was due"};
  auto link = links_.find(in.connection_id);
  // The connection may have closed while the request was being read, so the link is looked up
  // again by id rather than carried over from on_inbound_stream.
  if (link == links_.end()) return Refusal{R::kInternalError, "connection closed"};
  if (link->second.relayed) return Refusal{R::kDialRefused, "refusing to dial back over a relay"};
  auto observed = link->second.remote.ip();
  if (!observed || !usable_address(link->second.remote))
    return Refusal{R::kDialRefused, "the peer's address is not global"};
  const Bytes& claimed = request->dial->peer_id;
  // An empty peer id is accepted, as the connection already tells who the peer is; a wrong one is
  // a bad request.
  if (!claimed.empty() && claimed != in.peer.to_bytes()) {
    return Refusal{R::kBadRequest, "peer id does not match the connection"};
  }
  if (!admit_client(in.peer)) return Refusal{R::kDialRefused, "too many dial-back requests"};
  // Only addresses at the IP the peer reached us from: a client cannot make us
  // dial anyone else.
  std::vector<Multiaddr> addresses;
  for (const auto& a : request->dial->addresses) {
    if (addresses.size() >= config_.max_peer_addresses) break;
    auto peer = a.peer_id();
    if (peer && *peer != in.peer) continue;
    Multiaddr bare = a.without_p2p();
    // Only the IP must match the observed one, the port may differ: the client dialled out from
    // some port but listens on another. An address with no IP compares unequal and is dropped too.
    if (bare.has(proto::kP2pCircuit) || bare.ip() != observed) continue;
    if (std::find(addresses.begin(), addresses.end(), bare) == addresses.end())
      addresses.push_back(std::move(bare));
  }
  if (addresses.empty()) return Refusal{R::kDialRefused, "no addresses to dial back"};
  return addresses;
}

Task<void> Behaviour::report_inbound(std::shared_ptr<Swarm> swarm, ConnectionId id, InboundProbe probe) {
  quorbelle::log::debug(kLogTarget, "Inbound probe: {}", probe.to_string());
  // Unlike report on the client side, this waits on the connection's event_room before emitting,
  // so serve is suspended here and the connection may be gone when it resumes.
  co_await swarm->event_room(id);
  swarm->emit(id, BehaviourEvent{"autonat", Event(std::move(probe))});
}

Task<void> Behaviour::serve(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in) {
  // Gives back the stream's place however serve ends. The link is searched by id again because
  // closing the connection erases it, and a kept reference would then dangle.
  struct Release {
    Behaviour& b;
    ConnectionId id;
    ~Release() {
      if (auto it = b.links_.find(id); it != b.links_.end() && it->second.inbound_streams > 0) {
        --it->second.inbound_streams;
      }
    }
  } release{*self, in.connection_id};
  auto request =
      co_await quorbelle::runtime::timeout(*self->clock_, self->config_.timeout, read_message(*in.stream));
  // A stream that ended or stalled before its request gets no answer.
  if (!request && request.error().code() != ErrorCode::kInvalidData) co_return;
  ProbeId id = ++self->last_probe_id_;
  auto vetted = self->vet(in, request);
  DialResponse response;
  if (auto* refused = std::get_if<Refusal>(&vetted)) {
    response = refusal(refused->status, refused->text);
  } else {
    auto& addresses = std::get<std::vector<Multiaddr>>(vetted);
    // The event takes a copy of the addresses, since the list itself is moved into the dial-back
    // afterwards.
    InboundProbe asked{InboundProbe::Kind::kRequest, id, in.peer, addresses};
    co_await report_inbound(swarm, in.connection_id, std::move(asked));
    auto reached = co_await dial_back(self, swarm, in.peer, std::move(addresses));
    if (reached) {
      // Copied into the response first, because the next line moves the address into the event.
      // The status is left at its default, which the test below has to see as kOk.
      response.address = *reached;
      InboundProbe done{InboundProbe::Kind::kResponse, id, in.peer, {}, std::move(*reached)};
      co_await report_inbound(swarm, in.connection_id, std::move(done));
    } else {
      response = refusal(ResponseStatus::kDialError, reached.error().message());
    }
  }
  // Refusals by vet and failed dial-backs meet here, so each gives one error event before the
  // answer is sent.
  if (response.status != ResponseStatus::kOk) {
    InboundProbe e{InboundProbe::Kind::kError, id, in.peer};
    e.status = response.status;
    e.error = response.status_text;
    co_await report_inbound(swarm, in.connection_id, std::move(e));
  }
  Status sent = co_await write_message(*in.stream, encode_response(response));
  // The stream is finished only after a complete write, and under the same time limit, so a client
  // that does not close its end cannot hold the place for long.
  if (sent) co_await quorbelle::io::finish(*in.stream, *self->clock_, self->config_.timeout);
}

}  // namespace p2p::autonat
