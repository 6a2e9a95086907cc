#pragma once
// Port mapping on the home router through UPnP (Internet Gateway Device, version
// 1): the task finds the gateway, asks it to forward the node's TCP and QUIC
// listening ports to this computer for an hour, asks for the gateway's external
// address, registers the public addresses so made with the node, and renews the
// mappings every 45 minutes. Its progress is the "UPnP" entry of the network
// status. The gateway is reached through a client interface (miniupnpc in the
// program, the same client pointed at a gateway's description URL in tests); its
// calls block and run on the blocking pool.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "core/ui/status_records.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_command.h"

namespace quorbelle::discovery {

namespace state = desktop::state;

inline constexpr std::string_view kUpnpTarget = "quorbelle_desktop::upnp";
inline constexpr std::chrono::seconds kUpnpSearchTimeout{10};
inline constexpr std::uint32_t kUpnpLeaseSeconds = 3600;
inline constexpr std::chrono::seconds kUpnpRenewal{2700};
inline constexpr std::string_view kUpnpStrategy = "UPnP";

enum class UpnpProtocol { kTcp, kUdp };

// One gateway found by a search. Every call blocks; an error carries the
// client's printable text.
class IgdGateway {
 public:
  virtual ~IgdGateway() = default;
  // Where the gateway answers its control requests.
  virtual std::string host() const = 0;
  virtual std::uint16_t port() const = 0;
  // Forwards `external_port` of `protocol` to local_ip:local_port.
  virtual Status add_port(UpnpProtocol protocol, std::uint16_t external_port, const std::string& local_ip,
                          std::uint16_t local_port, std::uint32_t lease_seconds, const std::string& description) = 0;
  // Forwards some external port of its choosing; the port it now forwards.
  virtual Result<std::uint16_t> add_any_port(UpnpProtocol protocol, const std::string& local_ip,
                                             std::uint16_t local_port, std::uint32_t lease_seconds,
                                             const std::string& description) = 0;
  // The gateway's external address as it reports it.
  virtual Result<std::string> external_ip() = 0;
};

class IgdClient {
 public:
  virtual ~IgdClient() = default;
  // Finds a gateway within `timeout` (blocking).
  virtual Result<std::unique_ptr<IgdGateway>> search(std::chrono::seconds timeout) = 0;
};

// miniupnpc, searching by SSDP on 239.255.255.250:1900 from all IPv4 interfaces.
std::unique_ptr<IgdClient> miniupnpc_client();
// miniupnpc with a gateway known by its description URL (no SSDP search).
std::unique_ptr<IgdClient> miniupnpc_client_at(std::string description_url);

// The local IPv4 address through which host:port is reached (a UDP socket
// connected there sends nothing; the route fixes its local address).
std::optional<std::string> detect_local_ip(const std::string& host, std::uint16_t port);

// True for an IPv4 address that routes on the internet: not private, shared
// (100.64/10), loopback, link-local, unspecified, multicast, reserved or one of
// the documentation and benchmarking ranges. IPv6 texts are not.
bool is_public_ipv4(std::string_view text);

struct UpnpInputs {
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  // AddExternalAddress and RemoveExternalAddress go here, waiting for room.
  state::CommandSender commands;
  std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status;
  crypto::PeerId local_peer;
  std::shared_ptr<IgdClient> client;
  runtime::Clock* clock = &runtime::system_clock();
  std::chrono::seconds renewal = kUpnpRenewal;
};

// The status record's "upnp_status" and "upnp_detail", then the "UPnP" strategy.
void report_upnp(state::Locked<ui::NetworkStatus>& status, std::string_view word, std::string_view detail);

// Runs until the process ends, or returns after one of its four failures (no
// gateway, no local IPv4 address, no port mapped, no usable external address),
// which it reports as "fail".
runtime::Task<void> upnp_mapping_task(UpnpInputs inputs);

}  // namespace quorbelle::discovery
