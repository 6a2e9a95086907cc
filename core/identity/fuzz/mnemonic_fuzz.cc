// Any bytes as a recovery phrase the page sends: a phrase that reads gives
// entropy whose own phrase reads to the same entropy.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/identity/bip39.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::identity;
  auto entropy = parse_mnemonic(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entropy) return 0;
  auto phrase = mnemonic_from_entropy(*entropy);
  if (!phrase) std::abort();
  auto again = parse_mnemonic(*phrase);
  if (!again || *again != *entropy) std::abort();
  return 0;
}
