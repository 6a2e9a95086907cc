/*
 * Puts QUIC connections, streams and listeners behind the swarm's transport and muxer interfaces.
 * A dial or an accept yields a quic::Connection, which raw_of packs into a RawConnection that has
 * no byte stream but carries two callbacks, abort and secured. Calling secured runs take, which
 * waits for the handshake and hands the connection over as a MuxedConnection. Until that moment a
 * shared PendingQuic guards the connection and aborts it if it is dropped.
 */
#include "p2p/swarm/quic_adapter.h"

#include <utility>

#include "p2p/tcp/tcp_transport.h"

namespace p2p {

namespace {

class QuicStream final : public MuxedStream {
 public:
  explicit QuicStream(std::unique_ptr<quic::Stream> stream) : stream_(std::move(stream)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override { return stream_->read_some(buffer); }
  Task<Status> write_all(ByteView data) override { return stream_->write_all(data); }
  Task<Status> close_write() override { return stream_->close_write(); }
  void reset() override { stream_->reset(); }

 private:
  std::unique_ptr<quic::Stream> stream_;
};

// Shares ownership of the connection with whoever else holds it; destroying this adapter does not
// by itself close it.
class QuicConnection final : public MuxedConnection {
 public:
  explicit QuicConnection(std::shared_ptr<quic::Connection> connection) : connection_(std::move(connection)) {}
  Task<Result<std::unique_ptr<MuxedStream>>> open_stream() override {
    // The copy lives in the coroutine frame and keeps the connection alive across the wait, even
    // if this adapter is destroyed meanwhile. After the await the code must not touch members.
    auto connection = connection_;
    auto stream = co_await connection->open_stream();
    if (!stream) co_return stream.error();
    co_return std::make_unique<QuicStream>(std::move(*stream));
  }
  Task<Result<std::unique_ptr<MuxedStream>>> accept_stream() override {
    // Held for the same reason as in open_stream; an accept can stay suspended until the remote
    // opens a stream.
    auto connection = connection_;
    auto stream = co_await connection->accept_stream();
    if (!stream) co_return stream.error();
    co_return std::make_unique<QuicStream>(std::move(*stream));
  }
  void close() override { connection_->close(); }
  void abort(Error reason) override { connection_->abort(std::move(reason)); }
  bool is_closed() const override { return connection_->is_closed(); }
  Task<Error> wait_closed() override {
    // Waiting for the end of a connection is likely to outlast the adapter, so the frame keeps its
    // own reference.
    auto connection = connection_;
    co_return co_await connection->wait_closed();
  }
  std::size_t num_streams() const override { return connection_->num_streams(); }

 private:
  std::shared_ptr<quic::Connection> connection_;
};

// Holds a QUIC connection until the swarm has taken it; one never taken (refused
// at a limit, past the upgrade time limit, a dial that lost) is aborted, so that
// its handshake does not finish into a connection nobody owns.
struct PendingQuic {
  explicit PendingQuic(std::shared_ptr<quic::Connection> c) : connection(std::move(c)) {}
  ~PendingQuic() {
    if (!taken) connection->abort(Error(ErrorCode::kCancelled, "connection not taken"));
  }
  std::shared_ptr<quic::Connection> connection;
  bool taken = false;
};

// Taking the pointer by value keeps the guard alive during the handshake. If the handshake fails,
// or the task is destroyed while waiting, taken stays false and the last reference to go aborts
// the connection.
Task<Result<UpgradedConnection>> take(std::shared_ptr<PendingQuic> pending) {
  auto peer = co_await pending->connection->established();
  if (!peer) co_return peer.error();
  // Set only after the handshake has succeeded; from here on the returned connection is the owner
  // and the guard does nothing.
  pending->taken = true;
  co_return UpgradedConnection{*peer, muxed_quic(pending->connection)};
}

RawConnection raw_of(std::shared_ptr<quic::Connection> connection, Multiaddr local) {
  RawConnection raw;
  raw.local_addr = std::move(local);
  // Must be read before the connection is moved into the guard below.
  raw.remote_addr = connection->remote_address();
  // A weak reference, so that a stored abort callback does not prolong the connection's life; once
  // the connection is gone the call has no effect.
  raw.abort = [weak = std::weak_ptr<quic::Connection>(connection)] {
    if (auto c = weak.lock()) c->abort(Error(ErrorCode::kTimeout, "connection upgrade timed out"));
  };
  auto pending = std::make_shared<PendingQuic>(std::move(connection));
  // Copies of this callback share one guard. Dropping them all without a call therefore releases
  // the connection through the guard's destructor.
  raw.secured = [pending] { return take(pending); };
  return raw;
}

class QuicListenerAdapter final : public TransportListener {
 public:
  explicit QuicListenerAdapter(std::unique_ptr<quic::QuicListener> listener) : listener_(std::move(listener)) {}
  Task<Result<RawConnection>> accept() override {
    auto connection = co_await listener_->accept();
    if (!connection) co_return connection.error();
    // Handed on without waiting for established(); that wait belongs to take, so one slow
    // handshake does not hold up the next accept here.
    co_return raw_of(std::move(*connection), listener_->local_address());
  }
  std::vector<Multiaddr> addresses() const override {
    auto local = listener_->local_endpoint();
    if (!local.address().is_unspecified()) return {listener_->local_address()};
    std::vector<Multiaddr> out;
    for (const auto& ip : tcp::interface_addresses(local.address().is_v6())) {
      out.push_back(quic::to_quic_multiaddr(boost::asio::ip::udp::endpoint(ip, local.port())));
    }
    return out;
  }
  void close() override { listener_->close(); }
  Task<Result<ListenAddressChange>> next_address_change() override { return listener_->next_address_change(); }

 private:
  std::unique_ptr<quic::QuicListener> listener_;
};

}  // namespace

std::shared_ptr<MuxedConnection> muxed_quic(std::shared_ptr<quic::Connection> connection) {
  return std::make_shared<QuicConnection>(std::move(connection));
}

Result<std::unique_ptr<TransportListener>> QuicSwarmTransport::listen(const Multiaddr& address,
                                                                      std::uint64_t listener_id) {
  auto listener = quic_->listen(address, listener_id);
  if (!listener) return listener.error();
  return std::unique_ptr<TransportListener>(new QuicListenerAdapter(std::move(*listener)));
}

Task<Result<RawConnection>> QuicSwarmTransport::dial(const Multiaddr& address) {
  return dial_with(address, false);
}

Task<Result<RawConnection>> QuicSwarmTransport::dial_from_new_port(const Multiaddr& address) {
  return dial_with(address, true);
}

Task<Result<RawConnection>> QuicSwarmTransport::dial_with(const Multiaddr& address, bool new_port) {
  // Keeps the QUIC transport alive during the dial, even if this object goes away. The address is
  // a reference, so the caller must keep it valid while the task runs.
  auto quic = quic_;
  // Named first: g++ 12 miscompiles a co_await of a conditional expression.
  auto dialling = new_port ? quic->dial_from_new_port(address) : quic->dial(address);
  auto connection = co_await std::move(dialling);
  if (!connection) co_return connection.error();
  // Read in its own statement because the order in which arguments are evaluated is unspecified,
  // and the move in the call below could empty the pointer first.
  auto local = (*connection)->local_address();
  co_return raw_of(std::move(*connection), std::move(local));
}

}  // namespace p2p
