/*
 * Turns QUIC multiaddresses into bound UDP endpoints and handshaken connections. A transport
 * builds one context (TLS identity, settings, clock) and hands it to the endpoints it binds.
 * Listening binds an endpoint, remembers it weakly and wraps it in a listener; a dial borrows a
 * suitable listening endpoint, or else a dialling endpoint bound on first need and kept per
 * address family. The listener shares its endpoint and opens an interface watcher only when
 * address changes are first asked for.
 */
#include "p2p/quic/quic_transport.h"

#include <utility>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "p2p/quic/endpoint.h"
#include "p2p/quic/interface_watch.h"
#include "p2p/quic/tls.h"
#include "p2p/transport/transport.h"

namespace p2p::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using quorbelle::ErrorCode;

std::optional<udp::endpoint> quic_endpoint(const Multiaddr& address) {
  const auto& c = address.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].code == proto::kP2p) --n;
  if (n != 3) return std::nullopt;
  if (c[0].code != proto::kIp4 && c[0].code != proto::kIp6) return std::nullopt;
  if (c[1].code != proto::kUdp || c[2].code != proto::kQuicV1) return std::nullopt;
  auto ip = address.ip();
  auto port = address.udp_port();
  if (!ip || !port) return std::nullopt;
  return udp::endpoint(*ip, *port);
}

Multiaddr to_quic_multiaddr(const udp::endpoint& endpoint) {
  Multiaddr addr;
  addr.push(Component::ip(endpoint.address()));
  addr.push(Component::udp(endpoint.port()));
  addr.push(Component::bare(proto::kQuicV1));
  return addr;
}

// ---------------------------------------------------------------- listener

QuicListener::QuicListener(std::shared_ptr<Endpoint> endpoint, std::uint64_t listener_id)
    : endpoint_(std::move(endpoint)), listener_id_(listener_id) {
  endpoint_->set_listening(true);
}

QuicListener::~QuicListener() { close(); }

Task<Result<ListenAddressChange>> QuicListener::next_address_change() {
  auto local = endpoint_->local_endpoint();
  if (!local.address().is_unspecified()) {
    co_return Error(ErrorCode::kUnsupported, "listener bound to one address");
  }
  // The watcher is opened on the first call and kept for later ones. Checking closed_ keeps a call
  // made after close() from opening a new one.
  if (!watcher_ && !closed_) {
    auto watcher = InterfaceWatcher::open(endpoint_->get_executor());
    if (!watcher) co_return watcher.error();
    watcher_ = std::move(*watcher);
  }
  for (;;) {
    // Checked on each pass, since close() can run while this task is suspended below and resets
    // watcher_.
    if (closed_ || !watcher_) co_return Error(ErrorCode::kClosed, "QUIC listener closed");
    std::shared_ptr<InterfaceWatcher> watcher = watcher_;
    // The step comes before the wait, so a change that is already known is returned without
    // suspending.
    auto change = quic_interface_step(*watcher, local.address().is_v4(), local.port(), listener_id_);
    if (change) co_return std::move(*change);
    co_await watcher->wait_readable();
  }
}

Task<Result<std::shared_ptr<Connection>>> QuicListener::accept() {
  // The coroutine keeps its own reference, so the endpoint outlives a listener destroyed while the
  // accept is pending.
  auto endpoint = endpoint_;
  co_return co_await endpoint->accept();
}

udp::endpoint QuicListener::local_endpoint() const { return endpoint_->local_endpoint(); }
Multiaddr QuicListener::local_address() const { return to_quic_multiaddr(endpoint_->local_endpoint()); }

void QuicListener::close() {
  closed_ = true;
  // Ends a wait for address changes; the waiting task still holds the watcher,
  // whose descriptor that wait's cancellation may yet read.
  if (watcher_) watcher_->close();
  // With closed_ set and the member empty, a resumed wait ends with kClosed.
  watcher_.reset();
  // The destructor calls close() again after an explicit one; the check makes the second call
  // leave the endpoint alone.
  if (endpoint_->listening()) endpoint_->set_listening(false);
}

// ---------------------------------------------------------------- transport

Result<std::shared_ptr<QuicTransport>> QuicTransport::create(asio::any_io_executor executor,
                                                             const quorbelle::crypto::Ed25519KeyPair& identity,
                                                             QuicConfig config, quorbelle::runtime::Clock* clock) {
  return create_with_certificate(std::move(executor), identity, CertificateOptions{}, config, clock);
}

Result<std::shared_ptr<QuicTransport>> QuicTransport::create_with_certificate(
    asio::any_io_executor executor, const quorbelle::crypto::Ed25519KeyPair& identity,
    const CertificateOptions& options, QuicConfig config, quorbelle::runtime::Clock* clock) {
  auto tls = TlsIdentity::create(identity, options);
  if (!tls) return tls.error();
  // Filled in here while still mutable; the transport and its endpoints then share it as const.
  auto context = std::make_shared<QuicContext>();
  context->tls = std::move(*tls);
  context->config = config;
  context->clock = clock;
  // The transport's tasks share its state: they run on one strand whatever
  // executor it is given (a strand it is given is kept, so a caller's strand can
  // be shared), so a multi-threaded io_context cannot run two of them at once.
  return std::shared_ptr<QuicTransport>(new QuicTransport(quorbelle::runtime::as_strand(executor), std::move(context)));
}

QuicTransport::QuicTransport(asio::any_io_executor executor, std::shared_ptr<const QuicContext> context)
    : executor_(std::move(executor)), context_(std::move(context)) {}

QuicTransport::~QuicTransport() = default;

const PeerId& QuicTransport::local_peer_id() const { return context_->tls->peer_id(); }
const QuicConfig& QuicTransport::config() const { return context_->config; }

Result<std::unique_ptr<QuicListener>> QuicTransport::listen(const Multiaddr& address, std::uint64_t listener_id) {
  auto local = quic_endpoint(address);
  if (!local) return multiaddr_not_supported(address);
  auto endpoint = Endpoint::bind(executor_, *local, context_);
  if (!endpoint) return endpoint.error();
  std::erase_if(listening_, [](const auto& weak) { return weak.expired(); });
  // Held weakly, so the transport does not keep a listener's socket open. The copy has to be taken
  // before the next line moves the pointer away.
  listening_.push_back(*endpoint);
  return std::make_unique<QuicListener>(std::move(*endpoint), listener_id);
}

Result<std::shared_ptr<Endpoint>> QuicTransport::dial_endpoint(const udp::endpoint& remote, bool new_port) {
  // A dial from a new port takes the dialling socket, however many listeners.
  for (std::size_t i = 0; !new_port && i < listening_.size(); ++i) {
    auto endpoint = listening_[i].lock();
    // An endpoint can outlive its listener's close(), so being alive is not enough: it must still
    // be listening.
    if (endpoint && endpoint->listening() && endpoint->local_endpoint().protocol() == remote.protocol()) {
      // A listener on 127.0.0.1 cannot reach other hosts, nor one on a public
      // address the loopback: only an unspecified or matching bind will do.
      const auto& bound = endpoint->local_endpoint().address();
      if (bound.is_unspecified() || bound.is_loopback() == remote.address().is_loopback()) return endpoint;
    }
  }
  // A reference to the member, so the endpoint bound below is kept for later dials. A failed bind
  // leaves it null and the next dial tries again.
  auto& dialer = remote.address().is_v4() ? dialer_v4_ : dialer_v6_;
  if (!dialer) {
    udp::endpoint any(remote.address().is_v4() ? udp::v4() : udp::v6(), 0);
    auto endpoint = Endpoint::bind(executor_, any, context_);
    if (!endpoint) return endpoint.error();
    dialer = std::move(*endpoint);
  }
  return dialer;
}

Task<Result<std::shared_ptr<Connection>>> QuicTransport::dial(const Multiaddr& address) {
  return dial_with(address, false);
}

Task<Result<std::shared_ptr<Connection>>> QuicTransport::dial_from_new_port(const Multiaddr& address) {
  return dial_with(address, true);
}

// The address is held by reference and read once the task runs, so it must stay alive until then.
Task<Result<std::shared_ptr<Connection>>> QuicTransport::dial_with(const Multiaddr& address, bool new_port) {
  auto remote = quic_endpoint(address);
  // Port 0 is fine for listen(), where the system picks one, but names no remote to reach.
  if (!remote || remote->port() == 0 || remote->address().is_unspecified()) {
    co_return multiaddr_not_supported(address);
  }
  auto endpoint = dial_endpoint(*remote, new_port);
  if (!endpoint) co_return endpoint.error();
  auto connection = (*endpoint)->connect(*remote);
  if (!connection) co_return connection.error();
  // A dial given up on (cancelled) before its handshake ended leaves nobody to own
  // the connection: it is aborted rather than left to finish and stay open.
  struct AbortUnlessReturned {
    std::shared_ptr<Connection> connection;
    bool returned = false;
    ~AbortUnlessReturned() {
      if (!returned) connection->abort(Error(ErrorCode::kCancelled, "QUIC dial cancelled"));
    }
  } guard{*connection};
  auto peer = co_await (*connection)->established();
  if (!peer) {
    (*connection)->abort(peer.error());
    co_return peer.error();
  }
  // Must come before the return: the guard's destructor would otherwise abort the connection being
  // handed to the caller.
  guard.returned = true;
  co_return std::move(*connection);
}

}  // namespace p2p::quic
