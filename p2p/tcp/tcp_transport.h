#pragma once
// TCP sockets as the node configures them: keep-alive after 30 s idle, Nagle left
// on, address reuse on listening sockets only, backlog 1024, and dials that never
// bind (the system picks an ephemeral local port).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/tcp/tcp_stream.h"
#include "p2p/transport/interface_watch.h"
#include "p2p/transport/transport.h"

namespace p2p::tcp {

inline constexpr const char* kLogTarget = "libp2p_tcp";

struct TcpConfig {
  std::optional<std::chrono::milliseconds> keepalive_idle = std::chrono::seconds(30);
  // TCP_NODELAY on. Handshakes and frame batches go out in one write each, but
  // gossip is one-way: a node forwards message after message and its peer never
  // answers, so with Nagle's algorithm each small write after the first waits for
  // the peer's delayed acknowledgement (tens of milliseconds a hop, seconds at the
  // tail under load). Nothing changes on the wire but the segment boundaries.
  std::optional<bool> nodelay = true;
  std::optional<std::uint32_t> ttl;
  std::uint32_t backlog = 1024;
};

// The socket address of "/ip4|ip6/<ip>/tcp/<port>" with an optional trailing
// "/p2p/<id>"; nullopt for any other shape.
std::optional<boost::asio::ip::tcp::endpoint> tcp_endpoint(const Multiaddr& address);
Multiaddr to_multiaddr(const boost::asio::ip::tcp::endpoint& endpoint);

// Applies the per-socket options (keep-alive, no-delay, TTL, and v6-only for an
// IPv6 socket not yet bound or connected: Linux refuses it on a connected one);
// address reuse only when `port_reuse`.
Status configure_socket(boost::asio::ip::tcp::socket& socket, const TcpConfig& config, bool ipv6, bool port_reuse);

class TcpListener {
 public:
  // Binds and listens on `address` ("/ip4/127.0.0.1/tcp/0" picks a free port).
  static Result<std::unique_ptr<TcpListener>> bind(const boost::asio::any_io_executor& executor,
                                                   const Multiaddr& address, const TcpConfig& config,
                                                   std::uint64_t listener_id);

  // Takes the next connection. Logs every success and failure.
  Task<Result<std::unique_ptr<TcpStream>>> accept();
  void close();
  // For a listener on an unspecified address: the next change of the host's
  // addresses of the listener's family (the present ones first, as new). Fails
  // once the listener is closed (kClosed), and at once for a listener on one
  // address (kUnsupported).
  Task<Result<ListenAddressChange>> next_address_change();

  const boost::asio::ip::tcp::endpoint& local_endpoint() const { return local_; }
  Multiaddr local_address() const { return to_multiaddr(local_); }
  std::uint64_t poll_count() const { return poll_count_; }

 private:
  TcpListener(boost::asio::ip::tcp::acceptor acceptor, TcpConfig config, std::uint64_t listener_id);

  boost::asio::ip::tcp::acceptor acceptor_;
  TcpConfig config_;
  std::uint64_t listener_id_;
  boost::asio::ip::tcp::endpoint local_;
  std::uint64_t poll_count_ = 0;
  std::uint64_t accept_pending_ = 0;
  // Shared with a wait for address changes, which keeps it alive past close().
  std::shared_ptr<InterfaceWatcher> watcher_;
};

// One interface-event step of a TCP listener of the given family and port: a
// change of one of its own addresses, a watcher error, or nullopt when the watcher
// has nothing ready. Counts the events it draws: a spin warning every 10,000.
std::optional<Result<ListenAddressChange>> tcp_interface_step(InterfaceEvents& events, bool listener_v4,
                                                             std::uint16_t port, std::uint64_t listener_id);

// Connects to `address` from an ephemeral port. Port 0 or an unspecified IP is an
// unsupported address.
Task<Result<std::unique_ptr<TcpStream>>> dial(const boost::asio::any_io_executor& executor, const Multiaddr& address,
                                              const TcpConfig& config);

// The swarm's transport over TCP: "/ip4|ip6/<ip>/tcp/<port>" addresses; anything
// else fails with kUnsupported.
class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(boost::asio::any_io_executor executor, TcpConfig config = {})
      : executor_(std::move(executor)), config_(config) {}
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) override;
  Task<Result<RawConnection>> dial(const Multiaddr& address) override;

 private:
  boost::asio::any_io_executor executor_;
  TcpConfig config_;
};

// The host's interface addresses of one family (loopback included), for reporting
// the addresses of a listener bound to 0.0.0.0 or ::.
std::vector<boost::asio::ip::address> interface_addresses(bool ipv6);

}  // namespace p2p::tcp
