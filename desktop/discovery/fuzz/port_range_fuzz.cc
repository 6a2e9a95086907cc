// Any bytes as the port range the page or a setting gives for a scan: what
// reads is two 16-bit ports that read the same when written again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/discovery/port_probes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorbelle::discovery::parse_port_range;
  auto range = parse_port_range(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!range) return 0;
  auto again = parse_port_range(std::to_string(range->first) + "-" + std::to_string(range->second));
  if (!again || *again != *range) std::abort();
  return 0;
}
