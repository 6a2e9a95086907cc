/*
 * Takes one snapshot of the kernel's address list, copies the IPv4 entries of up interfaces into
 * owned values, then frees the list. An interface with two IPv4 addresses yields two entries.
 */
#include "p2p/transport/local_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

namespace p2p {
namespace {

// The caller must have checked for AF_INET. `address_v4` takes a host-order number, hence the
// `ntohl`.
boost::asio::ip::address_v4 v4_of(const sockaddr* address) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
}

}  // namespace

std::vector<Ipv4Interface> ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_UP) == 0) continue;
    Ipv4Interface entry;
    entry.name = it->ifa_name;
    entry.index = ::if_nametoindex(it->ifa_name);
    entry.address = v4_of(it->ifa_addr);
    // The flag is tested first because on Linux this field shares storage with a point-to-point
    // link's peer address.
    if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr && it->ifa_broadaddr->sa_family == AF_INET) {
      entry.broadcast = v4_of(it->ifa_broadaddr);
    }
    entry.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

bool is_no_route_error(int error_value) {
  return error_value == ENETUNREACH || error_value == EHOSTUNREACH || error_value == ENODEV;
}

}  // namespace p2p
