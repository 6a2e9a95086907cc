// Any bytes as a peer id (bytes or text) or a public key from a peer: what reads
// writes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto/keys.h"
#include "core/crypto/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::crypto;
  const quorbelle::ByteView in(data, size);
  if (auto id = PeerId::from_bytes(in)) {
    auto again = PeerId::from_text(id->to_base58());
    if (!again || !(*again == *id)) std::abort();
  }
  (void)PeerId::from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto key = PublicKey::decode(in)) {
    auto again = PublicKey::decode(key->encode());
    if (!again || !(*again == *key)) std::abort();
  }
  return 0;
}
