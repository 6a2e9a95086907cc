#pragma once
// Transports as the swarm sees them: something that dials an address or listens
// on one and yields raw connections, which the upgrader then secures and
// multiplexes. `FilteredTransport` puts the node's dial filter in front of
// another transport: a refused address fails as "multiaddr not supported"
// (kUnsupported), so the swarm treats it like any address this transport cannot
// dial.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/transport/muxer.h"

namespace p2p {

using quorbelle::io::Task;

// A connection before security and multiplexing. `abort` tears the socket down at
// once (ending any read or write on it); it stays valid while `stream` lives.
struct RawConnection {
  std::unique_ptr<quorbelle::io::AsyncStream> stream;
  std::function<void()> abort;
  Multiaddr local_addr;
  Multiaddr remote_addr;
  // Set by a transport whose connections secure and multiplex themselves (QUIC),
  // which leaves `stream` empty: the swarm awaits this in place of its upgrader.
  std::function<Task<Result<UpgradedConnection>>()> secured;
  // Set by the relay client for a circuit: it runs inside a stream of a connection
  // to the relay, which is protected already, so the private-network layer is not
  // applied a second time (peers upgrade circuits without it).
  bool relayed = false;
};

// One of a listener's addresses came up or went away.
struct ListenAddressChange {
  bool up = true;  // a new listen address, else an expired one
  Multiaddr address;
};

class TransportListener {
 public:
  virtual ~TransportListener() = default;
  virtual Task<Result<RawConnection>> accept() = 0;
  // The bound addresses (an unspecified IP becomes each local interface address of
  // its family).
  virtual std::vector<Multiaddr> addresses() const = 0;
  // The next change of those addresses, as the host's interfaces come and go. A
  // listener that does not watch (one bound to one address) fails with
  // kUnsupported; a closed one with kClosed.
  virtual Task<Result<ListenAddressChange>> next_address_change();
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Fails with kUnsupported for an address this transport does not handle.
  virtual Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) = 0;
  virtual Task<Result<RawConnection>> dial(const Multiaddr& address) = 0;
  // Dials from a local port that neither a listener nor another dial uses, so
  // that the remote's NAT lets the connection in only where it would let in
  // anyone's: a mapping the remote opened towards our listening port does not
  // apply. AutoNAT's dial-backs need that. Transports whose dials always leave
  // from a port of their own (TCP here) keep this default.
  virtual Task<Result<RawConnection>> dial_from_new_port(const Multiaddr& address) { return dial(address); }
};

// The error for an address a transport cannot dial or listen on: code
// kUnsupported, "multiaddr not supported: <address>".
Error multiaddr_not_supported(const Multiaddr& address);

// Several transports as one: each address goes to the first transport that
// supports it.
class TransportChoice final : public Transport {
 public:
  explicit TransportChoice(std::vector<std::unique_ptr<Transport>> transports) : transports_(std::move(transports)) {}
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) override;
  Task<Result<RawConnection>> dial(const Multiaddr& address) override;
  Task<Result<RawConnection>> dial_from_new_port(const Multiaddr& address) override;

 private:
  Task<Result<RawConnection>> dial_with(const Multiaddr& address, bool new_port);
  std::vector<std::unique_ptr<Transport>> transports_;
};

class FilteredTransport final : public Transport {
 public:
  using Filter = std::function<bool(const Multiaddr&)>;
  FilteredTransport(std::unique_ptr<Transport> inner, Filter allows)
      : inner_(std::move(inner)), allows_(std::move(allows)) {}
  // Errors other than an unsupported address are passed on as I/O errors.
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) override;
  Task<Result<RawConnection>> dial(const Multiaddr& address) override;
  Task<Result<RawConnection>> dial_from_new_port(const Multiaddr& address) override;

 private:
  std::unique_ptr<Transport> inner_;
  Filter allows_;
};

}  // namespace p2p
