#pragma once
// The host's interface addresses as they come and go, for listeners bound to an
// unspecified address: each address of the listener's family that comes up is a
// new listen address, each one that goes away an expired one. The watcher reads
// the kernel's address changes (rtnetlink) after reporting the addresses present
// when it started.
//
// A listener's interface step takes watcher events until one of its own family is
// ready; events of the other family are dropped. A watcher that floods events
// cannot flood the log: the first dropped event of a step and every thousandth
// after it is logged, and a spin warning comes every 10,000 iterations.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/base/error.h"
#include "core/io/async_stream.h"

namespace p2p {

using quorbelle::Result;

struct InterfaceEvent {
  enum class Kind { kUp, kDown };
  Kind kind = Kind::kUp;
  boost::asio::ip::address address;
};

// Where a listener's interface step draws its events from.
class InterfaceEvents {
 public:
  virtual ~InterfaceEvents() = default;
  // The next event; nullopt when none is ready now.
  virtual std::optional<Result<InterfaceEvent>> try_next() = 0;
};

// The line (at info) for an event of the other family, dropped by a listener's step.
void log_dropped_family(std::string_view log_target, const InterfaceEvent& event, std::uint64_t listener_id);

// The host's address changes, from rtnetlink. IPv6 link-local addresses are left
// out: they need a zone to be dialled, and no listener announces them.
class InterfaceWatcher final : public InterfaceEvents {
 public:
  static Result<std::unique_ptr<InterfaceWatcher>> open(const boost::asio::any_io_executor& executor);
  std::optional<Result<InterfaceEvent>> try_next() override;
  // Completes when the kernel has news (or the watcher is closed). The watcher
  // must outlive the wait: a wait's cancellation reads the descriptor's state,
  // also after close().
  quorbelle::io::Task<void> wait_readable();
  // Ends a wait at once (it completes as closed); the watcher reports nothing
  // more.
  void close();

 private:
  explicit InterfaceWatcher(boost::asio::posix::stream_descriptor socket) : socket_(std::move(socket)) {}
  void queue(InterfaceEvent::Kind kind, const boost::asio::ip::address& address);
  boost::asio::posix::stream_descriptor socket_;
  std::deque<InterfaceEvent> queued_;
};

}  // namespace p2p
