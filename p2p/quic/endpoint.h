#pragma once
// A QUIC endpoint: one UDP socket and the connections that use it. Datagrams are
// routed to connections by their destination connection id; when the endpoint
// listens, an Initial packet for an unknown id starts a server connection, which
// accept() hands out while its handshake runs. Dials can leave from the same
// socket, so a listener's port is also the source port of its dials (what hole
// punching needs).
//
// Threading and lifetime: one executor, as for Connection. The endpoint lives as
// long as its owner (a listener or the transport's dial socket) or any of its
// connections holds it; the socket closes with the last of them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/runtime/clock.h"
#include "p2p/quic/connection.h"
#include "p2p/quic/tls.h"
#include "p2p/yamux/notify.h"

namespace p2p::quic {

// What every connection of a transport shares.
struct QuicContext {
  std::shared_ptr<TlsIdentity> tls;
  QuicConfig config;
  quorbelle::runtime::Clock* clock = nullptr;  // the process clock when null
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static Result<std::shared_ptr<Endpoint>> bind(const boost::asio::any_io_executor& executor,
                                                const boost::asio::ip::udp::endpoint& local,
                                                std::shared_ptr<const QuicContext> context);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Inbound connections are taken only while listening.
  void set_listening(bool listening);
  bool listening() const { return listening_; }
  // The next inbound connection, handshake still running; fails once the endpoint
  // stopped listening.
  Task<Result<std::shared_ptr<Connection>>> accept();

  // Starts a client handshake with `remote` from this socket.
  Result<std::shared_ptr<Connection>> connect(const boost::asio::ip::udp::endpoint& remote);

  const boost::asio::ip::udp::endpoint& local_endpoint() const { return local_; }
  const QuicContext& context() const { return *context_; }
  quorbelle::runtime::Clock& clock() const { return clock_; }
  const boost::asio::any_io_executor& get_executor() const { return executor_; }

 private:
  friend class Connection;
  Endpoint(const boost::asio::any_io_executor& executor, boost::asio::ip::udp::socket socket,
           std::shared_ptr<const QuicContext> context);

  static Task<void> receive_loop(std::weak_ptr<Endpoint> weak);
  void dispatch(ByteView datagram, const boost::asio::ip::udp::endpoint& from);
  void accept_initial(ByteView datagram, const boost::asio::ip::udp::endpoint& from);
  void send_version_negotiation(ByteView dcid, ByteView scid, const boost::asio::ip::udp::endpoint& to);

  // For connections. `datagrams` holds one datagram, or several of `segment`
  // bytes each (the last may be shorter), sent in one call with UDP segmentation
  // offload where the kernel has it.
  enum class SendResult { kSent, kWouldBlock, kDropped };
  SendResult send(ByteView datagrams, const boost::asio::ip::udp::endpoint& to, std::size_t segment = 0);
  // Calls flush() on `connection` once the socket takes writes again.
  void wait_writable(const std::shared_ptr<Connection>& connection);
  void register_cid(ByteView cid, const std::shared_ptr<Connection>& connection);
  void unregister_cid(ByteView cid);
  void remove(Connection& connection);
  void make_stateless_reset_token(std::uint8_t* token, ByteView cid) const;
  void touch(const std::shared_ptr<Connection>& connection);

  boost::asio::any_io_executor executor_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  std::shared_ptr<const QuicContext> context_;
  quorbelle::runtime::Clock& clock_;
  std::array<std::uint8_t, 32> reset_secret_{};

  bool gso_ = true;  // cleared when the kernel refuses segmentation offload
  bool listening_ = false;
  // Weak: a connection is kept alive by its own timer task until it ends, and by
  // whoever holds it; so a connection left open dies with its executor.
  std::unordered_map<std::string, std::weak_ptr<Connection>> by_cid_;
  std::deque<std::shared_ptr<Connection>> accept_queue_;
  std::size_t pending_inbound_ = 0;  // inbound connections in handshake or queued
  Notify accept_ready_;

  std::vector<std::weak_ptr<Connection>> write_waiters_;
  bool write_wait_armed_ = false;
  std::vector<std::shared_ptr<Connection>> touched_;  // to flush after a batch of datagrams
};

}  // namespace p2p::quic
