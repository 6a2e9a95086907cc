#pragma once
// Addresses by name: /dns4, /dns6 and /dns components become /ip4 and /ip6 ones,
// and a /dnsaddr component becomes the addresses of its "dnsaddr=" TXT records,
// before the wrapped transport dials them, one after the other, until one
// connects. Everything the wrapped transport dials (its dial filter included) is
// thus a resolved IP address.
#include <memory>
#include <vector>

#include "p2p/dns/resolver.h"
#include "p2p/transport/transport.h"

namespace p2p::dns {

// Bounds on one resolution, whatever the records hold: the TXT and address
// lookups made, and the addresses it yields.
inline constexpr int kMaxLookups = 32;
inline constexpr std::size_t kMaxResolved = 32;

// Whether the address names a host (and so needs resolving).
bool has_dns_component(const Multiaddr& address);

// The IP addresses `address` stands for, in the order of the records. A dnsaddr
// record is kept only when it ends with what followed the /dnsaddr component (so
// "/dnsaddr/example.com/p2p/Q" keeps Q's records only).
Task<Result<std::vector<Multiaddr>>> resolve(Resolver& resolver, Multiaddr address);

class DnsTransport final : public Transport {
 public:
  DnsTransport(std::unique_ptr<Transport> inner, std::shared_ptr<Resolver> resolver)
      : inner_(std::move(inner)), resolver_(std::move(resolver)) {}
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t listener_id) override;
  Task<Result<RawConnection>> dial(const Multiaddr& address) override;
  Task<Result<RawConnection>> dial_from_new_port(const Multiaddr& address) override;

 private:
  Task<Result<RawConnection>> dial_with(const Multiaddr& address, bool new_port);
  std::unique_ptr<Transport> inner_;
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace p2p::dns
