#pragma once
// QUIC as one of the swarm's transports. A QUIC connection comes secured (the
// libp2p TLS handshake names the remote peer) and multiplexed, so its raw
// connection carries `secured` and the swarm skips its upgrader for it.
#include <memory>

#include "p2p/quic/quic_transport.h"
#include "p2p/transport/muxer.h"
#include "p2p/transport/transport.h"

namespace p2p {

class QuicSwarmTransport final : public Transport {
 public:
  explicit QuicSwarmTransport(std::shared_ptr<quic::QuicTransport> quic) : quic_(std::move(quic)) {}
  // "/ip4|ip6/<ip>/udp/<port>/quic-v1"; other addresses are not supported.
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) override;
  // Completes after the QUIC handshake.
  Task<Result<RawConnection>> dial(const Multiaddr& address) override;
  // From the QUIC transport's dialling socket rather than a listening one.
  Task<Result<RawConnection>> dial_from_new_port(const Multiaddr& address) override;

 private:
  Task<Result<RawConnection>> dial_with(const Multiaddr& address, bool new_port);
  std::shared_ptr<quic::QuicTransport> quic_;
};

// A QUIC connection behind the swarm's interface.
std::shared_ptr<MuxedConnection> muxed_quic(std::shared_ptr<quic::Connection> connection);

}  // namespace p2p
