/*
 * Maps the local TCP and UDP ports on the home router over UPnP and tells the network side which
 * external addresses lead here. upnp_mapping_task() drives it: it finds a gateway through
 * IgdClient, then on each pass looks up the local address, maps both protocols, asks for the
 * external address, sends the changes as commands and updates the shown status. The later passes
 * renew the mappings. Calls into miniupnpc block, so they run through spawn_blocking. A failed
 * search or pass ends the task instead of waiting for the next renewal.
 */
#include "desktop/discovery/upnp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/network/connection_strategies.h"

namespace quorbelle::discovery {
namespace {

using state::NetworkCommand;

constexpr std::string_view kGatewayDevice = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// How long the search waits for answers after the last one; a gateway answers
// well within it, and the whole search stays inside its time-out.
constexpr int kSsdpWaitMs = 2000;
// External ports add_any_port offers when the local port's number is taken.
constexpr int kAnyPortAttempts = 8;

Error upnp_error(std::string_view what, int code) {
  // strupnperror returns null for a code it does not know, and a null string must not reach the
  // formatter.
  const char* text = strupnperror(code);
  return Error(ErrorCode::kUnavailable, fmt::format("{}: {} ({})", what, text ? text : "unknown error", code));
}

const char* protocol_name(UpnpProtocol p) { return p == UpnpProtocol::kTcp ? "TCP" : "UDP"; }

// Host and port of an http URL ("http://192.168.1.1:5000/ctl"); port 80 when it
// names none.
std::pair<std::string, std::uint16_t> url_host_port(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  std::uint16_t port = 80;
  std::string_view host = url;
  // Brackets have to be tested before colons, because an IPv6 address is full of colons:
  // "[fe80::1]:5000" gives the host "fe80::1" and leaves ":5000".
  if (!url.empty() && url.front() == '[') {
    const auto close = url.find(']');
    host = url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    url = close == std::string_view::npos ? std::string_view() : url.substr(close + 1);
  } else if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    url = url.substr(colon);
  } else {
    url = {};
  }
  if (url.size() > 1 && url.front() == ':') {
    std::uint16_t parsed = 0;
    const auto* end = url.data() + url.size();
    // The number counts only if it fits 16 bits and uses up the whole text; ":99999" or ":80x"
    // leaves the default 80.
    if (auto r = std::from_chars(url.data() + 1, end, parsed); r.ec == std::errc() && r.ptr == end) port = parsed;
  }
  return {std::string(host), port};
}

// Owns the strings miniupnpc allocated inside urls_. The constructor copies the struct with its
// pointers, so whoever passes one in must not free it afterwards, and copying the gateway is
// deleted because two copies would free the same strings twice.
class MiniupnpcGateway final : public IgdGateway {
 public:
  MiniupnpcGateway(UPNPUrls urls, IGDdatas data) : urls_(urls), data_(data) {
    auto [host, port] = url_host_port(urls_.controlURL ? urls_.controlURL : "");
    host_ = std::move(host);
    port_ = port;
  }
  ~MiniupnpcGateway() override { FreeUPNPUrls(&urls_); }
  MiniupnpcGateway(const MiniupnpcGateway&) = delete;
  MiniupnpcGateway& operator=(const MiniupnpcGateway&) = delete;

  std::string host() const override { return host_; }
  std::uint16_t port() const override { return port_; }

  Status add_port(UpnpProtocol protocol, std::uint16_t external_port, const std::string& local_ip,
                  std::uint16_t local_port, std::uint32_t lease_seconds, const std::string& description) override {
    const std::string ext = std::to_string(external_port), in = std::to_string(local_port),
                      lease = std::to_string(lease_seconds);
    // The library takes its numbers as text. The null argument is the remote host, which leaves
    // the mapping open to any sender.
    const int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                      local_ip.c_str(), description.c_str(), protocol_name(protocol), nullptr,
                                      lease.c_str());
    if (r != UPNPCOMMAND_SUCCESS) return upnp_error(fmt::format("AddPortMapping of port {}", external_port), r);
    return {};
  }

  // Version 1 gateways know no AddAnyPortMapping: other external ports are offered
  // one after the other until one is taken.
  Result<std::uint16_t> add_any_port(UpnpProtocol protocol, const std::string& local_ip, std::uint16_t local_port,
                                     std::uint32_t lease_seconds, const std::string& description) override {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(1024, 65535);
    // This text is reported only if every number drawn was the local port, so that none was
    // offered.
    Error last(ErrorCode::kUnavailable, "no port offered");
    for (int attempt = 0; attempt < kAnyPortAttempts; ++attempt) {
      const auto port = static_cast<std::uint16_t>(ports(pick));
      // The local port's own number was refused before this method was called. Skipping it still
      // uses up one of the attempts.
      if (port == local_port) continue;
      Status added = add_port(protocol, port, local_ip, local_port, lease_seconds, description);
      if (added) return port;
      last = added.error();
    }
    return Error(ErrorCode::kUnavailable,
                 fmt::format("no external port accepted in {} attempts, last: {}", kAnyPortAttempts, last.message()));
  }

  Result<std::string> external_ip() override {
    // The client writes at most 16 bytes, its terminator included.
    char address[64] = {};
    const int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, address);
    if (r != UPNPCOMMAND_SUCCESS) return upnp_error("GetExternalIPAddress", r);
    // The call can report success without filling in an address, so an empty one is made an error
    // here.
    if (address[0] == '\0') return Error(ErrorCode::kUnavailable, "GetExternalIPAddress: empty answer");
    return std::string(address);
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string host_;
  std::uint16_t port_ = 0;
};

// Whether the system has a route for the SSDP search. miniupnpc reports a send
// that fails with perror, onto the process's standard error, so a machine with
// no network for the search is told apart first; connecting a datagram socket
// only looks the route up.
bool ssdp_route_exists() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // the search itself will tell
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  // Only "network unreachable" counts as having no route; after any other error the search runs
  // and reports for itself. errno is read before close(), which could overwrite it.
  const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno != ENETUNREACH;
  ::close(fd);
  return routed;
}

// Finds a gateway either at a known description URL or, when the URL is empty, by an SSDP search
// on the local network.
class MiniupnpcClient final : public IgdClient {
 public:
  explicit MiniupnpcClient(std::string description_url) : url_(std::move(description_url)) {}

  Result<std::unique_ptr<IgdGateway>> search(std::chrono::seconds timeout) override {
    // Zeroed because the failure paths call FreeUPNPUrls even when the library filled in nothing;
    // it then meets null pointers only.
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    if (!url_.empty()) {
      if (UPNP_GetIGDFromUrl(url_.c_str(), &urls, &data, lan, sizeof lan) != 1) {
        FreeUPNPUrls(&urls);
        return Error(ErrorCode::kUnavailable, fmt::format("no gateway description at {}", url_));
      }
      // From here the gateway object owns what `urls` points to and frees it.
      return std::unique_ptr<IgdGateway>(new MiniupnpcGateway(urls, data));
    }
    if (!ssdp_route_exists()) {
      return Error(ErrorCode::kUnavailable, "no network route for the gateway search");
    }
    // The shorter of the two limits wins: a time-out of 1 s waits 1,000 ms, one of 10 s still
    // waits 2,000 ms.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(kSsdpWaitMs, timeout.count() * 1000));
    int error = 0;
    // Uses the default interface and any local port, searches over IPv4 and lets the packets cross
    // at most 2 hops.
    UPNPDev* devices = upnpDiscoverDevice(std::string(kGatewayDevice).c_str(), wait_ms, nullptr, nullptr,
                                          UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) {
      return Error(ErrorCode::kUnavailable, fmt::format("no gateway answered the search (code {})", error));
    }
    // Reads the descriptions of the devices that answered and picks a usable one. `urls` and
    // `data` hold copies, so the device list can be freed right after.
    const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
    freeUPNPDevlist(devices);
    // 1: connected, 2: reports itself not connected yet still maps ports.
    if (found == 1 || found == 2) return std::unique_ptr<IgdGateway>(new MiniupnpcGateway(urls, data));
    // Other non-zero results may have filled `urls` for a device that is not used, and no gateway
    // object takes it over, so it is freed here.
    if (found != 0) FreeUPNPUrls(&urls);
    return Error(ErrorCode::kUnavailable, "no Internet Gateway Device among the answers");
  }

 private:
  std::string url_;
};

// One protocol's mapping: the local port's number first, then any port.
std::optional<std::uint16_t> map_protocol(IgdGateway& gateway, UpnpProtocol protocol, const std::string& local_ip,
                                          std::uint16_t port, const std::string& description) {
  const char* name = protocol_name(protocol);
  // Asks for the same number outside as inside first. The method never throws away the reason for
  // a refusal: it goes to the log before the next try.
  Status added = gateway.add_port(protocol, port, local_ip, port, kUpnpLeaseSeconds, description);
  if (added) {
    log::info(kUpnpTarget, "[UPnP] {} port {} mapped", name, port);
    return port;
  }
  log::warn(kUpnpTarget, "[UPnP] {} add_port failed: {}, trying add_any_port", name, added.error().message());
  // The number is drawn at random, so each renewal that gets here may end on another external
  // port. The task therefore compares addresses between passes.
  auto any = gateway.add_any_port(protocol, local_ip, port, kUpnpLeaseSeconds, description);
  if (any) {
    log::info(kUpnpTarget, "[UPnP] {} mapped to external port {}", name, *any);
    return *any;
  }
  log::warn(kUpnpTarget, "[UPnP] {} add_any_port also failed: {}", name, any.error().message());
  return std::nullopt;
}

// What one pass brings back from the blocking thread. `external` keeps its "not asked" error when
// neither protocol was mapped.
struct PassOutcome {
  std::optional<std::uint16_t> tcp;
  std::optional<std::uint16_t> udp;
  Result<std::string> external = Error(ErrorCode::kUnavailable, "not asked");
};

// At least one protocol must be mapped: the last line reads `udp` unchecked. The task returns
// before this call when both are empty.
std::string summary(const PassOutcome& pass, const std::string& ip) {
  if (pass.tcp && pass.udp) return fmt::format("Puertos mapeados: TCP:{} + UDP:{} (IP: {})", *pass.tcp, *pass.udp, ip);
  if (pass.tcp) return fmt::format("TCP:{} mapeado (UDP falló) (IP: {})", *pass.tcp, ip);
  return fmt::format("UDP:{} mapeado (TCP falló) (IP: {})", *pass.udp, ip);
}

// Only writes the status; the caller still has to return.
void fail(UpnpInputs& in, std::string_view detail) { report_upnp(*in.network_status, "fail", detail); }

}  // namespace

std::unique_ptr<IgdClient> miniupnpc_client() { return std::make_unique<MiniupnpcClient>(std::string()); }

std::unique_ptr<IgdClient> miniupnpc_client_at(std::string description_url) {
  return std::make_unique<MiniupnpcClient>(std::move(description_url));
}

std::optional<std::string> detect_local_ip(const std::string& host, std::uint16_t port) {
  // Connecting a UDP socket sends nothing, but it makes the kernel choose the source address for
  // the route to the gateway, and getsockname reads that back. On a computer with several
  // interfaces this gives the address the gateway can reach. A failure in any step gives an empty
  // result.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  // An IPv6 gateway cannot give an IPv4 local address.
  if (::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  // Address and port stay zero, so the bind does not fix an interface and the choice is left to
  // connect.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::close(fd);
  return out;
}

bool is_public_ipv4(std::string_view text) {
  in_addr parsed{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
  // In host order the first octet is in the top bits, so a shift leaves just the network prefix.
  const std::uint32_t a = ntohl(parsed.s_addr);
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||     // this network, unspecified
           in(0x0A000000, 8) ||     // private
           in(0x64400000, 10) ||    // shared (carrier-grade NAT)
           in(0x7F000000, 8) ||     // loopback
           in(0xA9FE0000, 16) ||    // link-local
           in(0xAC100000, 12) ||    // private
           in(0xC0A80000, 16) ||    // private
           in(0xE0000000, 3));      // multicast, reserved and broadcast
}

// Writes the same word and detail to two places, the UPnP fields and the entry in the strategy
// list, so every status change should go through here. The views are copied, so callers may pass
// temporaries.
void report_upnp(state::Locked<ui::NetworkStatus>& status, std::string_view word, std::string_view detail) {
  status.with([&](ui::NetworkStatus& s) {
    s.upnp_status = std::string(word);
    s.upnp_detail = std::string(detail);
  });
  status.with([&](ui::NetworkStatus& s) { network::set_strategy_status(s, kUpnpStrategy, word, detail); });
}

runtime::Task<void> upnp_mapping_task(UpnpInputs in) {
  log::info(kUpnpTarget, "[UPnP] Starting port mapping: TCP={} UDP={}", in.tcp_port, in.udp_port);
  report_upnp(*in.network_status, "pending", "Buscando gateway...");
  // The reference stays valid across the suspensions because `in` is a by-value parameter and
  // lives in the coroutine's frame.
  IgdClient& client = *in.client;
  auto found = co_await runtime::spawn_blocking([&client] { return client.search(kUpnpSearchTimeout); });
  if (!found) {
    // Most networks have no gateway that maps ports: the status says so.
    log::info(kUpnpTarget, "[UPnP] Gateway not found: {}", found.error().message());
    fail(in, "Gateway no encontrado");
    co_return;
  }
  std::unique_ptr<IgdGateway> gateway = std::move(*found);
  const std::string gateway_host = gateway->host();
  const std::uint16_t gateway_port = gateway->port();
  log::info(kUpnpTarget, "[UPnP] Found gateway: {}:{}", gateway_host, gateway_port);

  // Enough of the peer id to tell this installation's entries from another's in the router's list
  // of mappings.
  const std::string id_prefix = in.local_peer.to_base58().substr(0, 8);
  std::string local_ip;
  std::vector<p2p::Multiaddr> registered;
  // The first pass runs at once; later ones sleep first. With a finite lease, in.renewal has to be
  // shorter than kUpnpLeaseSeconds, or the mappings lapse between passes.
  for (bool first = true;; first = false) {
    if (!first) {
      Status slept = co_await in.clock->sleep(in.renewal);
      if (!slept) co_return;  // cancelled: the process is ending
      log::info(kUpnpTarget, "[UPnP] Renewing port mappings...");
    }
    // Looked up again on every pass: a computer that moved to another address
    // must have its mappings point there.
    auto detected = detect_local_ip(gateway_host, gateway_port);
    if (!detected) {
      log::warn(kUpnpTarget, "[UPnP] Could not detect local IP");
      fail(in, "No se pudo detectar IP local");
      co_return;
    }
    if (*detected != local_ip) {
      local_ip = std::move(*detected);
      log::info(kUpnpTarget, "[UPnP] Local IP: {}", local_ip);
    }

    IgdGateway& gw = *gateway;
    const std::string tcp_description = fmt::format("Quorbelle TCP {}", id_prefix);
    const std::string udp_description = fmt::format("Quorbelle UDP {}", id_prefix);
    // The lambda borrows locals of this coroutine, which stay in its frame while co_await waits
    // for the result. Both mappings and the address query share one trip to the blocking thread.
    PassOutcome pass = co_await runtime::spawn_blocking([&] {
      PassOutcome out;
      out.tcp = map_protocol(gw, UpnpProtocol::kTcp, local_ip, in.tcp_port, tcp_description);
      out.udp = map_protocol(gw, UpnpProtocol::kUdp, local_ip, in.udp_port, udp_description);
      // The external address is of use only with a mapped port, so the gateway is not asked for it
      // otherwise.
      if (out.tcp || out.udp) out.external = gw.external_ip();
      return out;
    });
    // One mapped protocol is enough to go on; the pass fails only when both are missing.
    if (!pass.tcp && !pass.udp) {
      log::warn(kUpnpTarget, "[UPnP] No ports could be mapped");
      fail(in, "No se pudieron mapear puertos");
      co_return;
    }
    if (!pass.external) {
      log::warn(kUpnpTarget, "[UPnP] Could not get external IP: {}", pass.external.error().message());
      fail(in, "No se pudo obtener IP externa");
      co_return;
    }
    const std::string external_ip = *pass.external;
    // A gateway behind another NAT (or a broken one) reports an address nobody
    // outside can dial; registering it would send peers nowhere.
    if (!is_public_ipv4(external_ip)) {
      log::warn(kUpnpTarget, "[UPnP] Could not get external IP: not a public IPv4 address: {}", external_ip);
      fail(in, "No se pudo obtener IP externa");
      co_return;
    }
    log::info(kUpnpTarget, "[UPnP] External IP: {}", external_ip);

    // The addresses this pass stands for. One that does not parse is left out, and the pass
    // continues with the rest.
    std::vector<p2p::Multiaddr> current;
    if (pass.tcp) {
      if (auto a = p2p::Multiaddr::from_string(fmt::format("/ip4/{}/tcp/{}", external_ip, *pass.tcp))) {
        current.push_back(std::move(*a));
      }
    }
    if (pass.udp) {
      if (auto a = p2p::Multiaddr::from_string(fmt::format("/ip4/{}/udp/{}/quic-v1", external_ip, *pass.udp))) {
        current.push_back(std::move(*a));
      }
    }
    // The previous pass's addresses that moved no longer lead here.
    for (auto& old : registered) {
      // An address found in both passes is not withdrawn, so it has no gap during a renewal. If
      // the TCP port moved from 4001 to 51000, the old address is withdrawn here and the new one
      // is added below.
      if (std::find(current.begin(), current.end(), old) != current.end()) continue;
      NetworkCommand withdraw{NetworkCommand::RemoveExternalAddress{old}};
      Status sent = co_await in.commands.send(std::move(withdraw));
      (void)sent;
    }
    // Sends every current address on each pass, including those already registered. A send that
    // fails does not end the pass.
    for (const auto& a : current) {
      NetworkCommand add{NetworkCommand::AddExternalAddress{a}};
      Status sent = co_await in.commands.send(std::move(add));
      (void)sent;
    }
    // Replaced only after the loops above, which still need the previous list; the next pass
    // compares against this one.
    registered = std::move(current);

    const std::string text = summary(pass, external_ip);
    // "ok" is reported after the commands were sent, and it also covers a pass with a single
    // protocol, which the text then tells.
    report_upnp(*in.network_status, "ok", text);
    log::info(kUpnpTarget, "[UPnP] {}", text);
  }
}

}  // namespace quorbelle::discovery
