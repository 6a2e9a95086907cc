/*
 * Routes listen and dial requests through stacked transports, with kUnsupported as the signal that
 * steers them. A choice tries its transports in order and moves on only at that code, so any other
 * failure ends the search. The filter answers a refused dial with the same code, and hands the
 * rest to the transport it wraps.
 */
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
    // A transport that handles the address but fails, say on a port already taken, has its error
    // returned rather than hidden by a later kUnsupported.
    if (listener || listener.error().code() != ErrorCode::kUnsupported) return listener;
  }
  return multiaddr_not_supported(address);
}

Task<Result<RawConnection>> TransportChoice::dial(const Multiaddr& address) { return dial_with(address, false); }

Task<Result<RawConnection>> TransportChoice::dial_from_new_port(const Multiaddr& address) {
  return dial_with(address, true);
}

// The coroutine keeps `address` by reference across its suspensions, so the caller must keep it
// alive until the task completes.
Task<Result<RawConnection>> TransportChoice::dial_with(const Multiaddr& address, bool new_port) {
  for (auto& transport : transports_) {
    // Named first: g++ 12 miscompiles a co_await of a conditional expression.
    Task<Result<RawConnection>> dialling = new_port ? transport->dial_from_new_port(address) : transport->dial(address);
    auto raw = co_await std::move(dialling);
    if (raw || raw.error().code() != ErrorCode::kUnsupported) co_return raw;
  }
  co_return multiaddr_not_supported(address);
}

Result<std::unique_ptr<TransportListener>> FilteredTransport::listen(const Multiaddr& address,
                                                                     std::uint64_t listener_id) {
  auto listener = inner_->listen(address, listener_id);
  // kUnsupported passes unchanged, so an enclosing choice can still try its next transport; other
  // codes become kIo and keep only their message. The filter is not consulted for listening.
  if (!listener && listener.error().code() != ErrorCode::kUnsupported) {
    return Error(ErrorCode::kIo, listener.error().message());
  }
  return listener;
}

Task<Result<RawConnection>> FilteredTransport::dial(const Multiaddr& address) {
  if (!allows_(address)) co_return multiaddr_not_supported(address);
  co_return co_await inner_->dial(address);
}

Task<Result<RawConnection>> FilteredTransport::dial_from_new_port(const Multiaddr& address) {
  if (!allows_(address)) co_return multiaddr_not_supported(address);
  co_return co_await inner_->dial_from_new_port(address);
}

}  // namespace p2p
