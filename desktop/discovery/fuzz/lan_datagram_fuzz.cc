// Any bytes as a LAN announcement from another machine: what reads names a
// peer other than us and between one and 16 LAN addresses to dial.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "desktop/discovery/lan_broadcast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kOwn = "12D3KooW9tJMax94Lrqw7Y5Qw36viGQAS2gTEPQ5Wg1vTk7xPfQs";
  auto heard = quorbelle::discovery::parse_lan_datagram(std::span(data, size), kOwn);
  if (!heard) return 0;
  if (heard->addrs.empty() || heard->addrs.size() > quorbelle::discovery::kLanMaxAddresses) std::abort();
  if (heard->peer.to_base58() == kOwn) std::abort();
  return 0;
}
