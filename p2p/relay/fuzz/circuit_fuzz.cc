// Any bytes as a peer's address, in bytes or text: taking a circuit address
// apart ends in its relay and destination or a clear error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/relay/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using p2p::Multiaddr;
  auto check = [](const Multiaddr& address) {
    auto circuit = p2p::relay::parse_circuit_address(address);
    if (!circuit && circuit.error().message().empty()) std::abort();
  };
  if (auto address = Multiaddr::from_bytes(quorbelle::ByteView(data, size))) check(*address);
  if (auto address = Multiaddr::from_string(std::string_view(reinterpret_cast<const char*>(data), size))) {
    check(*address);
  }
  return 0;
}
