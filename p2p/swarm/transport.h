#pragma once
// Transports as the swarm sees them: something that dials an address or listens
// on one and yields raw connections, which the upgrader then secures and
// multiplexes. `FilteredTransport` puts the node's dial filter in front of
// another transport: a refused address fails as "multiaddr not supported", so the
// swarm treats it like any address this transport cannot dial.
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/tcp/tcp_stream.h"
#include "p2p/tcp/tcp_transport.h"

namespace p2p {

using quorbelle::io::Task;

// A connection before security and multiplexing. `abort` tears the socket down at
// once (ending any read or write on it); it stays valid while `stream` lives.
struct RawConnection {
  std::unique_ptr<quorbelle::io::AsyncStream> stream;
  std::function<void()> abort;
  Multiaddr local_addr;
  Multiaddr remote_addr;
};

class TransportListener {
 public:
  virtual ~TransportListener() = default;
  virtual Task<Result<RawConnection>> accept() = 0;
  // The bound addresses (an unspecified IP becomes each local interface address).
  virtual std::vector<Multiaddr> addresses() const = 0;
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) = 0;
  virtual Task<Result<RawConnection>> dial(const Multiaddr& address) = 0;
};

class TcpTransport final : public Transport {
 public:
  TcpTransport(boost::asio::any_io_executor executor, tcp::TcpConfig config = {})
      : executor_(std::move(executor)), config_(config) {}
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) override;
  Task<Result<RawConnection>> dial(const Multiaddr& address) override;

 private:
  boost::asio::any_io_executor executor_;
  tcp::TcpConfig config_;
};

class FilteredTransport final : public Transport {
 public:
  using Filter = std::function<bool(const Multiaddr&)>;
  FilteredTransport(std::unique_ptr<Transport> inner, Filter allows)
      : inner_(std::move(inner)), allows_(std::move(allows)) {}
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) override;
  Task<Result<RawConnection>> dial(const Multiaddr& address) override;

 private:
  std::unique_ptr<Transport> inner_;
  Filter allows_;
};

// The IPv4 addresses of the host's interfaces (loopback included), for reporting
// the addresses of a listener bound to 0.0.0.0.
std::vector<boost::asio::ip::address> interface_addresses_v4();

}  // namespace p2p
