#pragma once
// The node's connection upgrade over TCP: private network (pnet), then
// multistream-select "/noise", Noise with the identity key, multistream-select
// "/yamux/1.0.0" and yamux. The dialer proposes lazily: it does not wait for the
// listener's confirmation before it starts the next layer. A circuit through a
// relay (RawConnection::relayed) gets no pnet layer: the connection to the relay
// that carries it has one.
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/dns/resolver.h"
#include "p2p/noise/noise.h"
#include "p2p/quic/connection.h"
#include "p2p/pnet/pnet.h"
#include "p2p/swarm/swarm.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/tcp/tcp_transport.h"
#include "p2p/yamux/session.h"

namespace p2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

class SecureUpgrader final : public Upgrader {
 public:
  // Without `psk` the pnet layer is left out (for peers of an open network).
  SecureUpgrader(noise::NoiseConfig noise, std::optional<pnet::PreSharedKey> psk, yamux::Config yamux = {})
      : noise_(std::move(noise)), psk_(std::move(psk)), yamux_(yamux) {}

  Task<Result<UpgradedConnection>> upgrade(RawConnection raw, Role role) override;

 private:
  noise::NoiseConfig noise_;
  std::optional<pnet::PreSharedKey> psk_;
  yamux::Config yamux_;
};

struct TcpSwarmOptions {
  std::optional<pnet::PreSharedKey> psk;
  SwarmConfig swarm;
  yamux::Config yamux;
  tcp::TcpConfig tcp;
  // Addresses the node may dial; the node's own filter by default.
  FilteredTransport::Filter dial_filter;
  // QUIC v1 beside TCP, behind the same dial filter (no private-network key).
  bool quic = false;
  quic::QuicConfig quic_config;
  // Lookups of /dns, /dns4, /dns6 and /dnsaddr addresses; the system's resolver
  // configuration when null (which must then be readable).
  std::shared_ptr<dns::Resolver> resolver;
};

// A swarm on TCP with the full upgrade (and on QUIC when asked), identified by
// `identity`; names in addresses are resolved before the dial filter sees them.
// `relay` (the relay client's transport) dials and listens on circuits through
// relays beside those; their connections are upgraded alike, without pnet.
Result<std::shared_ptr<Swarm>> build_tcp_swarm(const boost::asio::any_io_executor& executor,
                                               const Ed25519KeyPair& identity, TcpSwarmOptions options,
                                               std::unique_ptr<Transport> relay = nullptr);

}  // namespace p2p
