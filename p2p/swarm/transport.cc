/*
 * Adapts TCP streams and listeners to the swarm's transport interface. Accepted and dialled
 * sockets both go through one wrapping step that records their endpoints and ties an abort hook to
 * the socket, so either direction yields the same kind of raw connection. The filtering layer
 * screens dials before they reach the transport it wraps, and passes listens on while narrowing
 * their errors.
 */
#include "p2p/swarm/transport.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace p2p {

namespace asio = boost::asio;

namespace {

RawConnection wrap(std::unique_ptr<tcp::TcpStream> stream) {
  RawConnection raw;
  // Taken before the move below, which leaves `stream` null; moving the owner does not move the
  // socket, so the hook's pointer stays good while the connection keeps the stream.
  auto* socket = stream.get();
  raw.local_addr = tcp::to_multiaddr(socket->local_endpoint());
  raw.remote_addr = tcp::to_multiaddr(socket->remote_endpoint());
  raw.abort = [socket] { socket->close(); };
  raw.stream = std::move(stream);
  return raw;
}

class TcpListenerAdapter final : public TransportListener {
 public:
  explicit TcpListenerAdapter(std::unique_ptr<tcp::TcpListener> listener) : listener_(std::move(listener)) {}
  Task<Result<RawConnection>> accept() override {
    auto stream = co_await listener_->accept();
    if (!stream) co_return stream.error();
    co_return wrap(std::move(*stream));
  }
  std::vector<Multiaddr> addresses() const override {
    auto local = listener_->local_endpoint();
    if (!local.address().is_unspecified()) return {listener_->local_address()};
    std::vector<Multiaddr> out;
    for (const auto& ip : interface_addresses_v4()) out.push_back(Multiaddr::from_tcp(ip, local.port()));
    return out;
  }
  void close() override { listener_->close(); }

 private:
  std::unique_ptr<tcp::TcpListener> listener_;
};

}  // namespace

Result<std::unique_ptr<TransportListener>> TcpTransport::listen(const Multiaddr& address,
                                                                std::uint64_t listener_id) {
  auto listener = tcp::TcpListener::bind(executor_, address, config_, listener_id);
  if (!listener) return listener.error();
  return std::unique_ptr<TransportListener>(new TcpListenerAdapter(std::move(*listener)));
}

Task<Result<RawConnection>> TcpTransport::dial(const Multiaddr& address) {
  auto stream = co_await tcp::dial(executor_, address, config_);
  if (!stream) co_return stream.error();
  co_return wrap(std::move(*stream));
}

Result<std::unique_ptr<TransportListener>> FilteredTransport::listen(const Multiaddr& address,
                                                                     std::uint64_t listener_id) {
  auto listener = inner_->listen(address, listener_id);
  // An unsupported address keeps its error, so a caller can still tell it apart; other failures
  // become kIo with only their message kept.
  if (!listener && !tcp::is_multiaddr_not_supported(listener.error())) {
    return Error(ErrorCode::kIo, listener.error().message());
  }
  return listener;
}

Task<Result<RawConnection>> FilteredTransport::dial(const Multiaddr& address) {
  if (!allows_(address)) co_return tcp::multiaddr_not_supported(address);
  co_return co_await inner_->dial(address);
}

std::vector<asio::ip::address> interface_addresses_v4() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    // `s_addr` is in network byte order, while the integer constructor of `address_v4` expects
    // host order.
    auto raw = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    asio::ip::address ip = asio::ip::address_v4(raw);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace p2p
