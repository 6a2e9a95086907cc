// Any bytes as a swarm.key file: parsing ends in a key or a clear error, and a key
// that parses writes and reads back as the same key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/pnet/pnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = p2p::pnet::parse_swarm_key(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!key) {
    if (key.error().message().empty()) std::abort();
    return 0;
  }
  auto again = p2p::pnet::parse_swarm_key(p2p::pnet::format_swarm_key(*key));
  if (!again || !(*again == *key)) std::abort();
  return 0;
}
