// Any bytes as a peer's certificate and as the libp2p extension inside one: neither
// check crashes or reads past its input, and a SignedKey that decodes encodes back
// to the same bytes (DER has one encoding per value).
#include <cstddef>
#include <cstdint>

#include "p2p/quic/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorbelle::ByteView input(data, size);
  (void)p2p::quic::verify_certificate(input, 1767225600);
  auto key = p2p::quic::decode_signed_key(input);
  if (key && p2p::quic::encode_signed_key(*key) != quorbelle::Bytes(input.begin(), input.end())) __builtin_trap();
  return 0;
}
