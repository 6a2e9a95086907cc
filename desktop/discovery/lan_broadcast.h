#pragma once
// Finding nodes on the same local network without multicast or any server: every
// node sends a small text datagram to the IPv4 limited broadcast address every 5 s,
// naming its peer id and its private LAN listen addresses, and asks the network
// loop to dial each other node it hears from. The datagram carries no signature,
// so what it says is only a claim: the dial names the peer id, and the handshake
// refuses any other identity. Because anyone on the LAN can send one, the receiver
// keeps only LAN addresses (a datagram cannot make us dial the internet), at most
// 16 of them, and one peer id gets at most one dial per period.
//
// The datagram, every line ended by a single line feed:
//   QRBL2-LAN/1
//   <peer id, base58>
//   <multiaddr>          one line per advertised address, at least one
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "desktop/state/network_command.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::discovery {

namespace state = desktop::state;

inline constexpr std::string_view kLanBroadcastTarget = "quorbelle_desktop::lan_broadcast";
inline constexpr std::uint16_t kLanBroadcastPort = 47320;
inline constexpr std::string_view kLanDatagramHeader = "QRBL2-LAN/1";
inline constexpr std::chrono::seconds kLanAnnouncePeriod{5};
inline constexpr std::size_t kLanReceiveBuffer = 8192;
inline constexpr std::chrono::milliseconds kLanReceiveErrorPause{500};
// What one datagram may make us dial.
inline constexpr std::size_t kLanMaxAddresses = 16;
// One dial request per peer id within this period.
inline constexpr std::chrono::seconds kLanDialPeriod{5};
// Peer ids remembered for the period; a LAN holds far fewer nodes.
inline constexpr std::size_t kLanMaxTrackedPeers = 1024;

struct LanAnnouncement {
  crypto::PeerId peer;
  std::vector<p2p::Multiaddr> addrs;  // LAN addresses only, in line order, never empty
};

// The datagram of another node, or nothing for one to ignore: not UTF-8, a first
// line other than the header (a carriage return before a line feed is dropped, no
// other trimming), our own peer id, a second line that is not a base58 peer id,
// or no address line that parses and is a LAN address. Lines that do not parse,
// and addresses that are not LAN ones, are skipped; after 16 kept the rest are.
std::optional<LanAnnouncement> parse_lan_datagram(std::span<const std::uint8_t> bytes, std::string_view own_peer_id);

// The datagram announcing `peer_id` at those of `listen_addrs` that are LAN
// addresses, in their order; empty when none is.
std::string build_lan_datagram(std::string_view peer_id, const std::vector<std::string>& listen_addrs);

// At most one dial per peer id per period, in a table of bounded size: while it is
// full of peers heard within the period, a new peer id waits until one expires.
class LanDialLimiter {
 public:
  explicit LanDialLimiter(std::chrono::seconds period = kLanDialPeriod, std::size_t capacity = kLanMaxTrackedPeers)
      : period_(period), capacity_(capacity) {}
  // True, and the peer is marked at `now`, when it may be dialled.
  bool admit(const crypto::PeerId& peer, runtime::TimePoint now);
  std::size_t size() const { return last_.size(); }

 private:
  std::chrono::seconds period_;
  std::size_t capacity_;
  std::unordered_map<crypto::PeerId, runtime::TimePoint> last_;
};

struct LanBroadcastInputs {
  crypto::PeerId local_peer;
  state::CommandSender commands;
  // Bound on all IPv4 interfaces; and where announcements go ("ip:port"). Tests
  // in namespaces of their own pick others.
  std::uint16_t port = kLanBroadcastPort;
  std::string destination = "255.255.255.255:47320";
  runtime::Clock* clock = &runtime::system_clock();
};

// The task: returns only when its socket cannot be set up (another process holds
// the port, or broadcast is refused), with a warning; otherwise runs for the life
// of the process.
runtime::Task<void> run_lan_broadcast(LanBroadcastInputs inputs);

}  // namespace quorbelle::discovery
