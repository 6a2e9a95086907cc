#pragma once
// The host's IPv4 interfaces that are up, as the kernel lists them now: for
// datagrams that must leave by one interface in particular, such as a multicast
// or broadcast on a link the routing table knows no way to (a cable between two
// machines, a LAN without a default route).
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace p2p {

struct Ipv4Interface {
  std::string name;
  unsigned index = 0;
  boost::asio::ip::address_v4 address;
  // The interface's broadcast address, when it broadcasts.
  std::optional<boost::asio::ip::address_v4> broadcast;
  bool multicast = false;
  bool loopback = false;
};

// One entry per address of an up interface, in the kernel's order; empty when
// they cannot be read.
std::vector<Ipv4Interface> ipv4_interfaces();

// Whether a send failed for want of a route (or of a device to send on), so that
// it may be tried again on each interface itself.
bool is_no_route_error(int error_value);

}  // namespace p2p
