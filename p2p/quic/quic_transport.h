#pragma once
// The QUIC v1 transport: "/ip4/<ip>/udp/<port>/quic-v1" addresses, each connection
// authenticated by the libp2p TLS handshake and multiplexed by QUIC itself, so a
// connection comes out of a dial or an accept ready for streams. No private-network
// key applies to QUIC.
//
// Dials leave from a listening socket of the same address family when there is
// one (so the remote sees our listening port, which hole punching relies on), and
// otherwise from one dialling socket on an ephemeral port that all such dials
// share. A dial from a new port always takes that dialling socket, which accepts
// no connections.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/crypto/ed25519.h"
#include "core/runtime/clock.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/quic/connection.h"

namespace p2p {
class InterfaceWatcher;
struct ListenAddressChange;
}  // namespace p2p

namespace p2p::quic {

class Endpoint;
struct QuicContext;

// The UDP socket address of "/ip4|ip6/<ip>/udp/<port>/quic-v1" with an optional
// trailing "/p2p/<id>"; nullopt for any other shape.
std::optional<boost::asio::ip::udp::endpoint> quic_endpoint(const Multiaddr& address);
Multiaddr to_quic_multiaddr(const boost::asio::ip::udp::endpoint& endpoint);

class QuicListener {
 public:
  QuicListener(std::shared_ptr<Endpoint> endpoint, std::uint64_t listener_id);
  ~QuicListener();
  // The next inbound connection, its handshake still running (await
  // Connection::established()); fails once the listener is closed.
  Task<Result<std::shared_ptr<Connection>>> accept();
  // The bound socket address (an unspecified IP stays unspecified).
  boost::asio::ip::udp::endpoint local_endpoint() const;
  Multiaddr local_address() const;
  // Stops taking connections; established ones keep running.
  void close();
  // For a listener on an unspecified address: the next change of the host's
  // addresses of the listener's family (the present ones first, as new). Fails
  // once the listener is closed (kClosed), and at once for a listener on one
  // address (kUnsupported).
  Task<Result<ListenAddressChange>> next_address_change();

 private:
  std::shared_ptr<Endpoint> endpoint_;
  std::uint64_t listener_id_;
  // Shared with a wait for address changes, which keeps it alive past close().
  std::shared_ptr<InterfaceWatcher> watcher_;
  bool closed_ = false;
};

class QuicTransport {
 public:
  // Fails when the TLS certificate cannot be made.
  static Result<std::shared_ptr<QuicTransport>> create(boost::asio::any_io_executor executor,
                                                       const quorbelle::crypto::Ed25519KeyPair& identity,
                                                       QuicConfig config = {},
                                                       quorbelle::runtime::Clock* clock = nullptr);
  // For tests: a transport presenting a certificate made with `options`.
  static Result<std::shared_ptr<QuicTransport>> create_with_certificate(
      boost::asio::any_io_executor executor, const quorbelle::crypto::Ed25519KeyPair& identity,
      const struct CertificateOptions& options, QuicConfig config = {}, quorbelle::runtime::Clock* clock = nullptr);
  ~QuicTransport();

  // Binds a UDP socket ("/ip4/0.0.0.0/udp/0/quic-v1" picks a free port).
  // `listener_id` names the listener in log lines.
  Result<std::unique_ptr<QuicListener>> listen(const Multiaddr& address, std::uint64_t listener_id = 0);
  // Connects and completes the handshake; the connection names the remote's peer
  // id, which the caller compares with the one it meant to reach. Port 0, an
  // unspecified IP or another address shape is refused as not supported.
  Task<Result<std::shared_ptr<Connection>>> dial(const Multiaddr& address);
  // The same from the dialling socket, never a listening one: the remote sees a
  // port that none of its NAT's mappings towards our listeners lets in.
  Task<Result<std::shared_ptr<Connection>>> dial_from_new_port(const Multiaddr& address);

  const PeerId& local_peer_id() const;
  const QuicConfig& config() const;

 private:
  QuicTransport(boost::asio::any_io_executor executor, std::shared_ptr<const QuicContext> context);
  Result<std::shared_ptr<Endpoint>> dial_endpoint(const boost::asio::ip::udp::endpoint& remote, bool new_port);
  Task<Result<std::shared_ptr<Connection>>> dial_with(const Multiaddr& address, bool new_port);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const QuicContext> context_;
  std::vector<std::weak_ptr<Endpoint>> listening_;
  std::shared_ptr<Endpoint> dialer_v4_;
  std::shared_ptr<Endpoint> dialer_v6_;
};

}  // namespace p2p::quic
