/*
 * Moves datagrams between one UDP socket and the connections that share it. `bind()` starts
 * `receive_loop()`, which reads a batch, hands the datagrams to `dispatch()` and then flushes the
 * connections gathered in `touched_`. `dispatch()` looks the destination id up in `by_cid_`; a
 * miss can become a server connection in `accept_queue_`, where `accept()` finds it. `send()` and
 * `wait_writable()` serve the way out. The shared state has no lock, so its users must all run on
 * the one executor.
 */
#include "p2p/quic/endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace p2p::quic {

namespace asio = boost::asio;
namespace log = quorbelle::log;
using asio::ip::udp;
using quorbelle::ErrorCode;

namespace {

// Larger than any UDP payload, so a read is not truncated.
constexpr std::size_t kReceiveBuffer = 65536;
// Datagrams read per wake-up before the connections they touched are flushed.
constexpr int kDatagramsPerBatch = 64;
// Kernel socket buffers asked for; the kernel caps them at its own maximum.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Connection ids used as keys.
std::string key_of(ByteView cid) { return std::string(reinterpret_cast<const char*>(cid.data()), cid.size()); }

Error system_error(const char* what, const boost::system::error_code& ec) {
  return Error(ErrorCode::kIo, fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

// Failing to open, bind or switch to non-blocking mode ends the call with an error; the socket
// options in between are best effort and their failures are ignored.
Result<std::shared_ptr<Endpoint>> Endpoint::bind(const asio::any_io_executor& executor, const udp::endpoint& local,
                                                 std::shared_ptr<const QuicContext> context) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (ec) return system_error("QUIC socket", ec);
  // Keeps an IPv6 socket from also taking IPv4 traffic, so an IPv4 socket can use the same port
  // number beside it.
  if (local.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  ec.clear();
  if (local.address().is_v4()) {
    // The don't-fragment bit on every datagram: path MTU discovery needs probes
    // that are lost rather than fragmented when too large.
    int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  {
    // Received datagrams coalesced by the kernel, split again by receive_loop.
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  }
  socket.bind(local, ec);
  if (ec) return system_error(fmt::format("QUIC bind {}:{}", local.address().to_string(), local.port()).c_str(), ec);
  // `receive_loop()` calls recvmsg directly until it reports EAGAIN; on a blocking socket that
  // last call would stall the executor's thread.
  socket.non_blocking(true, ec);
  if (ec) return system_error("QUIC socket", ec);
  auto endpoint = std::shared_ptr<Endpoint>(new Endpoint(executor, std::move(socket), std::move(context)));
  // The loop gets a weak pointer, so it does not keep the endpoint alive by itself.
  quorbelle::runtime::spawn_on(executor, receive_loop(endpoint));
  return endpoint;
}

// The initializers depend on member order: `local_` is read from the already moved-in `socket_`,
// and `clock_` from `context_`. Reading the address back from the socket gives the real port when
// the caller bound port 0.
Endpoint::Endpoint(const asio::any_io_executor& executor, udp::socket socket,
                   std::shared_ptr<const QuicContext> context)
    : executor_(executor),
      socket_(std::move(socket)),
      local_(socket_.local_endpoint()),
      context_(std::move(context)),
      clock_(context_->clock ? *context_->clock : quorbelle::runtime::system_clock()),
      accept_ready_(executor) {
  // The secret is drawn anew for each endpoint, so reset tokens made by one endpoint mean nothing
  // to another.
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
}

// Closing cancels a wait still pending in `receive_loop()`, which then fails to lock its weak
// pointer and returns.
Endpoint::~Endpoint() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void Endpoint::set_listening(bool listening) {
  listening_ = listening;
  if (!listening) {
    // Connections nobody took are closed with the listener.
    auto queued = std::move(accept_queue_);
    // The queue is emptied before the first `close()`, because `remove()` edits `accept_queue_`
    // and must not change the container being walked.
    accept_queue_.clear();
    for (auto& connection : queued) connection->close();
  }
  // Woken `accept()` calls test `listening_` again, and fail if it is now false.
  accept_ready_.notify_all();
}

// Each wake-up checks the queue afresh, since `notify_all()` may wake several callers for one
// connection. `self` keeps the endpoint alive while the coroutine is suspended.
Task<Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!accept_queue_.empty()) {
      auto connection = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      // A connection may have ended while it sat in the queue; it is skipped rather than handed
      // out dead.
      if (connection->is_closed()) continue;
      co_return connection;
    }
    if (!listening_) co_return Error(ErrorCode::kClosed, "QUIC listener closed");
    co_await accept_ready_.wait();
  }
}

// Works whether or not the endpoint is listening. The remote must be of the socket's own address
// family: an IPv4 socket refuses an IPv6 remote here, before a connection object exists.
Result<std::shared_ptr<Connection>> Endpoint::connect(const udp::endpoint& remote) {
  if (remote.protocol() != local_.protocol()) {
    return Error(ErrorCode::kInvalidArgument, "QUIC dial: address family differs from the socket's");
  }
  auto connection = std::shared_ptr<Connection>(new Connection(shared_from_this(), Connection::Role::kClient, remote));
  Status started = connection->start_client();
  if (!started) {
    connection->finish(started.error());
    return started.error();
  }
  return connection;
}

Task<void> Endpoint::receive_loop(std::weak_ptr<Endpoint> weak) {
  auto buffer = std::make_unique<std::uint8_t[]>(kReceiveBuffer);
  for (;;) {
    udp::socket* socket = nullptr;
    {
      auto self = weak.lock();
      if (!self || !self->socket_.is_open()) co_return;
      // The strong reference ends with this block, so during the wait below the loop holds just a
      // raw socket pointer and the owner can still destroy the endpoint.
      socket = &self->socket_;
    }
    // The endpoint may go while we wait: its socket closing ends the wait, and
    // nothing of it is touched before it has been locked again.
    boost::system::error_code ec;
    co_await socket->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (!self || !self->socket_.is_open()) co_return;
    if (ec && ec != asio::error::would_block) {
      if (ec == asio::error::operation_aborted) co_return;
      log::warn(kLogTarget, "QUIC socket {} failed: {}", self->local_.port(), ec.message());
      co_return;
    }
    // The bound makes a busy socket yield to the flushes below after 64 reads. With coalescing one
    // read can carry several datagrams, so a batch may hold more than 64 of them.
    for (int i = 0; i < kDatagramsPerBatch; ++i) {
      sockaddr_storage from_storage{};
      iovec iov{buffer.get(), kReceiveBuffer};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      // Rebuilt for each read, because recvmsg overwrites the name and control lengths with what
      // it actually stored.
      msghdr message{};
      message.msg_name = &from_storage;
      message.msg_namelen = sizeof from_storage;
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(self->socket_.native_handle(), &message, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;  // ICMP errors and the like concern one datagram
      }
      // Without a UDP_GRO control message the whole read is one datagram.
      std::size_t segment = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      udp::endpoint from;
      if (message.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), &from_storage, message.msg_namelen);
      from.resize(message.msg_namelen);
      // Splits a coalesced read: 3000 bytes with a segment of 1200 give datagrams of 1200, 1200
      // and 600. An empty read dispatches nothing.
      for (std::size_t offset = 0; offset < static_cast<std::size_t>(n); offset += segment) {
        std::size_t len = std::min(segment, static_cast<std::size_t>(n) - offset);
        self->dispatch(ByteView(buffer.get() + offset, len), from);
      }
    }
    // Taken out of the member first, since a flush may lead to `touch()` or `remove()`, which
    // change `touched_`. The local vector also keeps the connections alive until their flush is
    // done.
    auto touched = std::move(self->touched_);
    self->touched_.clear();
    for (auto& connection : touched) connection->flush();
  }
}

// Adds a connection at most once, so ten datagrams for it in one batch lead to one flush. The
// linear search covers just the connections of the current batch.
void Endpoint::touch(const std::shared_ptr<Connection>& connection) {
  for (const auto& c : touched_) {
    if (c == connection) return;
  }
  touched_.push_back(connection);
}

void Endpoint::dispatch(ByteView datagram, const udp::endpoint& from) {
  if (datagram.empty()) return;
  ngtcp2_version_cid vc;
  // The last argument is the id length assumed for short-header packets, which do not carry one.
  // Ids meant to be found for such packets must therefore be registered with 16 bytes.
  int rc = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), 16);
  if (rc == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // The peer asked for a version that is not supported. An endpoint that only dials stays
    // silent.
    if (listening_) send_version_negotiation(ByteView(vc.dcid, vc.dcidlen), ByteView(vc.scid, vc.scidlen), from);
    return;
  }
  if (rc != 0) return;
  auto it = by_cid_.find(key_of(ByteView(vc.dcid, vc.dcidlen)));
  if (it != by_cid_.end()) {
    auto connection = it->second.lock();
    if (!connection) {
      // The connection is gone but its id was still registered; the stale entry is dropped along
      // with this datagram.
      by_cid_.erase(it);
      return;
    }
    connection->on_datagram(datagram, from);
    touch(connection);
    return;
  }
  if (listening_) accept_initial(datagram, from);
}

// Turns a first packet with an unknown id into a server connection. Datagrams that ngtcp2 does not
// accept as the start of a connection are dropped without a reply.
void Endpoint::accept_initial(ByteView datagram, const udp::endpoint& from) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) return;
  // Either count reaching the limit is enough to refuse: with a limit of 10, ten pending
  // connections or ten queued ones make the next Initial be dropped. This happens before any
  // connection state is allocated.
  if (pending_inbound_ >= context_->config.max_pending_inbound ||
      accept_queue_.size() >= context_->config.max_pending_inbound) {
    log::debug(kLogTarget, "QUIC Initial from {}:{} dropped: {} connections pending", from.address().to_string(),
               from.port(), pending_inbound_);
    return;
  }
  auto connection = std::shared_ptr<Connection>(new Connection(shared_from_this(), Connection::Role::kServer, from));
  ++pending_inbound_;
  Status started = connection->start_server(header);
  if (!started) {
    log::debug(kLogTarget, "QUIC connection from {}:{} not started: {}", from.address().to_string(), from.port(),
               started.error().message());
    connection->finish(started.error());
    return;
  }
  // The datagram that caused the connection is also its first input, so it goes through the same
  // path as later ones, including the flush after the batch.
  connection->on_datagram(datagram, from);
  touch(connection);
  // The first datagram may already have ended the connection, and a closed one is not worth waking
  // an acceptor for.
  if (!connection->is_closed()) {
    accept_queue_.push_back(connection);
    accept_ready_.notify_all();
  }
}

// Answers with the one version spoken here.
void Endpoint::send_version_negotiation(ByteView dcid, ByteView scid, const udp::endpoint& to) {
  std::uint8_t packet[256];
  std::uint8_t unused;
  // Random filler for the header bits that carry no meaning in this packet.
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The ids are swapped for the way back: the peer's source id becomes the destination id of the
  // reply.
  auto n = ngtcp2_pkt_write_version_negotiation(packet, sizeof packet, unused, scid.data(), scid.size(), dcid.data(),
                                                dcid.size(), versions, 1);
  if (n > 0) send(ByteView(packet, static_cast<std::size_t>(n)), to);
}

// A `segment` of 0, or data no longer than one segment, goes out as a single plain datagram.
// Longer data takes the offload path, or the loop below once `gso_` is false; the inner calls
// leave `segment` at 0 and so cannot loop again.
Endpoint::SendResult Endpoint::send(ByteView datagrams, const udp::endpoint& to, std::size_t segment) {
  if (segment != 0 && datagrams.size() > segment && !gso_) {
    // One call per datagram; a later one that would block leaves the earlier ones
    // sent, and the rest counts as lost.
    for (std::size_t offset = 0; offset < datagrams.size(); offset += segment) {
      auto result = send(datagrams.subspan(offset, std::min(segment, datagrams.size() - offset)), to);
      if (result == SendResult::kWouldBlock) return offset == 0 ? result : SendResult::kSent;
    }
    return SendResult::kSent;
  }
  iovec iov{const_cast<std::uint8_t*>(datagrams.data()), datagrams.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to.data());
  message.msg_namelen = static_cast<socklen_t>(to.size());
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // With this control message the kernel cuts the buffer itself: 3000 bytes with a segment of 1200
  // leave as 1200, 1200 and 600. The size is passed as 16 bits, so `segment` must fit in them.
  if (segment != 0 && datagrams.size() > segment) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  ssize_t n = ::sendmsg(socket_.native_handle(), &message, 0);
  if (n >= 0) return SendResult::kSent;
  // ENOBUFS is treated like a full socket buffer, so the caller can wait and try again instead of
  // counting a loss.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::kWouldBlock;
  if (message.msg_control != nullptr && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
    // The refusal is remembered for the endpoint's lifetime. The retry then takes the per-datagram
    // loop, so this recursion happens once.
    gso_ = false;
    return send(datagrams, to, segment);
  }
  // Too large for the path, unreachable and the like: the datagrams count as lost.
  return SendResult::kDropped;
}

// One socket wait serves all the waiters; later callers just join the list. The handler ignores
// its error code, since a flush that still cannot send can ask to wait again.
void Endpoint::wait_writable(const std::shared_ptr<Connection>& connection) {
  write_waiters_.push_back(connection);
  if (write_wait_armed_) return;
  write_wait_armed_ = true;
  socket_.async_wait(udp::socket::wait_write, [weak = weak_from_this()](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    // The flag is cleared and the list taken before any flush, so that a connection blocked again
    // can join a new list and arm a new wait.
    self->write_wait_armed_ = false;
    auto waiters = std::move(self->write_waiters_);
    self->write_waiters_.clear();
    for (auto& w : waiters) {
      if (auto c = w.lock()) c->flush();
    }
  });
}

// A connection may be registered under several ids. Registering an id again replaces its earlier
// owner.
void Endpoint::register_cid(ByteView cid, const std::shared_ptr<Connection>& connection) {
  by_cid_[key_of(cid)] = connection;
}

void Endpoint::unregister_cid(ByteView cid) { by_cid_.erase(key_of(cid)); }

// Drops the strong references held here, which may be the last ones, so a caller that goes on
// using the connection needs its own. Entries in `by_cid_` are left alone; they go through
// `unregister_cid()` or when `dispatch()` finds them expired.
void Endpoint::remove(Connection& connection) {
  for (auto it = touched_.begin(); it != touched_.end();) {
    it = it->get() == &connection ? touched_.erase(it) : it + 1;
  }
  for (auto it = accept_queue_.begin(); it != accept_queue_.end();) {
    it = it->get() == &connection ? accept_queue_.erase(it) : it + 1;
  }
}

// The token is derived from the secret and the id, so the same id gives the same token again and
// none has to be stored. `token` must have room for 16 bytes.
void Endpoint::make_stateless_reset_token(std::uint8_t* token, ByteView cid) const {
  ngtcp2_cid id;
  ngtcp2_cid_init(&id, cid.data(), cid.size());
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &id);
}

}  // namespace p2p::quic
