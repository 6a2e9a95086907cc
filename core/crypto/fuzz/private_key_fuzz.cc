// Any bytes as the identity key file's protobuf: a key that reads writes back to
// one that reads as itself.
#include <cstdint>
#include <cstdlib>

#include "core/crypto/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::crypto;
  auto pair = decode_private_key(quorbelle::ByteView(data, size));
  if (!pair) return 0;
  auto again = decode_private_key(encode_private_key(*pair));
  if (!again || encode_private_key(*again) != encode_private_key(*pair)) std::abort();
  return 0;
}
