/*
 * Turns a raw byte stream into an authenticated, multiplexed connection, and assembles the swarm
 * that does so. An upgrade goes through fixed layers: the optional private-network handshake,
 * Noise, then yamux, each taking over the stream of the one before. A failing layer ends the
 * upgrade with an error that names the stage. The builder stacks the transports from the inside
 * out, filters around TCP and QUIC, then DNS, then the relay as an alternative, and runs the swarm
 * on a strand that QUIC shares.
 */
#include "p2p/swarm/secure_upgrader.h"

#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/runtime/runtime.h"
#include "p2p/dns/dns_transport.h"
#include "p2p/multistream/multistream.h"
#include "p2p/swarm/quic_adapter.h"
#include "p2p/swarm/yamux_muxer.h"
#include "p2p/tcp/dial_filter.h"

namespace p2p {

namespace {

// Agrees on `protocol` as dialer (lazily) or listener and returns the stream
// to continue on.
Task<Result<std::unique_ptr<quorbelle::io::AsyncStream>>> select(std::unique_ptr<quorbelle::io::AsyncStream> stream,
                                                                Role role, std::string_view protocol) {
  if (role == Role::kDialer) {
    std::vector<std::string> protocols{std::string(protocol)};
    // The stream is given away and a new one comes back. With lazy negotiation part of the
    // exchange may still be outstanding, so the caller must go on with the returned stream.
    auto negotiated = co_await multistream::dialer_select(std::move(stream), std::move(protocols), true);
    if (!negotiated) co_return negotiated.error();
    co_return std::move(negotiated->stream);
  }
  std::vector<std::string> supported{std::string(protocol)};
  // Here the stream is just lent for the negotiation and then returned itself. The span refers to
  // the local vector, which stays in the coroutine frame during the wait.
  auto chosen = co_await multistream::listener_select(*stream, std::span<const std::string>(supported));
  if (!chosen) co_return chosen.error();
  co_return std::move(stream);
}

}  // namespace

Task<Result<UpgradedConnection>> SecureUpgrader::upgrade(RawConnection raw, Role role) {
  std::unique_ptr<quorbelle::io::AsyncStream> stream = std::move(raw.stream);
  // Both ends must decide this alike: if one sent the private-network handshake while the other
  // went straight to negotiation, neither would understand the other. A relayed connection skips
  // it even when a key is set.
  if (psk_ && !raw.relayed) {
    auto protected_stream = co_await pnet::pnet_handshake(std::move(stream), *psk_);
    if (!protected_stream) co_return protected_stream.error().with_context("pnet");
    stream = std::move(*protected_stream);
  }
  auto noise_stream = co_await select(std::move(stream), role, noise::kProtocolId);
  if (!noise_stream) co_return noise_stream.error().with_context("security negotiation");
  // Kept as two statements: g++ 12 miscompiles co_await inside a conditional expression.
  Result<noise::SecuredConnection> secured = Error(ErrorCode::kInternal, "no handshake");
  if (role == Role::kDialer) {
    secured = co_await noise::secure_outbound(std::move(*noise_stream), noise_);
  } else {
    secured = co_await noise::secure_inbound(std::move(*noise_stream), noise_);
  }
  if (!secured) co_return secured.error().with_context("noise");
  // This second negotiation runs inside the encrypted stream, so the choice of muxer is not
  // visible on the wire.
  auto muxed = co_await select(std::move(secured->stream), role, kYamuxProtocol);
  if (!muxed) co_return muxed.error().with_context("muxer negotiation");
  auto executor = co_await boost::asio::this_coro::executor;
  // The session runs on the executor this coroutine runs on. The two ends must take opposite
  // modes, because yamux gives odd stream ids to the client and even ones to the server.
  auto session = yamux::Session::create(executor, std::move(*muxed),
                                        role == Role::kDialer ? yamux::Mode::kClient : yamux::Mode::kServer, yamux_,
                                        raw.abort);
  session->start();
  // Only the stream was moved out of secured, so the peer id that Noise verified is still there to
  // read.
  co_return UpgradedConnection{secured->remote_peer, muxed_yamux(std::move(session))};
}

Result<std::shared_ptr<Swarm>> build_tcp_swarm(const boost::asio::any_io_executor& executor,
                                               const Ed25519KeyPair& identity, TcpSwarmOptions options,
                                               std::unique_ptr<Transport> relay) {
  auto noise_config = noise::NoiseConfig::from_identity(identity);
  if (!noise_config) return noise_config.error();
  // Taken now because the Noise configuration is moved into the upgrader further down.
  PeerId local = noise_config->local_peer_id();
  auto resolver = std::move(options.resolver);
  // The system's DNS configuration is read only when the caller brings no resolver, so failing to
  // read it matters in that case alone.
  if (!resolver) {
    auto config = dns::system_resolver_config();
    if (!config) return config.error();
    resolver = std::make_shared<dns::UdpResolver>(executor, std::move(*config));
  }
  // One filter serves both transports: TCP gets a copy, and QUIC, which comes last, gets the
  // original by move. Swapping the two would leave the second with an empty filter.
  auto filter = options.dial_filter ? std::move(options.dial_filter) : FilteredTransport::Filter(tcp::dial_filter_allows);
  std::unique_ptr<Transport> transport =
      std::make_unique<FilteredTransport>(std::make_unique<tcp::TcpTransport>(executor, options.tcp), filter);
  // The swarm runs on one strand, and QUIC's own tasks (its socket reads, its
  // timers) must run there too: an ngtcp2 connection allows no call while another
  // is under way, and the swarm, its streams and those tasks all call into it.
  const auto strand = quorbelle::runtime::as_strand(executor);
  if (options.quic) {
    auto quic = quic::QuicTransport::create(strand, identity, options.quic_config);
    // A QUIC setup that fails makes the whole build fail; there is no fallback to TCP alone.
    if (!quic) return quic.error();
    std::vector<std::unique_ptr<Transport>> both;
    both.push_back(std::move(transport));
    both.push_back(
        std::make_unique<FilteredTransport>(std::make_unique<QuicSwarmTransport>(std::move(*quic)), std::move(filter)));
    transport = std::make_unique<TransportChoice>(std::move(both));
  }
  // DNS wraps the filtered transports, so names are resolved first and the filter judges the
  // resulting IP addresses.
  transport = std::make_unique<dns::DnsTransport>(std::move(transport), std::move(resolver));
  // Added outside the DNS and filter layers, so relay dials pass through neither of them here.
  if (relay) {
    std::vector<std::unique_ptr<Transport>> choice;
    choice.push_back(std::move(transport));
    choice.push_back(std::move(relay));
    transport = std::make_unique<TransportChoice>(std::move(choice));
  }
  auto upgrader = std::make_shared<SecureUpgrader>(std::move(*noise_config), std::move(options.psk), options.yamux);
  return Swarm::create(strand, std::move(local), std::move(transport), std::move(upgrader), options.swarm);
}

}  // namespace p2p
