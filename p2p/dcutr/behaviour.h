#pragma once
// DCUtR hole punching: a connection that reached us through a relay is upgraded
// to a direct one. The peer that took the relayed connection in (it listens
// through the relay, most likely behind a NAT) opens a DCUtR stream on it, sends
// CONNECT with its addresses, takes the other side's CONNECT, sends SYNC, waits
// half the round trip it measured and dials the other side's addresses; the other
// side dials back as soon as SYNC arrives, so that both dials cross in the NATs at
// about the same time. A failed dial is tried again with a new exchange, up to
// `max_attempts` in all.
//
//   auto dcutr = std::make_shared<dcutr::Behaviour>(dcutr::Config{});
//   swarm->add_behaviour(dcutr);
//   dcutr->add_candidate(observed);   // also fed by the swarm's address candidates
//
// The addresses sent are the swarm's external addresses and the candidates fed in;
// those a peer sends are dialled through the swarm, so its dial filter applies.
//
// Events, under "dcutr", are Event: the remote peer and either the direct
// connection or why there is none.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime/clock.h"
#include "p2p/dcutr/message.h"
#include "p2p/swarm/dial_outcomes.h"
#include "p2p/swarm/swarm.h"

namespace p2p::dcutr {

struct Config {
  // Exchanges (each ending in a dial) on one relayed connection before giving up.
  std::uint32_t max_attempts = 3;
  // The stream's negotiation and each message of the exchange.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // A dial of the other side's addresses, until it connects or fails.
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(20);
  // Addresses fed with add_candidate(), the oldest dropped past this.
  std::size_t max_candidates = kMaxAddresses;
  quorbelle::runtime::Clock* clock = nullptr;
};

struct Failure {
  enum class Kind {
    kAttemptsExceeded,  // every attempt's dial failed; `attempts` says how many
    kInboundError,      // the exchange on a stream the remote opened failed
    kOutboundError,     // the exchange on our own stream failed
  };
  Kind kind = Kind::kAttemptsExceeded;
  std::uint32_t attempts = 0;
  std::string error;
};

struct Event {
  PeerId remote_peer_id;
  // The direct connection's id, or the failure.
  std::variant<ConnectionId, Failure> result;
  // "Event { remote_peer_id: <id>, result: Ok(<connection>) }", with
  // "Err(AttemptsExceeded(3))", "Err(InboundError(<text>))" or
  // "Err(OutboundError(<text>))" for a failure.
  std::string to_string() const;
};

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config = {});

  std::string_view name() const override { return "dcutr"; }
  std::vector<std::string> protocols() const override { return {kProtocol}; }
  void on_inbound_stream(InboundStream stream) override;
  void on_connection_established(const ConnectionEstablished& event) override;
  void on_connection_closed(const ConnectionClosed& event) override;
  void on_dial_failure(const OutgoingConnectionError& event) override;
  // The swarm's candidates (identify's observed addresses) are taken as our own.
  void on_new_external_addr_candidate(const Multiaddr& address) override { add_candidate(address); }

  // An address others may reach us at directly, sent in our next CONNECTs.
  void add_candidate(const Multiaddr& address);

 private:
  struct Relayed {
    PeerId peer;
    bool dialer = false;      // we dialled through the relay (we answer the exchange)
    bool exchanging = false;  // an exchange runs on it now
    std::uint32_t dials = 0;  // our dials of its exchanges still going
  };

  static Task<void> punch(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId relayed,
                          PeerId peer);
  static Task<void> answer(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in);
  // Dials `peer` at `addresses` and waits for the connection, or the failure.
  static Task<Result<ConnectionId>> dial(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                                         PeerId peer, std::vector<Multiaddr> addresses);
  static Task<void> report(std::shared_ptr<Swarm> swarm, ConnectionId relayed, Event event);

  std::vector<Multiaddr> own_addresses(const Swarm& swarm) const;
  // What a peer sent, fit to be dialled: addresses with an IP, not through a relay,
  // naming no other peer, without their /p2p.
  static std::vector<Multiaddr> dialable(const PeerId& peer, const std::vector<Multiaddr>& addresses);

  Config config_;
  quorbelle::runtime::Clock* clock_;
  std::deque<Multiaddr> candidates_;
  std::map<ConnectionId, Relayed> relayed_;
  DialOutcomes dials_;
};

}  // namespace p2p::dcutr
