// Arbitrary bytes as an mDNS packet from the LAN: classified and read for peers
// without crashing, looping or holding more than the packet carries.
#include <cstdint>

#include "p2p/mdns/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = p2p::dns::parse_message(p2p::dns::ByteView(data, size));
  if (!message) return 0;
  if (p2p::mdns::classify(*message) == p2p::mdns::PacketKind::kResponse) (void)p2p::mdns::read_response(*message);
  return 0;
}
