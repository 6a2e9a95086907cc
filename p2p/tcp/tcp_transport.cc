/*
 * Opens TCP connections from multiaddresses, by listening or by dialling, and hands them to the
 * layers above as RawConnection values. Both directions end the same way: a socket gets its
 * options from TcpConfig, moves into a TcpStream, and wrap() packs that stream with its two
 * addresses and an abort hook. A listener bound to the unspecified address also reports interface
 * changes, through a watcher it opens on first use. Closing the listener ends both kinds of wait,
 * for connections and for address changes. Failures travel as Error results, with system errors
 * mapped by from_system_error.
 */
#include "p2p/tcp/tcp_transport.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log/log.h"

namespace p2p::tcp {

namespace asio = boost::asio;
namespace log = quorbelle::log;
using asio::ip::tcp;

namespace {
// The brackets keep the port's colon apart from the colons inside an IPv6 address.
std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}
}  // namespace

// Accepts exactly an IP component followed by a TCP one, with an optional p2p component at the
// end. ip4, tcp, p2p has three components; dropping the last leaves the two required. With any
// other component after tcp the count stays at three or more and the result is nullopt, so an
// address meant for a layered transport is not mistaken for plain TCP.
std::optional<tcp::endpoint> tcp_endpoint(const Multiaddr& address) {
  const auto& c = address.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].code == proto::kP2p) --n;
  if (n != 2) return std::nullopt;
  if (c[0].code != proto::kIp4 && c[0].code != proto::kIp6) return std::nullopt;
  if (c[1].code != proto::kTcp) return std::nullopt;
  auto ip = address.ip();
  auto port = address.tcp_port();
  if (!ip || !port) return std::nullopt;
  return tcp::endpoint(*ip, *port);
}

Multiaddr to_multiaddr(const tcp::endpoint& endpoint) {
  auto ip = endpoint.address();
  // An IPv4 peer can appear as an IPv4-mapped IPv6 address; unwrapping it makes the result an ip4
  // multiaddress, the same as for a plain IPv4 socket.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return Multiaddr::from_tcp(ip, endpoint.port());
}

// Each step runs only while ec is clear, so the first failure is the one returned and later
// options are left untouched. A setting absent from the config keeps the system default. Pass ipv6
// only for a socket that is not yet bound or connected.
Status configure_socket(tcp::socket& socket, const TcpConfig& config, bool ipv6, bool port_reuse) {
  boost::system::error_code ec;
  if (ipv6) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec && config.ttl) socket.set_option(asio::ip::unicast::hops(static_cast<int>(*config.ttl)), ec);
  if (!ec && config.nodelay) socket.set_option(tcp::no_delay(*config.nodelay), ec);
  if (!ec && config.keepalive_idle) {
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) {
      // TCP_KEEPIDLE counts seconds; round up so a sub-second setting still probes.
      auto ms = std::min<std::int64_t>(config.keepalive_idle->count(), 4'294'967'295LL);
      // 1500 ms becomes (1500 + 999) / 1000 = 2 s, and 0 is raised to 1. The cap above gives at
      // most 4294968 s, which fits an int.
      int secs = static_cast<int>(std::max<std::int64_t>(1, (ms + 999) / 1000));
      // This is a direct system call, so errno has to be carried into ec by hand for the shared
      // check below.
      if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
      }
    }
  }
  if (!ec && port_reuse) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return from_system_error(ec, "socket options");
  return Status{};
}

// Opens, configures, binds and listens in that order; the options must be set before bind because
// they decide which other sockets may share the port. An early return destroys the acceptor, which
// closes its descriptor.
Result<std::unique_ptr<TcpListener>> TcpListener::bind(const asio::any_io_executor& executor,
                                                       const Multiaddr& address, const TcpConfig& config,
                                                       std::uint64_t listener_id) {
  auto endpoint = tcp_endpoint(address);
  if (!endpoint) return multiaddr_not_supported(address);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return from_system_error(ec, "listen");
  // Keeps an IPv6 wildcard listener from also taking IPv4 connections, in line with the address
  // reports, which cover one family per listener.
  if (endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(static_cast<int>(config.backlog), ec);
  // accept() below calls the synchronous accept first; without this it would block the whole
  // thread when no connection is queued.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return from_system_error(ec, "listen");
  auto listener = std::unique_ptr<TcpListener>(new TcpListener(std::move(acceptor), config, listener_id));
  log::debug(kLogTarget, "TCP listener bound and listening local_addr={} backlog={}",
             endpoint_text(listener->local_), config.backlog);
  return listener;
}

TcpListener::TcpListener(tcp::acceptor acceptor, TcpConfig config, std::uint64_t listener_id)
    : acceptor_(std::move(acceptor)), config_(config), listener_id_(listener_id) {
  boost::system::error_code ec;
  // Read back from the socket because binding to port 0 lets the system choose the port. The
  // stored copy stays usable after the acceptor is closed.
  local_ = acceptor_.local_endpoint(ec);
}

// Produces one connection per call: it tries the queue, waits for readiness when that is empty,
// and tries again until it has a socket or a real error. The socket is configured before it
// becomes a TcpStream.
Task<Result<std::unique_ptr<TcpStream>>> TcpListener::accept() {
  ++poll_count_;
  // poll_count_ counts calls and accept_pending_ counts waits, so one call may add several to the
  // second. The heartbeat appears on calls 500, 1000 and so on.
  if (poll_count_ % 500 == 0) {
    log::info(kLogTarget, "TCP listener heartbeat listen_addr={} poll_count={} accept_pending={}",
              endpoint_text(local_), poll_count_, accept_pending_);
  }
  if (!acceptor_.is_open()) co_return Error(ErrorCode::kClosed, "listener closed");
  // A connection already queued is taken without waiting; waiting counts as a
  // poll that found nothing.
  boost::system::error_code ec;
  tcp::socket socket(acceptor_.get_executor());
  acceptor_.accept(socket, ec);
  // Readiness is only a hint: another accept may have taken the connection, or
  // its peer reset it before we got to it. Both mean "wait again", not a failed
  // listener.
  while (ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::connection_aborted) {
    ++accept_pending_;
    auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) {
      // A listener closed (the node stopping) cancels its wait: nothing failed.
      log::log(wait_ec == asio::error::operation_aborted ? log::Level::kDebug : log::Level::kWarn, kLogTarget,
               "TCP accept failed error={}", wait_ec.message());
      co_return from_system_error(wait_ec, "accept");
    }
    acceptor_.accept(socket, ec);
  }
  if (ec) {
    log::warn(kLogTarget, "TCP accept failed error={}", ec.message());
    co_return from_system_error(ec, "accept");
  }
  boost::system::error_code remote_ec;
  // The peer may already be gone. The address is used just for the log line, so a failure here
  // does not end the accept.
  auto remote = socket.remote_endpoint(remote_ec);
  log::info(kLogTarget, "TCP accept produced inbound stream remote_addr={}", endpoint_text(remote));
  boost::system::error_code local_ec;
  (void)socket.local_endpoint(local_ec);
  // TcpStream's constructor reads the local address again but drops the error, so a socket without
  // one is turned away here.
  if (local_ec) co_return from_system_error(local_ec, "accept");
  // An accepted socket is connected already: IPV6_V6ONLY belongs to the listening
  // socket only (Linux refuses it here with EINVAL).
  auto configured = configure_socket(socket, config_, false, false);
  if (!configured) co_return configured.error();
  socket.non_blocking(true, ec);
  co_return std::make_unique<TcpStream>(std::move(socket));
}

void TcpListener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  // Ends a wait for address changes; the waiting task still holds the watcher,
  // whose descriptor that wait's cancellation may yet read.
  if (watcher_) watcher_->close();
  // A task inside next_address_change keeps its own reference; when it wakes it finds the listener
  // closed and returns kClosed.
  watcher_.reset();
}

// Applies only to a listener on the unspecified address, since a fixed address does not follow the
// interfaces. Queued events are drained before each wait, and the call returns at the first change
// that concerns this listener.
Task<Result<ListenAddressChange>> TcpListener::next_address_change() {
  if (!local_.address().is_unspecified()) {
    co_return Error(ErrorCode::kUnsupported, "listener bound to one address");
  }
  // The is_open check keeps a call made after close() from opening a new watcher.
  if (!watcher_ && acceptor_.is_open()) {
    auto watcher = InterfaceWatcher::open(acceptor_.get_executor());
    if (!watcher) co_return watcher.error();
    watcher_ = std::move(*watcher);
  }
  for (;;) {
    if (!acceptor_.is_open() || !watcher_) co_return Error(ErrorCode::kClosed, "listener closed");
    // close() may reset watcher_ while this task is suspended below; the local copy keeps the
    // object alive until the wait has finished.
    std::shared_ptr<InterfaceWatcher> watcher = watcher_;
    auto change = tcp_interface_step(*watcher, local_.address().is_v4(), local_.port(), listener_id_);
    if (change) co_return std::move(*change);
    // The outcome is not examined here: the next pass checks for a closed listener, then asks the
    // watcher for events again.
    co_await watcher->wait_readable();
  }
}

// Has three outcomes: nullopt when no event is queued and the caller should wait, an error from
// the event source, or a change for the listener's own family. Events of the other family are
// skipped inside the loop, without returning to the caller.
std::optional<Result<ListenAddressChange>> tcp_interface_step(InterfaceEvents& events, bool listener_v4,
                                                             std::uint16_t port, std::uint64_t listener_id) {
  for (std::uint64_t n = 0;;) {
    auto next = events.try_next();
    if (!next) return std::nullopt;
    if (++n % 10000 == 0) {
      log::warn(kLogTarget, "[IF-WATCH-SPIN] tcp poll_if_addr {} iters sin ceder (listener ListenerId({}))", n,
                listener_id);
    }
    if (!*next) return Result<ListenAddressChange>(next->error());
    const auto& event = **next;
    if (event.address.is_v4() == listener_v4) {
      return Result<ListenAddressChange>(
          ListenAddressChange{event.kind == InterfaceEvent::Kind::kUp, Multiaddr::from_tcp(event.address, port)});
    }
    // An event that matches returns, so n equals the events dropped in this call. Logging the 1st,
    // 1001st, 2001st and so on keeps a flood of them out of the log.
    if (n % 1000 == 1) log_dropped_family(kLogTarget, event, listener_id);
  }
}

// Port 0 and the unspecified address are valid to listen on but name no peer, so they are refused
// before a socket is opened. On a later failure the local socket closes as it goes out of scope.
Task<Result<std::unique_ptr<TcpStream>>> dial(const asio::any_io_executor& executor, const Multiaddr& address,
                                              const TcpConfig& config) {
  auto endpoint = tcp_endpoint(address);
  if (!endpoint || endpoint->port() == 0 || endpoint->address().is_unspecified()) {
    co_return multiaddr_not_supported(address);
  }
  log::debug(kLogTarget, "dialing address address={}", address.to_string());
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(endpoint->protocol(), ec);
  if (ec) co_return from_system_error(ec, "dial");
  // Must come before the connect: the IPv6-only option is refused on a connected socket, and a
  // configured TTL should cover the handshake too.
  auto configured = configure_socket(socket, config, endpoint->address().is_v6(), false);
  if (!configured) co_return configured.error();
  auto [connect_ec] = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return from_system_error(connect_ec, "dial");
  co_return std::make_unique<TcpStream>(std::move(socket));
}

// ---------------------------------------------------------------- TcpTransport

namespace {

// The abort hook holds a plain pointer, so it may be called only while the stream is alive. Moving
// the unique_ptr into raw.stream does not move the stream itself, so the pointer stays valid.
RawConnection wrap(std::unique_ptr<TcpStream> stream) {
  RawConnection raw;
  auto* socket = stream.get();
  raw.local_addr = to_multiaddr(socket->local_endpoint());
  raw.remote_addr = to_multiaddr(socket->remote_endpoint());
  raw.abort = [socket] { socket->close(); };
  raw.stream = std::move(stream);
  return raw;
}

// Fits a TcpListener to the TransportListener interface and owns it; accepted streams leave
// through wrap().
class TcpListenerAdapter final : public TransportListener {
 public:
  explicit TcpListenerAdapter(std::unique_ptr<TcpListener> listener) : listener_(std::move(listener)) {}
  Task<Result<RawConnection>> accept() override {
    auto stream = co_await listener_->accept();
    if (!stream) co_return stream.error();
    co_return wrap(std::move(*stream));
  }
  // A wildcard listener is expanded to one entry per interface address of its family, each with
  // the bound port. The list is built anew on each call, so it follows the interfaces as they are
  // at that moment.
  std::vector<Multiaddr> addresses() const override {
    auto local = listener_->local_endpoint();
    if (!local.address().is_unspecified()) return {listener_->local_address()};
    std::vector<Multiaddr> out;
    for (const auto& ip : interface_addresses(local.address().is_v6())) {
      out.push_back(Multiaddr::from_tcp(ip, local.port()));
    }
    return out;
  }
  void close() override { listener_->close(); }
  Task<Result<ListenAddressChange>> next_address_change() override { return listener_->next_address_change(); }

 private:
  std::unique_ptr<TcpListener> listener_;
};

}  // namespace

Result<std::unique_ptr<TransportListener>> TcpTransport::listen(const Multiaddr& address, std::uint64_t listener_id) {
  auto listener = TcpListener::bind(executor_, address, config_, listener_id);
  if (!listener) return listener.error();
  return std::unique_ptr<TransportListener>(new TcpListenerAdapter(std::move(*listener)));
}

Task<Result<RawConnection>> TcpTransport::dial(const Multiaddr& address) {
  // The qualified name is needed: plain dial would find this member function instead of the free
  // one.
  auto stream = co_await p2p::tcp::dial(executor_, address, config_);
  if (!stream) co_return stream.error();
  co_return wrap(std::move(*stream));
}

// Lists the addresses of one family, each once, in the order the system gives them. If the system
// call fails the result is empty, which callers cannot tell from having no addresses.
std::vector<asio::ip::address> interface_addresses(bool ipv6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface can be listed without an address, and its family must not be read then.
    if (it->ifa_addr == nullptr) continue;
    asio::ip::address ip;
    if (!ipv6 && it->ifa_addr->sa_family == AF_INET) {
      // s_addr is in network byte order while address_v4 takes a host-order integer. The IPv6
      // branch copies bytes, so it needs no swap.
      ip = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr));
    } else if (ipv6 && it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      asio::ip::address_v6 v6(bytes);
      // Link-local addresses need a zone to be dialled; they are not announced.
      if (v6.is_link_local()) continue;
      ip = v6;
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace p2p::tcp
