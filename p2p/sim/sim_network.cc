/*
 * Simulates a TCP-like network between numbered hosts inside one process, on a manually advanced
 * clock. A transport dials or listens through the shared network state; a connection is a pair of
 * one-way queues, and the stream at each end writes to one and reads from the other. Writes become
 * timed segments whose delivery events wait in one time-ordered queue, and delivery moves the due
 * ones into the receiver's buffer and wakes its reader. Nothing moves unless the run loop is
 * called: it runs due events, polls the io_context, then advances the clock. There are no locks,
 * so everything has to run on one thread.
 */
#include "p2p/sim/sim_network.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/runtime/notify.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::sim {

namespace runtime = quorbelle::runtime;
using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::Status;

namespace {

constexpr std::uint32_t kFirstAddress = 0x0A000001;  // 10.0.0.1
// Used just to work out how likely a write is to suffer a loss; data is not cut into pieces of
// this size.
constexpr std::size_t kSegment = 1460;
// Connections a listener may hold before accept takes them; a dial that finds the queue this full
// is refused.
constexpr std::size_t kAcceptBacklog = 128;

enum class SegmentKind : std::uint8_t { kData, kEof, kReset };

struct Segment {
  TimePoint at;
  SegmentKind kind = SegmentKind::kData;
  Bytes data;
};

// One direction of a connection: the bytes on the wire, and what the receiving
// end has been handed and not read yet.
struct Direction {
  HostId from = 0;
  HostId to = 0;
  // The epochs of both hosts when the connection was made. vanish raises a host's epoch, so a
  // mismatch means that end belonged to a process that is gone, even if the host is online again.
  std::uint32_t from_epoch = 0;
  std::uint32_t to_epoch = 0;
  // A list: an empty one holds no memory, as an idle connection's should not.
  std::list<Segment> in_flight;
  bool blocked = false;  // waiting for a heal
  Bytes buffer;
  // Bytes before offset are already read. Reads advance it instead of erasing the front of the
  // buffer every time.
  std::size_t offset = 0;
  bool eof = false;
  bool reset = false;
  bool rst_sent_back = false;
  // Written by the sender and not read yet: what flow control counts.
  std::size_t unread = 0;
  runtime::Notify readable;
  runtime::Notify writable;
};

// A connection: direction 0 runs from the dialer to the listener, 1 back.
struct Connection {
  Direction dir[2];
  // Indexed by end, as are the flags below. aborted fails that end's reads and writes at once,
  // write_closed stops its sending while it may still read, and dropped means its stream object is
  // destroyed.
  bool aborted[2] = {false, false};
  bool write_closed[2] = {false, false};
  bool dropped[2] = {false, false};
  // Whether the peer reset the connection, as each end's writes see it.
  bool peer_reset[2] = {false, false};
};

Duration seconds_of(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

}  // namespace

// The SimNetwork owns this; streams, listeners' connections and transports hold weak pointers.
// Once the SimNetwork is destroyed, new writes and dials fail with kClosed instead of keeping the
// network alive.
struct SimNetwork::Impl : std::enable_shared_from_this<SimNetwork::Impl> {
  struct ListenerState {
    HostId host = 0;
    std::uint16_t port = 0;
    std::uint32_t epoch = 0;
    std::deque<RawConnection> pending;
    runtime::Notify ready;
    bool closed = false;
  };
  struct Host {
    LinkProfile access;
    TimePoint uplink_free{};
    bool online = true;
    std::uint32_t epoch = 0;
    int side = 0;
    // Weak, because the SimListener owns the state: destroying the listener frees its port without
    // a call back to the host.
    std::map<std::uint16_t, std::weak_ptr<ListenerState>> listeners;
    std::uint16_t next_listen_port = 4001;
    std::uint16_t next_ephemeral_port = 40000;
    HostStats stats;
    // The host's connections with which end is its own.
    std::vector<std::pair<std::weak_ptr<Connection>, int>> connections;
  };
  struct Event {
    TimePoint at;
    std::uint64_t seq;
    std::function<void()> fn;
    // Turns the priority queue into earliest-first. Events of equal time run in the order they
    // were scheduled, by seq, which keeps runs repeatable.
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  Impl(boost::asio::io_context& io_in, ManualClock& clock_in, std::uint64_t seed, NetworkSettings s)
      : io(io_in), clock(clock_in), settings(s), rng(seed) {}

  boost::asio::io_context& io;
  ManualClock& clock;
  NetworkSettings settings;
  // Drawn from only for data on a link with loss, so a change to which links lose data shifts the
  // later draws of the same seed.
  std::mt19937_64 rng;
  std::vector<Host> hosts;
  std::map<std::pair<HostId, HostId>, LinkProfile> links;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  std::uint64_t next_seq = 0;
  std::vector<std::pair<std::weak_ptr<Connection>, int>> blocked;
  std::uint64_t steps = 0, delivered = 0, handlers = 0;

  void schedule(TimePoint at, std::function<void()> fn) { events.push(Event{at, next_seq++, std::move(fn)}); }

  // A profile set for the pair wins outright. Otherwise latencies add up, the sender's bandwidth
  // applies and the receiver's is ignored, and a segment must survive both accesses: losses of 0.1
  // and 0.2 give 1 - 0.9 * 0.8 = 0.28.
  LinkProfile link(HostId from, HostId to) const {
    if (auto it = links.find({from, to}); it != links.end()) return it->second;
    const auto& a = hosts.at(from).access;
    const auto& b = hosts.at(to).access;
    LinkProfile l;
    l.latency = a.latency + b.latency;
    l.bandwidth = a.bandwidth;
    l.loss = 1.0 - (1.0 - a.loss) * (1.0 - b.loss);
    return l;
  }

  bool reachable(HostId from, HostId to) const { return hosts.at(from).side == hosts.at(to).side; }

  Duration round_trip(HostId a, HostId b) const { return link(a, b).latency + link(b, a).latency; }

  void enqueue(const std::shared_ptr<Connection>& conn, int d, Segment segment) {
    auto& dir = conn->dir[d];
    // Keeps the queue in time order, as a byte stream must. A segment sent after one that was
    // delayed by a loss waits behind it, and an EOF or reset cannot overtake data.
    if (!dir.in_flight.empty()) segment.at = std::max(segment.at, dir.in_flight.back().at);
    const TimePoint at = segment.at;
    dir.in_flight.push_back(std::move(segment));
    // The raw this is valid because the event queue is part of Impl. The weak pointer lets a
    // connection that both ends have let go of disappear along with its undelivered segments.
    schedule(at, [weak = std::weak_ptr<Connection>(conn), d, this] {
      if (auto c = weak.lock()) pump(c, d);
    });
  }

  // The end `side` writes `kind` (its own process, unless that one vanished).
  void send(const std::shared_ptr<Connection>& conn, int side, SegmentKind kind, Bytes data) {
    auto& dir = conn->dir[side];
    Host& sender = hosts.at(dir.from);
    // A stream left over from before the host vanished can still be written to or destroyed, but
    // nothing it sends reaches the wire.
    if (sender.epoch != dir.from_epoch) return;
    const TimePoint now = clock.now();
    const LinkProfile l = link(dir.from, dir.to);
    TimePoint depart = now;
    Duration extra{};
    if (kind == SegmentKind::kData) {
      if (l.bandwidth > 0) {
        // The uplink is shared by all of the host's connections, so a write starts after the
        // earlier ones have left. At 1,000,000 bytes per second, two writes of 500,000 bytes made
        // together depart after 0.5 s and 1.0 s.
        depart = std::max(now, sender.uplink_free) + seconds_of(static_cast<double>(data.size()) / l.bandwidth);
        sender.uplink_free = depart;
      }
      if (l.loss > 0) {
        // Rounds up to whole segments, then takes the chance that at least one is lost. For 3000
        // bytes that is 3 segments, and with a loss of 0.01, p = 1 - 0.99^3, about 0.03.
        const double segments = static_cast<double>(std::max<std::size_t>(1, (data.size() + kSegment - 1) / kSegment));
        const double p = 1.0 - std::pow(1.0 - l.loss, segments);
        if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p) {
          // A loss never drops data here, it delays the whole write by one retransmission, however
          // many of its segments were hit.
          extra = std::max(settings.min_retransmit, 2 * round_trip(dir.from, dir.to));
        }
      }
      sender.stats.bytes_sent += data.size();
    }
    enqueue(conn, side, Segment{depart + l.latency + extra, kind, std::move(data)});
  }

  // Delivers the segments of direction d that are due. It may be called when none are, since an
  // earlier call can have taken several at once, so it goes by the queue and not by the event that
  // called it.
  void pump(const std::shared_ptr<Connection>& conn, int d) {
    auto& dir = conn->dir[d];
    const TimePoint now = clock.now();
    while (!dir.in_flight.empty() && dir.in_flight.front().at <= now) {
      Host& receiver = hosts.at(dir.to);
      // Reachability is tested on arrival, so a partition also holds segments sent before it. They
      // stay queued in order until recheck_blocked. A receiver that is gone skips this test, and
      // its segments are discarded below.
      if (receiver.online && receiver.epoch == dir.to_epoch && !reachable(dir.from, dir.to)) {
        // The flag keeps a direction from being listed twice when events of later segments arrive
        // during the same partition.
        if (!dir.blocked) {
          dir.blocked = true;
          blocked.emplace_back(conn, d);
        }
        return;
      }
      Segment seg = std::move(dir.in_flight.front());
      dir.in_flight.pop_front();
      if (!receiver.online || receiver.epoch != dir.to_epoch) continue;  // lost with the process
      const int receiving_end = 1 - d;
      switch (seg.kind) {
        case SegmentKind::kData:
          if (conn->dropped[receiving_end] || conn->aborted[receiving_end]) {
            // A closed socket answers data with a reset.
            if (!dir.rst_sent_back) {
              // One reset per direction is enough, however much data still arrives. It travels
              // back over the other direction with the usual latency.
              dir.rst_sent_back = true;
              send(conn, receiving_end, SegmentKind::kReset, {});
            }
            continue;
          }
          receiver.stats.bytes_received += seg.data.size();
          if (dir.offset == dir.buffer.size()) {
            // Nothing unread: the segment's bytes become the buffer.
            dir.buffer = std::move(seg.data);
            dir.offset = 0;
          } else {
            dir.buffer.insert(dir.buffer.end(), seg.data.begin(), seg.data.end());
          }
          dir.readable.notify_one();
          break;
        case SegmentKind::kEof:
          dir.eof = true;
          dir.readable.notify_one();
          break;
        case SegmentKind::kReset:
          dir.reset = true;
          // One reset ends both ways for the receiving end: dir.reset fails its reads once the
          // buffer is empty, peer_reset fails its writes. The second notify wakes a writer that is
          // waiting for window space and would otherwise get none.
          conn->peer_reset[receiving_end] = true;
          dir.readable.notify_one();
          conn->dir[receiving_end].writable.notify_one();
          break;
      }
    }
  }

  // Called after sides change. Directions that can deliver again get a new event, the others stay
  // listed, and connections that no longer exist drop out.
  void recheck_blocked() {
    const TimePoint now = clock.now();
    std::vector<std::pair<std::weak_ptr<Connection>, int>> still;
    for (auto& entry : blocked) {
      std::weak_ptr<Connection> weak = entry.first;
      const int d = entry.second;
      auto conn = weak.lock();
      if (!conn) continue;
      auto& dir = conn->dir[d];
      if (!reachable(dir.from, dir.to)) {
        still.push_back(entry);
        continue;
      }
      dir.blocked = false;
      // The retransmissions reach the other side one latency after the heal.
      const TimePoint base = now + link(dir.from, dir.to).latency;
      // Raising every time to at least base keeps the queue in order. One event for the front is
      // enough: segments raised to base are delivered with it, and later ones still have the event
      // from when they were queued.
      for (auto& seg : dir.in_flight) seg.at = std::max(seg.at, base);
      if (!dir.in_flight.empty()) {
        schedule(dir.in_flight.front().at, [weak, d, this] {
          if (auto c = weak.lock()) pump(c, d);
        });
      }
    }
    blocked = std::move(still);
  }

  // Ends `side` of the connection at once (its own reads and writes fail) and
  // resets it at the peer.
  void abort(const std::shared_ptr<Connection>& conn, int side) {
    // A second abort must not send another reset. The flag is set before the wake-ups so that the
    // woken reader and writer see it.
    if (conn->aborted[side]) return;
    conn->aborted[side] = true;
    conn->dir[side].writable.notify_one();
    conn->dir[1 - side].readable.notify_one();
    send(conn, side, SegmentKind::kReset, {});
  }

  std::shared_ptr<Connection> connect(HostId dialer, HostId listener) {
    auto conn = std::make_shared<Connection>();
    conn->dir[0].from = dialer;
    conn->dir[0].to = listener;
    conn->dir[1].from = listener;
    conn->dir[1].to = dialer;
    conn->dir[0].from_epoch = conn->dir[1].to_epoch = hosts.at(dialer).epoch;
    conn->dir[0].to_epoch = conn->dir[1].from_epoch = hosts.at(listener).epoch;
    auto remember = [&](HostId h, int side) {
      auto& list = hosts.at(h).connections;
      // Prunes dead entries at sizes 256, 512, 1024 and so on. The sweep is rare enough to stay
      // cheap per connection, yet a host that opens many short connections does not collect them
      // forever.
      if (list.size() >= 256 && (list.size() & (list.size() - 1)) == 0) {
        std::erase_if(list, [](const auto& e) { return e.first.expired(); });
      }
      list.emplace_back(conn, side);
    };
    remember(dialer, 0);
    remember(listener, 1);
    hosts.at(dialer).stats.connections_dialled++;
    hosts.at(listener).stats.connections_accepted++;
    return conn;
  }

  RawConnection raw_end(const std::shared_ptr<Connection>& conn, int side, Multiaddr local, Multiaddr remote);
};

namespace {

class SimStream final : public quorbelle::io::AsyncStream {
 public:
  SimStream(std::shared_ptr<Connection> conn, int side, std::weak_ptr<SimNetwork::Impl> net)
      : conn_(std::move(conn)), side_(side), net_(std::move(net)) {}

  ~SimStream() override {
    // Data that arrives from now on is answered with a reset. The peer still gets an EOF, unless
    // this end already closed its writing or was aborted.
    conn_->dropped[side_] = true;
    if (conn_->aborted[side_] || conn_->write_closed[side_]) return;
    conn_->write_closed[side_] = true;
    if (auto net = net_.lock()) net->send(conn_, side_, SegmentKind::kEof, {});
  }

  Task<quorbelle::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto conn = conn_;
    const int side = side_;
    auto& in = conn->dir[1 - side];
    for (;;) {
      if (conn->aborted[side]) co_return Error(ErrorCode::kClosed, "connection aborted");
      if (buffer.empty()) co_return std::size_t{0};
      // Buffered bytes come before a reset or EOF, so the reader gets everything that was
      // delivered ahead of the end. An abort of this end is checked first and discards them.
      if (std::size_t n = take(in, buffer)) co_return n;
      if (in.reset) co_return Error(ErrorCode::kReset, "connection reset by peer");
      if (in.eof) co_return std::size_t{0};
      Status woke = co_await in.readable.notified();
      if (!woke) co_return woke.error();
    }
  }

  Task<Status> write_all(ByteView data) override {
    auto conn = conn_;
    const int side = side_;
    auto& out = conn->dir[side];
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (conn->aborted[side]) co_return Error(ErrorCode::kClosed, "connection aborted");
      if (conn->peer_reset[side]) co_return Error(ErrorCode::kReset, "connection reset by peer");
      if (conn->write_closed[side]) co_return Error(ErrorCode::kClosed, "write after close");
      std::size_t room = 0;
      {
        auto net = net_.lock();
        if (!net) co_return Error(ErrorCode::kClosed, "network gone");
        const std::size_t window = net->settings.window;
        // unread counts bytes from the write until the peer reads them, including those on the
        // wire. With a window of 65536 and 60000 unread, a write of 10000 sends 5536 now and the
        // other 4464 after the peer has read.
        room = window > out.unread ? window - out.unread : 0;
        if (room > 0) {
          const std::size_t n = std::min(room, data.size() - pos);
          out.unread += n;
          net->send(conn, side, SegmentKind::kData, Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                                          data.begin() + static_cast<std::ptrdiff_t>(pos + n)));
          pos += n;
        }
      }
      // Waits outside the block above, after the shared pointer to the network is released, so a
      // stalled writer does not keep the network alive. Success means the data was handed to the
      // network, not that it arrived.
      if (room == 0) {
        Status woke = co_await out.writable.notified();
        if (!woke) co_return woke.error();
      }
    }
    co_return Status{};
  }

  Task<Status> close_write() override {
    if (conn_->aborted[side_]) co_return Error(ErrorCode::kClosed, "connection aborted");
    // Closing twice succeeds and sends no second EOF.
    if (conn_->write_closed[side_]) co_return Status{};
    conn_->write_closed[side_] = true;
    if (auto net = net_.lock()) net->send(conn_, side_, SegmentKind::kEof, {});
    co_return Status{};
  }

  // Without this the layer above (Noise) could not tell when to take its read
  // buffer, and every idle connection would wait holding one.
  Task<Status> wait_readable() override {
    auto conn = conn_;  // holds the notifier waited on
    auto& in = conn->dir[1 - side_];
    while (!maybe_readable()) {
      Status woke = co_await in.readable.notified();
      if (!woke) co_return woke;
    }
    co_return Status{};
  }

  // Also true after an abort, EOF or reset, since a read then returns at once and the caller has
  // to make it to learn how the stream ended.
  bool maybe_readable() override {
    const auto& in = conn_->dir[1 - side_];
    return conn_->aborted[side_] || in.offset < in.buffer.size() || in.eof || in.reset;
  }

  std::size_t read_ready(std::span<std::uint8_t> buffer) override {
    // Zero here just means no bytes now; the end of the stream or an error shows in read_some.
    if (conn_->aborted[side_]) return 0;
    return take(conn_->dir[1 - side_], buffer);
  }

 private:
  std::size_t take(Direction& in, std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(buffer.size(), in.buffer.size() - in.offset);
    if (n == 0) return 0;
    std::copy_n(in.buffer.begin() + static_cast<std::ptrdiff_t>(in.offset), n, buffer.begin());
    in.offset += n;
    if (in.offset == in.buffer.size()) {
      // A drained buffer is given back: what a socket holds is the kernel's,
      // not the process's, so an idle connection's end here holds nothing.
      Bytes().swap(in.buffer);
      in.offset = 0;
    } else if (in.offset > 64 * 1024 && in.offset * 2 > in.buffer.size()) {
      in.buffer.erase(in.buffer.begin(), in.buffer.begin() + static_cast<std::ptrdiff_t>(in.offset));
      in.offset = 0;
    }
    // Opens the sender's window by what was read and wakes its writer, which may be waiting in
    // write_all.
    in.unread -= std::min(in.unread, n);
    in.writable.notify_one();
    return n;
  }

  std::shared_ptr<Connection> conn_;
  int side_;
  std::weak_ptr<SimNetwork::Impl> net_;
};

}  // namespace

RawConnection SimNetwork::Impl::raw_end(const std::shared_ptr<Connection>& conn, int side, Multiaddr local,
                                        Multiaddr remote) {
  RawConnection raw;
  raw.stream = std::make_unique<SimStream>(conn, side, weak_from_this());
  // Weak on both sides, so that keeping the abort callback does not keep the connection or the
  // network alive. After either is gone the call does nothing.
  raw.abort = [weak = std::weak_ptr<Connection>(conn), side, net = weak_from_this()] {
    auto c = weak.lock();
    auto n = net.lock();
    if (c && n) n->abort(c, side);
  };
  raw.local_addr = std::move(local);
  raw.remote_addr = std::move(remote);
  return raw;
}

namespace {

using ListenerState = SimNetwork::Impl::ListenerState;

class SimListener final : public TransportListener {
 public:
  SimListener(std::shared_ptr<ListenerState> state, Multiaddr address)
      : state_(std::move(state)), address_(std::move(address)) {}
  ~SimListener() override { close(); }

  Task<quorbelle::Result<RawConnection>> accept() override {
    // Holds the state, and with it the notifier, while the wait is suspended.
    auto state = state_;
    for (;;) {
      if (!state->pending.empty()) {
        RawConnection raw = std::move(state->pending.front());
        state->pending.pop_front();
        co_return raw;
      }
      if (state->closed) co_return Error(ErrorCode::kClosed, "listener closed");
      Status woke = co_await state->ready.notified();
      if (!woke) co_return woke.error();
    }
  }
  std::vector<Multiaddr> addresses() const override { return {address_}; }
  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    // Destroys connections nobody accepted; their streams then send an EOF to the dialers. The
    // notify lets a waiting accept see closed and return.
    state_->pending.clear();
    state_->ready.notify_one();
  }

 private:
  std::shared_ptr<ListenerState> state_;
  Multiaddr address_;
};

class SimTransport final : public Transport {
 public:
  SimTransport(std::weak_ptr<SimNetwork::Impl> net, HostId host) : net_(std::move(net)), host_(host) {}

  quorbelle::Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                               std::uint64_t listener_id) override {
    (void)listener_id;
    auto net = net_.lock();
    if (!net) return Error(ErrorCode::kClosed, "network gone");
    auto target = parse(*net, address);
    if (!target || target->first != host_) return multiaddr_not_supported(address);
    auto& host = net->hosts.at(host_);
    std::uint16_t port = target->second;
    // Port 0 takes the next number from the host's counter. Whether chosen or given, a port whose
    // listener is still open is refused, while one left by a closed listener is reused.
    if (port == 0) port = host.next_listen_port++;
    if (auto it = host.listeners.find(port); it != host.listeners.end() && !it->second.expired()) {
      auto live = it->second.lock();
      if (!live->closed) return Error(ErrorCode::kAlreadyExists, "address in use");
    }
    auto state = std::make_shared<ListenerState>();
    state->host = host_;
    state->port = port;
    state->epoch = host.epoch;
    host.listeners[port] = state;
    return std::unique_ptr<TransportListener>(
        std::make_unique<SimListener>(state, Multiaddr::from_tcp(address_v4(host_), port)));
  }

  Task<quorbelle::Result<RawConnection>> dial(const Multiaddr& address) override {
    // Shared by the coroutine and the scheduled events, because an event can still fire after the
    // dial has been given up.
    struct Wait {
      runtime::Notify done;
      std::optional<quorbelle::Result<RawConnection>> result;
      bool abandoned = false;
    };
    auto wait = std::make_shared<Wait>();
    {
      auto net = net_.lock();
      if (!net) co_return Error(ErrorCode::kClosed, "network gone");
      auto target = parse(*net, address);
      if (!target || target->second == 0) co_return multiaddr_not_supported(address);
      const HostId from = host_;
      const HostId to = target->first;
      const std::uint16_t port = target->second;
      auto& self = net->hosts.at(from);
      if (!self.online) co_return Error(ErrorCode::kIo, "network is unreachable");
      const std::uint16_t local_port = self.next_ephemeral_port++;
      // The counter is 16 bits wide: after 65535 it wraps to 0 and is put back to 40000.
      if (self.next_ephemeral_port < 40000) self.next_ephemeral_port = 40000;
      const std::uint32_t epoch = self.epoch;
      const TimePoint now = net->clock.now();
      auto fail_at = [&](TimePoint at, ErrorCode code, std::string text) {
        net->schedule(at, [wait, code, text = std::move(text)] {
          wait->result.emplace(Error(code, text));
          wait->done.notify_one();
        });
      };
      const auto& peer = net->hosts.at(to);
      if (!peer.online || !net->reachable(from, to)) {
        fail_at(now + net->settings.connect_timeout, ErrorCode::kTimeout, "connection timed out");
      } else {
        std::weak_ptr<SimNetwork::Impl> weak_net = net;
        // The handshake takes one round trip, and the target is looked at when it ends, not now. A
        // listener opened or closed in the meantime therefore decides the outcome.
        net->schedule(now + net->round_trip(from, to), [weak_net, wait, from, to, port, local_port, epoch] {
          auto n = weak_net.lock();
          if (!n) return;
          auto& dialer = n->hosts.at(from);
          auto& target_host = n->hosts.at(to);
          auto finish = [&](quorbelle::Result<RawConnection> r) {
            wait->result.emplace(std::move(r));
            wait->done.notify_one();
          };
          // Without this a dial that was given up, or whose host has vanished since, would still
          // open a connection at the listener.
          if (dialer.epoch != epoch || wait->abandoned) return;
          if (!target_host.online || !n->reachable(from, to)) {
            // It went away during the handshake: the dial times out.
            n->schedule(n->clock.now() + n->settings.connect_timeout, [wait] {
              wait->result.emplace(Error(ErrorCode::kTimeout, "connection timed out"));
              wait->done.notify_one();
            });
            return;
          }
          std::shared_ptr<ListenerState> listener;
          if (auto it = target_host.listeners.find(port); it != target_host.listeners.end()) listener = it->second.lock();
          if (!listener || listener->closed || listener->epoch != target_host.epoch ||
              listener->pending.size() >= kAcceptBacklog) {
            finish(Error(ErrorCode::kIo, "connection refused"));
            return;
          }
          auto conn = n->connect(from, to);
          const Multiaddr dialer_addr = Multiaddr::from_tcp(address_v4(from), local_port);
          const Multiaddr listener_addr = Multiaddr::from_tcp(address_v4(to), port);
          // Both ends come into being at the same instant, with the two addresses swapped. The
          // listener's end waits in pending until accept takes it.
          listener->pending.push_back(n->raw_end(conn, 1, listener_addr, dialer_addr));
          listener->ready.notify_one();
          finish(n->raw_end(conn, 0, dialer_addr, listener_addr));
        });
      }
    }
    Status woke = co_await wait->done.notified();
    if (!woke) {
      wait->abandoned = true;
      co_return woke.error();
    }
    // Each path that notifies fills in result first, so it holds a value once the wait succeeds.
    co_return std::move(*wait->result);
  }

  static boost::asio::ip::address_v4 address_v4(HostId host) {
    return boost::asio::ip::address_v4(kFirstAddress + host);
  }

 private:
  // The host and port of an address of this network: /ip4/10.x.y.z/tcp/port,
  // with or without a peer id at the end.
  static std::optional<std::pair<HostId, std::uint16_t>> parse(const SimNetwork::Impl& net, const Multiaddr& address) {
    const auto& parts = address.components();
    if (parts.size() < 2 || parts[0].name() != "ip4" || parts[1].name() != "tcp") return std::nullopt;
    if (parts.size() > 3 || (parts.size() == 3 && parts[2].name() != "p2p")) return std::nullopt;
    auto ip = address.ip();
    auto port = address.tcp_port();
    if (!ip || !ip->is_v4() || !port) return std::nullopt;
    const std::uint32_t value = ip->to_v4().to_uint();
    // The first test has to come before the subtraction, which is unsigned and would wrap for a
    // lower address.
    if (value < kFirstAddress || value - kFirstAddress >= net.hosts.size()) return std::nullopt;
    return std::pair{static_cast<HostId>(value - kFirstAddress), *port};
  }

  std::weak_ptr<SimNetwork::Impl> net_;
  HostId host_;
};

}  // namespace

SimNetwork::SimNetwork(boost::asio::io_context& io, ManualClock& clock, std::uint64_t seed, NetworkSettings settings)
    : impl_(std::make_shared<Impl>(io, clock, seed, settings)) {}

SimNetwork::~SimNetwork() = default;

// The id is the index in hosts. Hosts are not removed, so an id stays valid for the life of the
// network.
HostId SimNetwork::add_host(LinkProfile access) {
  Impl::Host host;
  host.access = access;
  impl_->hosts.push_back(std::move(host));
  return static_cast<HostId>(impl_->hosts.size() - 1);
}

std::size_t SimNetwork::host_count() const { return impl_->hosts.size(); }

boost::asio::ip::address_v4 SimNetwork::address_of(HostId host) const { return SimTransport::address_v4(host); }

Multiaddr SimNetwork::multiaddr_of(HostId host, std::uint16_t port) const {
  return Multiaddr::from_tcp(address_of(host), port);
}

std::optional<HostId> SimNetwork::host_at(const boost::asio::ip::address& address) const {
  if (!address.is_v4()) return std::nullopt;
  const std::uint32_t value = address.to_v4().to_uint();
  if (value < kFirstAddress || value - kFirstAddress >= impl_->hosts.size()) return std::nullopt;
  return static_cast<HostId>(value - kFirstAddress);
}

std::unique_ptr<Transport> SimNetwork::transport(HostId host) {
  return std::make_unique<SimTransport>(impl_, host);
}

// Replaces the profile derived from both hosts' access, in both directions. Segments already
// queued keep their arrival times.
void SimNetwork::set_link(HostId a, HostId b, LinkProfile profile) {
  impl_->links[{a, b}] = profile;
  impl_->links[{b, a}] = profile;
}

LinkProfile SimNetwork::link(HostId from, HostId to) const { return impl_->link(from, to); }

void SimNetwork::set_side(HostId host, int side) {
  impl_->hosts.at(host).side = side;
  // The host may have rejoined others, so held directions are released at once. A new split needs
  // no work here, as pump notices it on arrival.
  impl_->recheck_blocked();
}

void SimNetwork::heal() {
  for (auto& h : impl_->hosts) h.side = 0;
  impl_->recheck_blocked();
}

bool SimNetwork::reachable(HostId from, HostId to) const { return impl_->reachable(from, to); }

// Models a process that dies without a word: peers get no EOF or reset and see silence until
// revive. What it sent earlier is still delivered.
void SimNetwork::vanish(HostId host) {
  auto& h = impl_->hosts.at(host);
  if (!h.online) return;
  h.online = false;
  // Has to come before the pending connections are cleared: their streams try to send an EOF when
  // destroyed, and the new epoch makes send discard it.
  ++h.epoch;
  for (auto& [port, weak] : h.listeners) {
    if (auto l = weak.lock()) {
      l->closed = true;
      l->pending.clear();
      l->ready.notify_one();
    }
  }
  h.listeners.clear();
  h.uplink_free = TimePoint{};
}

void SimNetwork::revive(HostId host) {
  auto& h = impl_->hosts.at(host);
  if (h.online) return;
  h.online = true;
  const TimePoint now = impl_->clock.now();
  // The list is rebuilt, so a connection from before the outage is reset once and then forgotten,
  // and a later revive does not reset it again.
  auto old = std::move(h.connections);
  h.connections.clear();
  for (auto& [weak, side] : old) {
    auto conn = weak.lock();
    if (!conn) continue;
    // The peer's next retransmission meets the fresh stack, which resets it.
    auto& back = conn->dir[side];
    if (back.from_epoch == h.epoch) {
      h.connections.emplace_back(weak, side);
      continue;
    }
    Segment rst{now + impl_->link(back.from, back.to).latency, SegmentKind::kReset, {}};
    // Goes straight to enqueue because send refuses the old epoch. The peer sees the reset one
    // latency after the revival.
    impl_->enqueue(conn, side, std::move(rst));
  }
}

bool SimNetwork::online(HostId host) const { return impl_->hosts.at(host).online; }

// The reference points into the hosts vector, so adding a host can invalidate it.
const HostStats& SimNetwork::stats(HostId host) const { return impl_->hosts.at(host).stats; }

ManualClock& SimNetwork::clock() const { return impl_->clock; }

boost::asio::io_context& SimNetwork::io_context() const { return impl_->io; }

std::size_t SimNetwork::pending_events() const { return impl_->events.size(); }

SimNetwork::Counters SimNetwork::counters() const {
  return Counters{impl_->steps, impl_->delivered, impl_->handlers, impl_->clock.sleepers()};
}

void SimNetwork::poll() {
  auto& io = impl_->io;
  // An io_context that ran out of work is stopped, and poll would return at once without this.
  io.restart();
  impl_->handlers += io.poll();
}

// Returns true as soon as done holds and false when the clock reaches the limit. done is checked
// after everything due has run, not after each event. With a null done it runs for the whole
// limit.
bool SimNetwork::run_until(const std::function<bool()>& done, Duration limit) {
  auto& net = *impl_;
  const TimePoint end = net.clock.now() + limit;
  poll();
  if (done && done()) return true;
  for (;;) {
    // Everything due now, and what it sets off.
    while (!net.events.empty() && net.events.top().at <= net.clock.now()) {
      while (!net.events.empty() && net.events.top().at <= net.clock.now()) {
        // Moving fn out of the const top leaves the heap intact, since ordering uses just at and
        // seq. The event is popped before the call because fn may push new ones.
        auto fn = std::move(const_cast<Impl::Event&>(net.events.top()).fn);
        net.events.pop();
        fn();
        ++net.delivered;
      }
      poll();
    }
    if (done && done()) return true;
    const TimePoint now = net.clock.now();
    if (now >= end) return false;
    TimePoint next = std::min(end, now + net.settings.max_step);
    // Jumps to the next event, but by no less than min_step, so events close together share one
    // step. With a min_step of 1 ms, an event 0.2 ms away is run at 1 ms. max_step and end still
    // cap the jump, which lets sleepers on the clock wake even when no event is queued.
    if (!net.events.empty()) next = std::min(next, std::max(net.events.top().at, now + net.settings.min_step));
    net.clock.advance(next - now);
    ++net.steps;
    poll();
  }
}

void SimNetwork::run_for(Duration duration) { (void)run_until(nullptr, duration); }

}  // namespace p2p::sim
