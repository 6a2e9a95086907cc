/*
 * Filters watcher events by address family in a loop that never suspends, ending on a match, an
 * error or an empty watcher, and turns a match into a multiaddress with the listener's port.
 */
#include "p2p/quic/interface_watch.h"

#include <boost/asio/ip/udp.hpp>

#include "core/log/log.h"
#include "p2p/quic/connection.h"
#include "p2p/quic/quic_transport.h"

namespace p2p::quic {

namespace log = quorbelle::log;

std::optional<Result<ListenAddressChange>> quic_interface_step(InterfaceEvents& events, bool listener_v4,
                                                              std::uint16_t port, std::uint64_t listener_id) {
  for (std::uint64_t n = 1;; ++n) {
    // `n` counts passes of this call alone, so the warning means 9,999 events were dropped in a
    // row.
    if (n % 10000 == 0) {
      log::warn(kLogTarget, "[IF-WATCH-SPIN] quic poll_if_addr {} iters sin ceder (listener ListenerId({}))", n,
                listener_id);
    }
    auto next = events.try_next();
    // The outer optional says whether anything was ready, the inner result whether it was an
    // error.
    if (!next) return std::nullopt;
    if (!*next) return Result<ListenAddressChange>(next->error());
    const auto& event = **next;
    if (event.address.is_v4() == listener_v4) {
      return Result<ListenAddressChange>(ListenAddressChange{
          event.kind == InterfaceEvent::Kind::kUp,
          to_quic_multiaddr(boost::asio::ip::udp::endpoint(event.address, port))});
    }
    // Logs passes 1, 1001, 2001 and so on, to keep a flood readable.
    if (n % 1000 == 1) log_dropped_family(kLogTarget, event, listener_id);
  }
}

}  // namespace p2p::quic
