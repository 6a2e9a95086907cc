#pragma once
// One QUIC v1 connection (ngtcp2 with GnuTLS) and its bidirectional streams.
//
// A connection is secure and multiplexed by itself: the libp2p TLS handshake
// authenticates the remote peer (its certificate names its peer id), and each
// QUIC stream is one libp2p stream, exposed through the same AsyncStream
// interface as a yamux stream. Limits granted to the remote: at most
// `max_concurrent_streams` open streams, `stream_receive_window` unread bytes per
// stream and `connection_receive_window` over all streams; QUIC flow control
// enforces them, so received data is bounded by construction.
//
// Threading: a connection, its streams and its endpoint live on one executor (a
// strand or a single-threaded context); every method must be called there.
//
// Lifetime: the connection runs until it is closed (close(), abort(), the remote
// closing, the idle or handshake time limit); its owner must close it when done,
// since keep-alive pings hold an idle connection open.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "core/runtime/clock.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/yamux/notify.h"

struct ngtcp2_conn;
struct ngtcp2_pkt_hd;
struct gnutls_session_int;

namespace p2p::quic {

using quorbelle::ByteView;
using quorbelle::Bytes;
using quorbelle::Error;
using quorbelle::Result;
using quorbelle::Status;
using quorbelle::io::Task;

inline constexpr const char* kLogTarget = "libp2p_quic";

struct QuicConfig {
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds max_idle_timeout = std::chrono::milliseconds(90000);
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(5);
  std::uint64_t max_concurrent_streams = 256;
  std::uint64_t stream_receive_window = 10'000'000;
  std::uint64_t connection_receive_window = 15'000'000;
  // Path MTU discovery from the 1200-byte QUIC minimum up to this datagram size.
  bool mtu_discovery = true;
  std::size_t mtu_upper_bound = 1452;
  // Bytes written to one stream and not yet acknowledged before write_all waits.
  std::size_t stream_send_buffer = 4 * 1024 * 1024;
  // Inbound connections still in their handshake or not yet taken by accept();
  // Initial packets past this are dropped.
  std::size_t max_pending_inbound = 128;
};

class Endpoint;
class Connection;
struct StreamState;

class Stream final : public quorbelle::io::AsyncStream {
 public:
  Stream(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> state);
  // A stream dropped before both directions ended is reset; one whose writing half
  // was closed keeps delivering what was written and only stops reading.
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Returns 0 at the remote's FIN once every byte before it was read.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Returns once the bytes are queued; waits while stream_send_buffer bytes are
  // unacknowledged.
  Task<Status> write_all(ByteView data) override;
  // Sends FIN after the queued bytes.
  Task<Status> close_write() override;
  // Abandons both directions (RESET_STREAM and STOP_SENDING); reads and writes
  // fail afterwards.
  void reset();

  std::int64_t id() const;

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<StreamState> state_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Role { kClient, kServer };

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Completes when the handshake has finished, with the remote's peer id (taken
  // from its certificate), or with why it failed.
  Task<Result<PeerId>> established();
  const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
  bool is_established() const { return established_; }

  // Opens an outbound stream, waiting while the remote's stream limit is reached.
  // Fails once the connection has ended.
  Task<Result<std::unique_ptr<Stream>>> open_stream();
  // The next stream the remote opened; fails once the connection has ended.
  Task<Result<std::unique_ptr<Stream>>> accept_stream();

  // Sends CONNECTION_CLOSE (no error) and ends the connection at once.
  void close();
  // Ends the connection with `reason`; the remote is told with an application
  // error code.
  void abort(Error reason);

  bool is_closed() const { return closed_.has_value(); }
  const std::optional<Error>& close_reason() const { return closed_; }
  Task<Error> wait_closed();

  // Streams ngtcp2 still tracks (open, or closing but not yet acknowledged).
  std::size_t num_streams() const { return streams_.size(); }
  Role role() const { return role_; }
  const Multiaddr& local_address() const { return local_addr_; }
  const Multiaddr& remote_address() const { return remote_addr_; }
  const boost::asio::ip::udp::endpoint& remote_endpoint() const { return remote_; }
  const boost::asio::any_io_executor& get_executor() const { return executor_; }
  // Bytes of stream payload received, for tests and diagnostics.
  std::uint64_t bytes_received() const { return bytes_received_; }

 private:
  friend class Endpoint;
  friend class Stream;
  struct Callbacks;

  Connection(std::shared_ptr<Endpoint> endpoint, Role role, boost::asio::ip::udp::endpoint remote);

  // Set-up by the endpoint: a client starts its handshake, a server takes the
  // client's first Initial packet (its header already decoded).
  Status start_client();
  Status start_server(const ngtcp2_pkt_hd& initial);
  Status setup_tls();

  // A datagram for this connection arrived.
  void on_datagram(ByteView data, const boost::asio::ip::udp::endpoint& from);
  // Writes every packet ngtcp2 has ready (bounded per call; the rest is posted).
  void flush();
  void schedule_flush();
  void arm_timer();
  static Task<void> timer_loop(std::shared_ptr<Connection> self);
  void on_expiry();

  // Ends the connection; sends `close_packet` first when there is one.
  void finish(Error reason);
  void send_connection_close(std::uint64_t app_code, bool transport_error, std::uint8_t tls_alert);
  void fail_with_liberr(int liberr, const char* during);

  std::uint64_t now_ts() const;
  std::shared_ptr<StreamState> add_stream(std::int64_t id);
  void mark_sendable(StreamState& stream);
  std::shared_ptr<StreamState> next_sendable();
  void requeue_front(const std::shared_ptr<StreamState>& stream);
  void release_stream(StreamState& stream);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Endpoint> endpoint_;
  quorbelle::runtime::Clock& clock_;
  const QuicConfig& config_;
  Role role_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  Multiaddr local_addr_;
  Multiaddr remote_addr_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* tls_ = nullptr;
  struct Native;  // ngtcp2's path and the TLS back-reference, kept out of this header
  std::unique_ptr<Native> native_;

  std::optional<PeerId> remote_peer_;
  std::optional<Error> tls_failure_;
  bool established_ = false;
  std::optional<Error> closed_;
  std::vector<Bytes> own_cids_;  // registered with the endpoint

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> inbound_;
  std::deque<std::int64_t> sendable_;  // streams with data or a FIN to send
  std::uint64_t bytes_received_ = 0;

  bool flush_posted_ = false;
  bool in_flush_ = false;
  Bytes blocked_;  // packets the socket would not take yet
  std::size_t blocked_segment_ = 0;
  boost::asio::ip::udp::endpoint blocked_to_;

  quorbelle::runtime::TimePoint timer_deadline_ = quorbelle::runtime::TimePoint::max();
  Notify timer_wake_;
  Notify state_changed_;  // established, closed, stream credit
  Notify inbound_ready_;
};

}  // namespace p2p::quic
