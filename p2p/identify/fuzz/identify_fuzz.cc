// Any bytes as an identify body: decoding never crashes, and whatever decodes
// encodes and decodes again to the same description.
#include <cstddef>
#include <cstdint>

#include "p2p/identify/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = p2p::identify::decode_info(quorbelle::ByteView(data, size));
  if (!info) return 0;
  auto again = p2p::identify::decode_info(p2p::identify::encode_info(*info));
  if (!again || again->protocols != info->protocols || again->listen_addrs != info->listen_addrs ||
      again->agent_version != info->agent_version || again->protocol_version != info->protocol_version ||
      again->observed_addr != info->observed_addr) {
    __builtin_trap();
  }
  return 0;
}
