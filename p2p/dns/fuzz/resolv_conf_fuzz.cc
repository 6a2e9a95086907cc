// Any bytes as /etc/resolv.conf: reading always gives a nameserver to ask.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/dns/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = p2p::dns::parse_resolv_conf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config.nameservers.empty()) std::abort();
  return 0;
}
