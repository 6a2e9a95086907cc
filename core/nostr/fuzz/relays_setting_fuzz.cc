// Any bytes as the relay list setting: it always gives a list to connect to.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/nostr/relays.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (quorbelle::nostr::relays_from_setting(text).empty()) std::abort();
  return 0;
}
