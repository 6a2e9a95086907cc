// Any bytes as a gossipsub RPC: decoding never crashes, and whatever decodes
// encodes and decodes again to the same RPC.
#include <cstddef>
#include <cstdint>

#include "p2p/gossipsub/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::gossipsub;
  auto rpc = decode_rpc(quorbelle::ByteView(data, size));
  if (!rpc) return 0;
  auto again = decode_rpc(encode(*rpc));
  if (!again || again->subscriptions != rpc->subscriptions || again->control != rpc->control ||
      again->publish.size() != rpc->publish.size()) {
    __builtin_trap();
  }
  for (std::size_t i = 0; i < rpc->publish.size(); ++i) {
    if (!(*again->publish[i] == *rpc->publish[i])) __builtin_trap();
  }
  return 0;
}
