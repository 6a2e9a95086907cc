#pragma once
// A simulated network for whole swarms in one process, on a manual clock: hosts
// with addresses of their own (10.0.0.0/8, never routed anywhere), a transport per
// host that the swarm dials and listens with as it does with TCP, and links that
// carry the bytes with a latency, the sender's bandwidth and a loss rate. The
// network can be cut into sides and healed, and a host can vanish (its process
// dies without a word on the wire) and come back with a fresh stack.
//
// Everything runs on one single-threaded io_context and one ManualClock: run_for()
// moves the clock from one delivery to the next (and at most `max_step` at a
// time, for timers it cannot see), so that minutes of network time pass in
// seconds. With the same seed and the same calls a run is the same run.
//
// The model, per connection direction: a write leaves when the sender's uplink is
// free (size / bandwidth after the previous write of that host), arrives one link
// latency later, and never before the bytes written earlier on that direction
// (a stream keeps its order, as TCP does). A lost segment costs a retransmission
// time. A direction holds at most `window` bytes written and not yet read: the
// writer waits past that (flow control). Bytes towards a host on another side of
// a partition wait until the heal; bytes towards a vanished host are lost, and
// once it is back, each connection the old process had is reset at its peer.
//
// A test tool: never linked into the application.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "core/runtime/clock.h"
#include "p2p/transport/transport.h"

namespace p2p::sim {

using quorbelle::runtime::Duration;
using quorbelle::runtime::ManualClock;
using quorbelle::runtime::TimePoint;
using HostId = std::uint32_t;

struct LinkProfile {
  // One way.
  Duration latency = std::chrono::milliseconds(20);
  // Bytes per second the sender puts on the link; 0: no limit.
  double bandwidth = 1.25e6;
  // Share of 1,460-byte segments lost; each loss delays its write by the
  // retransmission time.
  double loss = 0.0;
};

struct HostStats {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t connections_dialled = 0;
  std::uint64_t connections_accepted = 0;
};

struct NetworkSettings {
  // Smallest and largest clock step of run_for(): deliveries due within
  // `min_step` of each other happen together; timers of the nodes wake at most
  // `max_step` late.
  Duration min_step = std::chrono::milliseconds(1);
  Duration max_step = std::chrono::milliseconds(10);
  // A dial to a host that does not answer (vanished, or across a partition)
  // fails after this.
  Duration connect_timeout = std::chrono::seconds(5);
  // Bytes written on one direction and not yet read, before the writer waits.
  std::size_t window = 256 * 1024;
  // The least retransmission time of a lost segment (else two round trips).
  Duration min_retransmit = std::chrono::milliseconds(200);
};

class SimNetwork {
 public:
  SimNetwork(boost::asio::io_context& io, ManualClock& clock, std::uint64_t seed, NetworkSettings settings = {});
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // A new host with `access` as its link to everyone (a link set with set_link
  // takes precedence). Hosts are numbered from 0.
  HostId add_host(LinkProfile access = {});
  std::size_t host_count() const;
  boost::asio::ip::address_v4 address_of(HostId host) const;
  // "/ip4/<address>/tcp/<port>".
  Multiaddr multiaddr_of(HostId host, std::uint16_t port) const;
  std::optional<HostId> host_at(const boost::asio::ip::address& address) const;
  // The host's transport: listens on its own address (port 0 picks one), dials
  // the addresses of this network, and refuses any other as unsupported.
  std::unique_ptr<Transport> transport(HostId host);

  // The link from `a` to `b` and back (latency, bandwidth and loss of each
  // direction's sender).
  void set_link(HostId a, HostId b, LinkProfile profile);
  LinkProfile link(HostId from, HostId to) const;

  // Puts `host` on side `side` (every host starts on side 0): hosts on different
  // sides do not reach each other until heal().
  void set_side(HostId host, int side);
  void heal();
  bool reachable(HostId from, HostId to) const;

  // The host's process dies without closing anything: whatever it still writes
  // is lost, and so is everything sent to it.
  void vanish(HostId host);
  // The host runs again (a fresh process: the connections of the old one are
  // reset at their peers as those next hear from it).
  void revive(HostId host);
  bool online(HostId host) const;

  const HostStats& stats(HostId host) const;
  ManualClock& clock() const;
  boost::asio::io_context& io_context() const;
  // Network events waiting to happen.
  std::size_t pending_events() const;
  // For benchmarks: clock steps taken, network events delivered, io handlers
  // run, and tasks sleeping on the clock now.
  struct Counters {
    std::uint64_t steps = 0;
    std::uint64_t delivered = 0;
    std::uint64_t handlers = 0;
    std::size_t sleepers = 0;
  };
  Counters counters() const;

  // Runs the ready handlers of the io_context until none is left.
  void poll();
  // Moves network time forward by `duration`, delivering and running everything
  // due on the way.
  void run_for(Duration duration);
  // As run_for, ending early once `done` holds (checked after every step).
  // True when it held.
  bool run_until(const std::function<bool()>& done, Duration limit);

  // For the transport's parts.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p::sim
