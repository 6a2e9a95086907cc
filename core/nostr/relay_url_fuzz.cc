// Any bytes as a relay address (from settings or a nerve): reading ends in an
// address with a host and a target, or a clear error, and reads the same again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/nostr/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorbelle::nostr::parse_relay_url;
  auto url = parse_relay_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) {
    if (url.error().message().empty()) std::abort();
    return 0;
  }
  if (url->host.empty() || url->target.empty() || url->target[0] != '/') std::abort();
  auto again = parse_relay_url(url->text);
  if (!again || again->host != url->host || again->port != url->port || again->target != url->target) std::abort();
  return 0;
}
