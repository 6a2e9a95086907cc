#pragma once
// Interface addresses of a QUIC listener bound to an unspecified address: each
// address of the listener's family that comes up is a new listen address, each one
// that goes away an expired one. The watcher reads the kernel's address changes
// (rtnetlink) after reporting the addresses present when it started.
//
// One step of the listener (quic_interface_step) takes watcher events until one of
// its own family is ready; events of the other family are dropped. A watcher that
// floods events cannot flood the log: the first dropped event of a step and every
// thousandth after it is logged, and a spin warning comes every 10,000 passes.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::quic {

struct InterfaceEvent {
  enum class Kind { kUp, kDown };
  Kind kind = Kind::kUp;
  boost::asio::ip::address address;
};

// Where the step draws its events from.
class InterfaceEvents {
 public:
  virtual ~InterfaceEvents() = default;
  // The next event; nullopt when none is ready now.
  virtual std::optional<Result<InterfaceEvent>> try_next() = 0;
};

struct ListenAddressChange {
  bool up = true;  // a new listen address, else an expired one
  Multiaddr address;
};

// One interface-event step of a QUIC listener of the given family and port:
// a change of one of its own addresses, a watcher error, or nullopt when the
// watcher has nothing ready.
std::optional<Result<ListenAddressChange>> quic_interface_step(InterfaceEvents& events, bool listener_v4,
                                                              std::uint16_t port, std::uint64_t listener_id);

// The host's address changes, from rtnetlink.
class InterfaceWatcher final : public InterfaceEvents {
 public:
  static Result<std::unique_ptr<InterfaceWatcher>> open(const boost::asio::any_io_executor& executor);
  std::optional<Result<InterfaceEvent>> try_next() override;
  // Completes when the kernel has news (or the watcher is closed).
  quorbelle::io::Task<void> wait_readable();

 private:
  explicit InterfaceWatcher(boost::asio::posix::stream_descriptor socket) : socket_(std::move(socket)) {}
  boost::asio::posix::stream_descriptor socket_;
  std::deque<InterfaceEvent> queued_;
};

}  // namespace p2p::quic
