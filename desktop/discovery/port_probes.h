#pragma once
// Finding a service's port from outside: the nerve API scan (a nerve's HTTP
// interface and WebSocket listener on a host whose ports nobody announced) and the
// peer port probe (a provider's peer-to-peer listener within an announced range),
// with the single-port probes they share. Every probe is one connect, one whole
// request and one read into a fixed buffer; a failure of any kind counts as "no".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::discovery {

inline constexpr std::string_view kNetDiscoveryTarget = "quorbelle_desktop::net_discovery";

// A host's resolved addresses, as texts ("127.0.0.1", "::1"), in resolver order.
using ResolvedHost = std::vector<std::string>;

// One single-port probe's target: the host as named (for the Host header) and
// where it resolved. An empty list resolves nothing: every probe is false.
struct ProbeTarget {
  std::string host;
  ResolvedHost addresses;
};

struct ProbeLimits {
  std::chrono::milliseconds connect{1500};
  std::chrono::milliseconds probe{3000};  // connect, write and read together
  std::chrono::milliseconds read{2000};   // the read alone, for the probes that limit it
};

// The system resolver, on the blocking pool; IPv4 addresses first.
runtime::Task<ResolvedHost> resolve_host(std::string host);

// The connect test: true when a TCP connection was made within the limit.
runtime::Task<bool> probe_port_open(const ProbeTarget& target, std::uint16_t port, ProbeLimits limits = {});
// "/health" answers "200 OK" and holds the expected peer id, in its first segment.
runtime::Task<bool> probe_nerve_api(const ProbeTarget& target, std::string_view peer_id, std::uint16_t port,
                                    ProbeLimits limits = {});
// A WebSocket upgrade answered with "101" somewhere in the first segment.
runtime::Task<bool> probe_ws_upgrade(const ProbeTarget& target, std::uint16_t port, ProbeLimits limits = {});
// "/health" answers an HTTP reply ("HTTP/") holding the expected peer id.
runtime::Task<bool> probe_health_endpoint(const ProbeTarget& target, std::string_view peer_id, std::uint16_t port,
                                          ProbeLimits limits = {});
// Any HTTP reply to "/health".
runtime::Task<bool> probe_http(const ProbeTarget& target, std::uint16_t port, ProbeLimits limits = {});
// The multistream-select header is answered with a text holding "multistream".
runtime::Task<bool> probe_multistream(const ProbeTarget& target, std::uint16_t port, ProbeLimits limits = {});

// The ports of `ports` that accept a connection, ascending. Connects run in
// parallel, never more at once than `max_in_flight` nor than the descriptors the
// process has left, so a port is never counted closed for want of a descriptor.
runtime::Task<std::vector<std::uint16_t>> open_ports(const ProbeTarget& target, std::vector<std::uint16_t> ports,
                                                     std::size_t max_in_flight, ProbeLimits limits = {});

// The first port of `ports` (skipping `excluded`) that passes the WebSocket check.
runtime::Task<std::optional<std::uint16_t>> find_ws_port(const ProbeTarget& target, std::vector<std::uint16_t> ports,
                                                         std::uint16_t excluded, ProbeLimits limits = {});

// A host is scanned at most once per period, however often strangers announce it.
class ScanThrottle {
 public:
  explicit ScanThrottle(runtime::Clock& clock, std::chrono::seconds period = std::chrono::hours(1))
      : clock_(&clock), period_(period) {}
  // True, and the host is marked, when it was not scanned within the period.
  bool admit(const std::string& host);

 private:
  runtime::Clock* clock_;
  std::chrono::seconds period_;
  std::unordered_map<std::string, runtime::TimePoint> last_;
};

struct NerveApiPorts {
  std::uint16_t api = 0;
  std::optional<std::uint16_t> ws;
  bool operator==(const NerveApiPorts&) const = default;
};

struct NerveScanOptions {
  std::vector<std::uint16_t> direct{8080, 4002, 80, 443};
  std::uint16_t range_first = 30000;
  std::uint16_t range_last = 32767;
  std::vector<std::uint16_t> ws_candidates{4002, 8080, 443, 80};
  ProbeLimits limits;
  // A host that accepts more ports of the range than this answers every connect:
  // it is given up after the range stage.
  std::size_t max_open_ports = 32;
  std::size_t max_in_flight = 4096;
  // For hosts that strangers named: each resolved address must pass (the node's
  // address filter); empty: every address is taken.
  std::function<bool(std::string_view ip)> address_allowed;
  // For hosts that strangers named: at most one scan per host and period.
  ScanThrottle* throttle = nullptr;
};

// The nerve's API port, and its WebSocket port when one answers. An empty
// expected peer id is refused (every "200 OK" would match it).
runtime::Task<std::optional<NerveApiPorts>> scan_nerve_api_port(std::string host, std::string peer_id,
                                                                NerveScanOptions options = {});

// "start-end": two unsigned 16-bit numbers (an optional leading "+", digits only).
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::string_view text);

struct PortProbeOptions {
  std::size_t chunk = 500;
  // A range wider than this is refused: it would only make this node a port scanner.
  std::size_t max_range = 1024;
  ProbeLimits limits;
  std::function<bool(std::string_view ip)> address_allowed;
};

// Dialable addresses ("/ip4/{ip}/tcp/{port}/p2p/{peer}") of the provider's
// peer-to-peer listener within the range; empty when nothing was found.
runtime::Task<std::vector<p2p::Multiaddr>> probe_libp2p_port(std::string host, std::string range, std::string peer_id,
                                                             PortProbeOptions options = {});

// Raises the soft descriptor limit to the hard one (once per process) and returns
// how many descriptors are still free.
std::size_t free_descriptors();

}  // namespace quorbelle::discovery
