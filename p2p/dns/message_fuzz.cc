// Arbitrary bytes as a DNS packet (mDNS reads whatever the LAN sends): parsing may
// fail but never crash, loop or allocate past the packet.
#include <cstdint>

#include "p2p/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = p2p::dns::parse_message(p2p::dns::ByteView(data, size));
  if (!message) return 0;
  for (const auto& r : message->answers) (void)p2p::dns::parse_txt(r.data);
  // Record data is copied as it stands (its pointers may then point anywhere), so
  // only the writing itself is exercised, and the reading of what it wrote.
  auto encoded = p2p::dns::encode_message(*message);
  if (encoded) (void)p2p::dns::parse_message(*encoded);
  return 0;
}
