#include "p2p/transport/transport.h"

#include <string>

namespace p2p {

Error multiaddr_not_supported(const Multiaddr& address) {
  return Error(ErrorCode::kUnsupported, "multiaddr not supported: " + address.to_string());
}

Task<Result<ListenAddressChange>> TransportListener::next_address_change() {
  co_return Error(ErrorCode::kUnsupported, "listener does not watch interfaces");
}

Result<std::unique_ptr<TransportListener>> TransportChoice::listen(const Multiaddr& address,
                                                                   std::uint64_t listener_id) {
  for (auto& transport : transports_) {
    auto listener = transport->listen(address, listener_id);
    if (listener || listener.error().code() != ErrorCode::kUnsupported) return listener;
  }
  return multiaddr_not_supported(address);
}

Task<Result<RawConnection>> TransportChoice::dial(const Multiaddr& address) {
  for (auto& transport : transports_) {
    auto raw = co_await transport->dial(address);
    if (raw || raw.error().code() != ErrorCode::kUnsupported) co_return raw;
  }
  co_return multiaddr_not_supported(address);
}

Result<std::unique_ptr<TransportListener>> FilteredTransport::listen(const Multiaddr& address,
                                                                     std::uint64_t listener_id) {
  auto listener = inner_->listen(address, listener_id);
  if (!listener && listener.error().code() != ErrorCode::kUnsupported) {
    return Error(ErrorCode::kIo, listener.error().message());
  }
  return listener;
}

Task<Result<RawConnection>> FilteredTransport::dial(const Multiaddr& address) {
  if (!allows_(address)) co_return multiaddr_not_supported(address);
  co_return co_await inner_->dial(address);
}

}  // namespace p2p
