#pragma once
// AutoNAT v1 in both roles. As a client the node asks connected peers, one at a
// time, to dial it back at its addresses and settles its NAT status from their
// answers: a status changes only once the answers against it outweigh the
// confidence gathered for it. As a server it dials back others' addresses, only
// those at the IP address their connection comes from, within rate limits, and
// from a port of its own rather than a listening one.
//
//   auto autonat = std::make_shared<autonat::Behaviour>(autonat::Config{});
//   swarm->add_behaviour(autonat);   // the first probe follows after boot_delay
//
// Its events, under the name "autonat", are the variant Event below. A confirmed
// public address is added to the swarm's external addresses, and removed again
// when the status leaves it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/runtime/clock.h"
#include "p2p/autonat/message.h"
#include "p2p/swarm/dial_outcomes.h"
#include "p2p/swarm/swarm.h"

namespace p2p::autonat {

inline constexpr const char* kProtocol = "/qrbl3/autonat/1.0.0";

struct Config {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::chrono::milliseconds boot_delay = std::chrono::seconds(10);
  // Between probes once the status is confident, and while it is not yet.
  std::chrono::milliseconds refresh_interval = std::chrono::seconds(60);
  std::chrono::milliseconds retry_interval = std::chrono::seconds(30);
  std::uint32_t confidence_max = 3;
  // A server is asked again only after this long.
  std::chrono::milliseconds throttle_server_period = std::chrono::seconds(90);
  // Servers, and clients served, only when their connection comes from a global IP
  // address.
  bool only_global_ips = true;
  // As a server: addresses dialled per request, and requests answered per period,
  // in total and per peer.
  std::size_t max_peer_addresses = 16;
  std::size_t throttle_clients_global_max = 30;
  std::size_t throttle_clients_peer_max = 3;
  std::chrono::milliseconds throttle_clients_period = std::chrono::seconds(1);
  // Inbound AutoNAT streams served at once on one connection; more are reset.
  std::size_t max_concurrent_streams = 100;
  // Addresses fed with add_candidate(), the oldest dropped past this.
  std::size_t max_candidates = 32;
  quorbelle::runtime::Clock* clock = nullptr;
};

struct NatStatus {
  enum class Kind { kUnknown, kPublic, kPrivate };
  Kind kind = Kind::kUnknown;
  std::optional<Multiaddr> address;  // kPublic: the address a server reached
  // "Unknown", "Private", "Public(<address>)".
  std::string to_string() const;
  bool operator==(const NatStatus&) const = default;
};

// Whether the address is reachable across the internet: neither loopback, private,
// unspecified, multicast or broadcast, nor set aside for documentation,
// benchmarking or the IETF.
bool is_global(const boost::asio::ip::address& address);

using ProbeId = std::uint64_t;

// A peer asked us to dial it back: the request with the addresses we dial, then
// the address reached, or the error we answered with.
struct InboundProbe {
  enum class Kind { kRequest, kResponse, kError };
  Kind kind = Kind::kRequest;
  ProbeId probe_id = 0;
  PeerId peer;
  std::vector<Multiaddr> addresses;  // kRequest
  std::optional<Multiaddr> address;  // kResponse
  ResponseStatus status = ResponseStatus::kOk;  // kError: what the peer was told
  std::string error;                            // kError
  std::string to_string() const;
};

// We asked a server to dial us back: the request, then the server's answer or the
// reason the probe ended without one.
struct OutboundProbe {
  enum class Kind { kRequest, kResponse, kError };
  enum class Failure {
    kNoServer,         // no connected peer may be asked now
    kNoAddresses,      // we have no address to be dialled at
    kOutboundRequest,  // the stream failed, timed out or the peer lacks the protocol
    kResponse,         // the server answered with an error status
  };
  Kind kind = Kind::kRequest;
  ProbeId probe_id = 0;
  std::optional<PeerId> peer;        // absent for kNoServer
  std::optional<Multiaddr> address;  // kResponse
  Failure failure = Failure::kNoServer;  // kError
  ResponseStatus status = ResponseStatus::kOk;  // kError kResponse
  std::string error;                            // kError
  std::string to_string() const;
};

struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};

using Event = std::variant<InboundProbe, OutboundProbe, StatusChanged>;

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config = {});

  std::string_view name() const override { return "autonat"; }
  std::vector<std::string> protocols() const override { return {kProtocol}; }
  void on_attached(Swarm& swarm) override;
  void on_inbound_stream(InboundStream stream) override;
  void on_connection_established(const ConnectionEstablished& event) override;
  void on_connection_closed(const ConnectionClosed& event) override;
  void on_dial_failure(const OutgoingConnectionError& event) override;
  // The swarm's candidates (identify's observed addresses) are taken as our own.
  void on_new_external_addr_candidate(const Multiaddr& address) override { add_candidate(address); }

  // An address others may reach us at (identify's observed address, a mapped
  // port); sent in the next probes besides the listen and external addresses.
  void add_candidate(const Multiaddr& address);
  // Runs a probe now rather than at the next interval.
  void probe_now();

  const NatStatus& nat_status() const { return status_; }
  std::uint32_t confidence() const { return confidence_; }

 private:
  struct Link {
    PeerId peer;
    Multiaddr remote;  // the remote's address as this connection sees it
    bool relayed = false;
    std::size_t inbound_streams = 0;
  };

  static Task<void> client_loop(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm);
  static Task<void> probe(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm);
  static Task<Result<DialResponse>> ask(std::shared_ptr<Swarm> swarm, PeerId server, Dial dial);
  static Task<void> serve(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, InboundStream in);
  struct Refusal {
    ResponseStatus status;
    std::string text;
  };
  // The addresses to dial back for a request, or why it is refused.
  std::variant<std::vector<Multiaddr>, Refusal> vet(const InboundStream& in, const Result<Message>& request);
  static Task<void> report_inbound(std::shared_ptr<Swarm> swarm, ConnectionId id, InboundProbe probe);
  static Task<Result<Multiaddr>> dial_back(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm,
                                           PeerId peer, std::vector<Multiaddr> addresses);

  bool usable_address(const Multiaddr& address) const;
  std::optional<PeerId> pick_server(const Swarm& swarm) const;
  std::vector<Multiaddr> probe_addresses(const Swarm& swarm) const;
  // False when the peer (or everyone) has used up its requests of this period.
  bool admit_client(const PeerId& peer);
  void report(Swarm& swarm, OutboundProbe probe);
  void settle(Swarm& swarm, NatStatus result);

  Config config_;
  quorbelle::runtime::Clock* clock_;
  NatStatus status_;
  std::uint32_t confidence_ = 0;
  ProbeId last_probe_id_ = 0;
  bool probing_ = false;
  std::deque<Multiaddr> candidates_;
  std::map<ConnectionId, Link> links_;
  std::unordered_map<PeerId, quorbelle::runtime::TimePoint> asked_;  // servers, by when we last asked
  std::deque<std::pair<quorbelle::runtime::TimePoint, PeerId>> served_;  // requests of the current period
  DialOutcomes dial_backs_;
};

}  // namespace p2p::autonat
