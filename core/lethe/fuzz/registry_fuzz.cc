// Any bytes as the Vezuz registry file: what reads is bounded, and writes back
// to a file that reads as the same entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/lethe/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::lethe;
  auto entries = parse_lethe_registry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  if (entries->size() > kMaxRegistryEntries) std::abort();
  auto again = parse_lethe_registry(serialize_lethe_registry(*entries));
  if (!again || *again != *entries) std::abort();
  return 0;
}
