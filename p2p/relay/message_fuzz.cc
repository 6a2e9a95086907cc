// Arbitrary bytes as a relay HopMessage or StopMessage body from a peer: decoded
// or refused, never a crash, and what decodes encodes to what decodes the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/relay/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  p2p::relay::ByteView in(data, size);
  if (auto hop = p2p::relay::decode_hop(in)) {
    auto again = p2p::relay::decode_hop(p2p::relay::encode(*hop));
    if (!again || !(*again == *hop)) std::abort();
  }
  if (auto stop = p2p::relay::decode_stop(in)) {
    auto again = p2p::relay::decode_stop(p2p::relay::encode(*stop));
    if (!again || !(*again == *stop)) std::abort();
  }
  return 0;
}
