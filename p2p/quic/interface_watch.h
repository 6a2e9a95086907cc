#pragma once
// The interface step of a QUIC listener bound to an unspecified address: it takes
// watcher events until one of its own family is ready, dropping the others.
#include <cstdint>
#include <optional>

#include "p2p/transport/interface_watch.h"
#include "p2p/transport/transport.h"

namespace p2p::quic {

// One interface-event step of a QUIC listener of the given family and port: a
// change of one of its own addresses, a watcher error, or nullopt when the watcher
// has nothing ready. Counts its passes: a spin warning every 10,000.
std::optional<Result<ListenAddressChange>> quic_interface_step(InterfaceEvents& events, bool listener_v4,
                                                              std::uint16_t port, std::uint64_t listener_id);

}  // namespace p2p::quic
