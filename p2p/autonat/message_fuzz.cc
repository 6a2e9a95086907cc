// Arbitrary bytes as an AutoNAT message body from a peer: decoded or refused,
// never a crash, and what decodes encodes again.
#include <cstdint>

#include "p2p/autonat/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = p2p::autonat::decode_message(p2p::autonat::ByteView(data, size));
  if (!message) return 0;
  if (message->dial) (void)p2p::autonat::encode_dial(*message->dial);
  if (message->response) (void)p2p::autonat::encode_response(*message->response);
  return 0;
}
