// Feeds the same input to the binary and the text parser. Whatever parses must
// print and re-parse to the same address.
#include <cstdint>
#include <cstdlib>

#include "p2p/multiaddr/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorbelle::ByteView in(data, size);
  if (auto a = p2p::Multiaddr::from_bytes(in)) {
    auto again = p2p::Multiaddr::from_bytes(a->to_bytes());
    if (!again || *again != *a) std::abort();
    auto text = p2p::Multiaddr::from_string(a->to_string());
    if (!a->empty() && (!text || *text != *a)) std::abort();
  }
  if (auto t = p2p::Multiaddr::from_string(quorbelle::as_chars(in))) {
    auto again = p2p::Multiaddr::from_bytes(t->to_bytes());
    if (!again || *again != *t) std::abort();
    auto text = p2p::Multiaddr::from_string(t->to_string());
    if (!text || *text != *t) std::abort();
  }
  return 0;
}
