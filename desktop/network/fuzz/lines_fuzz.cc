// Any bytes as a list file of addresses ("bootstrap_nodes.txt" and the like) or
// an IP-echo service's answer: every address kept is one line that reads, and
// an answer kept is a dotted IPv4 address.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/network/collections.h"
#include "desktop/network/public_ip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (quorbelle::network::parse_multiaddr_lines(text).size() > lines) std::abort();
  if (auto ip = quorbelle::network::parse_public_ipv4(text)) {
    if (ip->size() > 15 || ip->find_first_not_of("0123456789.") != std::string::npos) std::abort();
  }
  return 0;
}
