// Arbitrary bytes as a DCUtR message body from a peer: decoded or refused, never
// a crash, and what decodes encodes to what decodes the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/dcutr/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = p2p::dcutr::decode(p2p::dcutr::ByteView(data, size));
  if (!message) return 0;
  auto again = p2p::dcutr::decode(p2p::dcutr::encode(*message));
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
