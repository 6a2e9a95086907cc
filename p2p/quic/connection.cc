/*
 * Runs one QUIC connection, and the byte streams inside it, on ngtcp2 and GnuTLS. Datagrams enter
 * through on_datagram; ngtcp2 decrypts them and calls Callbacks, which fill StreamState and wake
 * waiting coroutines. Written bytes wait in StreamState until flush packs them into packets for
 * the endpoint. The connection's map and the Stream handle share each StreamState, while ngtcp2
 * holds a raw pointer to it. timer_loop calls on_expiry at the deadline ngtcp2 asks for.
 * start_client or start_server comes first, on an object owned by a shared_ptr, and finish ends
 * the connection once.
 */
#include "p2p/quic/connection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/clock.h"
#include "p2p/quic/endpoint.h"
#include "p2p/quic/tls.h"

namespace p2p::quic {

namespace asio = boost::asio;
namespace log = quorbelle::log;
using quorbelle::ErrorCode;
using asio::ip::udp;

namespace {

// Length of the ids we choose for ourselves at the start; QUIC v1 allows at most 20 bytes.
constexpr std::size_t kCidLength = 16;
// Bounds a single packet: flush never asks ngtcp2 for more, and the close packet is built in a
// stack buffer of this size.
constexpr std::size_t kMaxDatagram = 1500;
// Bytes of packets gathered for one send call (below the 64 KiB datagram bound).
constexpr std::size_t kBatchBytes = 63 * 1024;
// Packets written per flush before the rest is posted, so that one busy
// connection does not hold the executor from reading.
constexpr int kPacketsPerFlush = 256;
// Stream bytes are kept in chunks of these sizes: small first, larger for a
// stream that moves a lot (below the size malloc serves with mmap).
constexpr std::size_t kChunkSize = 16 * 1024;
constexpr std::size_t kLargeChunkSize = 64 * 1024;
// Pieces of stream data offered to ngtcp2 in one call. A stream with more chunks than this gets
// its FIN in a later call, once the last chunk fits in the list.
constexpr std::size_t kMaxVecs = 16;
// The application error code of a stream we abandon and of a connection we end
// for a reason of our own (QUIC leaves their meaning to the application).
constexpr std::uint64_t kResetCode = 0;
// Must differ from the 0 that close() sends: fail_with_liberr on the other side reports 0 as an
// ordinary close and other codes as an error with their number.
constexpr std::uint64_t kAbortCode = 1;

// ngtcp2 counts time in nanoseconds: 5 ms becomes 5,000,000.
std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

Error closed_error(const char* what) { return Error(ErrorCode::kClosed, what); }

Multiaddr to_multiaddr(const udp::endpoint& endpoint) {
  Multiaddr addr;
  addr.push(Component::ip(endpoint.address()));
  addr.push(Component::udp(endpoint.port()));
  addr.push(Component::bare(proto::kQuicV1));
  return addr;
}

void random_bytes(std::uint8_t* out, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

// Only the priorities QUIC allows: TLS 1.3 alone, without the middlebox
// compatibility mode.
constexpr const char* kPriorities =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

}  // namespace

// ---------------------------------------------------------------- stream state

struct StreamState {
  // Shared by the connection's map, the inbound queue and the Stream handle, so it can outlive the
  // stream inside ngtcp2. The raw pointer ngtcp2 keeps relies on the map's reference, which stays
  // until stream_close or finish.
  StreamState(const asio::any_io_executor& executor, std::int64_t stream_id) : id(stream_id), changed(executor) {}

  std::int64_t id;

  // Received bytes in order, each chunk read from `pos` on.
  struct Chunk {
    Bytes data;
    std::size_t pos = 0;
  };
  std::deque<Chunk> received;
  // Sum of the unread bytes in `received`. It is also the flow-control credit still owed to the
  // remote, so it has to change together with the queue.
  std::size_t buffered = 0;
  bool fin_received = false;
  std::optional<Error> read_failure;  // reset by the remote, or the connection ended

  // Bytes written and not yet acknowledged; ngtcp2 points into them until they
  // are, so a chunk never reallocates: new bytes only go into room reserved when
  // the chunk was made.
  std::deque<Bytes> unacked;
  // The offsets keep the order base <= acked <= sent <= end. With 5000 bytes written, 3000 taken
  // by ngtcp2 and 1200 acknowledged in one chunk, they are 0, 1200, 3000 and 5000: a partly
  // acknowledged chunk stays whole, so base does not move yet.
  std::uint64_t base = 0;   // stream offset of unacked.front()[0]
  std::uint64_t acked = 0;  // stream offset up to which the remote acknowledged
  std::uint64_t sent = 0;   // stream offset up to which ngtcp2 took data
  std::uint64_t end = 0;      // stream offset after the last byte written
  bool fin_requested = false;
  bool fin_sent = false;
  bool blocked = false;  // stream flow control; lifted by the remote's MAX_STREAM_DATA
  bool queued = false;   // in the connection's sendable list
  std::optional<Error> write_failure;

  // False once the Stream is destroyed. The state stays in the map so that bytes already written
  // can still be delivered, but incoming data is dropped from then on.
  bool handle_alive = true;
  bool local_reset = false;
  bool closed = false;  // ngtcp2 is done with it
  Notify changed;

  // Counts bytes not yet sent as well as those in flight; write_all holds this below the send
  // buffer limit.
  std::size_t unacked_bytes() const { return static_cast<std::size_t>(end - acked); }
  // A FIN alone counts as something to send, so closing an idle or empty stream still produces a
  // frame. After a write failure nothing is pending, which takes the stream out of the sending
  // path.
  bool has_pending() const { return !write_failure && (sent < end || (fin_requested && !fin_sent)); }
};

// ---------------------------------------------------------------- native parts

struct Connection::Native {
  // Both members are referred to by address from ngtcp2 or GnuTLS, and `path` holds pointers into
  // its own buffers, so this object must not move while the connection lives.
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage path{};
};

// ngtcp2's callbacks, with the connection as user data.
struct Connection::Callbacks {
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  // Looks up conn_ at the time of the call, so the reference can be set up in the constructor,
  // before ngtcp2 has created the connection.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; }

  static void rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

  // ngtcp2 asks for a further id under which the remote may address us. It has to be registered
  // with the endpoint before the remote uses it, or those datagrams would not find this
  // connection. own_cids_ remembers it for removal.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    auto& c = self(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    c.endpoint_->make_stateless_reset_token(token, ByteView(cid->data, cidlen));
    Bytes id(cid->data, cid->data + cidlen);
    c.endpoint_->register_cid(id, c.shared_from_this());
    c.own_cids_.push_back(std::move(id));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = self(user_data);
    Bytes id(cid->data, cid->data + cid->datalen);
    c.endpoint_->unregister_cid(id);
    // Dropped from our list as well, so that finish and the destructor do not unregister an id
    // that was already given up.
    c.own_cids_.erase(std::remove(c.own_cids_.begin(), c.own_cids_.end(), id), c.own_cids_.end());
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    gnutls_datum_t alpn{};
    // A session without an agreed protocol, or with another one, is refused here even if TLS
    // itself succeeded. The cause is kept in tls_failure_ because ngtcp2 passes on only a generic
    // callback failure.
    if (gnutls_alpn_get_selected_protocol(c.tls_, &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kAlpn) {
      c.tls_failure_ = Error(ErrorCode::kInvalidData, "QUIC handshake: ALPN \"libp2p\" not negotiated");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // verify_peer has filled this in by now if a certificate was presented. The check gives the
    // rest of the code its rule that an established connection has a known peer.
    if (!c.remote_peer_) {
      c.tls_failure_ = Error(ErrorCode::kInvalidData, "QUIC handshake: the remote presented no certificate");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.established_ = true;
    // The connection stops counting as pending here; finish subtracts only for server connections
    // that never got this far, so it is not counted down twice.
    if (c.role_ == Role::kServer) c.endpoint_->pending_inbound_ -= 1;
    c.state_changed_.notify_all();
    return 0;
  }

  // Runs when the remote opens a stream. The state goes into the map and into inbound_, where it
  // waits for accept_stream; data may arrive and be buffered before anyone accepts it.
  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto& c = self(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;  // we grant no unidirectional streams
    auto state = c.add_stream(stream_id);
    c.inbound_.push_back(std::move(state));
    c.inbound_ready_.notify_all();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t datalen, void* user_data, void* stream_user_data) {
    auto& c = self(user_data);
    auto* st = static_cast<StreamState*>(stream_user_data);
    // Counts what arrived, including bytes that are dropped below.
    c.bytes_received_ += datalen;
    if (!st || !st->handle_alive || st->read_failure) {
      // Nobody reads this stream any more: hand the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
      // The connection window is shared by all streams. Without this, data for abandoned streams
      // would use it up and stall the others.
      ngtcp2_conn_extend_max_offset(conn, datalen);
      return 0;
    }
    if (datalen > 0) {
      // Into the room left in the last chunk, else a new chunk: a few large
      // allocations rather than one per packet.
      std::size_t done = 0;
      if (!st->received.empty()) {
        auto& last = st->received.back().data;
        // Appends within the capacity left, so the chunk does not reallocate; `pos` is an index
        // and stays valid even if the reader is part way through the chunk.
        done = std::min(last.capacity() - last.size(), datalen);
        last.insert(last.end(), data, data + done);
      }
      if (done < datalen) {
        Bytes chunk;
        // A 1200-byte packet on a stream with nothing unread reserves 16 KiB. If that chunk fills
        // before the reader catches up, the next one reserves 64 KiB.
        chunk.reserve(std::max(datalen - done, st->received.empty() ? kChunkSize : kLargeChunkSize));
        chunk.insert(chunk.end(), data + done, data + datalen);
        st->received.push_back({std::move(chunk), 0});
      }
      // No credit is returned here. read_some gives it back as bytes are consumed, so a slow
      // reader lets the window close and holds the remote back.
      st->buffered += datalen;
    }
    // The FIN may come with the last bytes or in a frame with no data, so it is handled outside
    // the block above.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
    st->changed.notify_all();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t datalen,
                                      void*, void* stream_user_data) {
    auto* st = static_cast<StreamState*>(stream_user_data);
    if (!st) return 0;
    // Frees the chunks that are acknowledged as a whole. With two chunks of 16384 bytes and an
    // acknowledged offset of 20000, the first is released and base becomes 16384; the second stays
    // because ngtcp2 may still resend from it.
    st->acked = std::max(st->acked, offset + datalen);
    while (!st->unacked.empty() && st->base + st->unacked.front().size() <= st->acked) {
      st->base += st->unacked.front().size();
      st->unacked.pop_front();
    }
    // Wakes a write_all that is waiting for room in the send buffer.
    st->changed.notify_all();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                          void* stream_user_data) {
    auto& c = self(user_data);
    if (auto* st = static_cast<StreamState*>(stream_user_data)) {
      st->closed = true;
      // Without a FIN the data is incomplete, so a reader must get an error and not a normal end.
      // After a FIN the buffered rest can still be read to its end.
      if (!st->fin_received && !st->read_failure) st->read_failure = Error(ErrorCode::kClosed, "stream reset");
      if (st->has_pending() || (st->fin_requested && !st->fin_sent)) {
        st->write_failure = Error(ErrorCode::kClosed, "stream reset");
      }
      st->changed.notify_all();
    }
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
      // Gives the remote its stream slot back. Without this it could open only
      // max_concurrent_streams streams over the whole life of the connection.
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    // Comes last because it can drop the final reference and destroy the state `st` points to.
    c.streams_.erase(stream_id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn* conn, std::int64_t, std::uint64_t, std::uint64_t, void*,
                          void* stream_user_data) {
    auto* st = static_cast<StreamState*>(stream_user_data);
    if (!st) return 0;
    // What was not read yet is dropped with the stream; its credit goes back.
    ngtcp2_conn_extend_max_offset(conn, st->buffered);
    st->received.clear();
    st->buffered = 0;
    // read_some looks at this before fin_received, so a reset wins over a FIN that had arrived but
    // was not yet reported.
    st->read_failure = Error(ErrorCode::kClosed, "stream reset by the remote");
    st->changed.notify_all();
    return 0;
  }

  // The remote no longer wants our data. Only the write side fails; reading from the stream goes
  // on as before.
  static int stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* stream_user_data) {
    auto* st = static_cast<StreamState*>(stream_user_data);
    if (!st) return 0;
    st->write_failure = Error(ErrorCode::kClosed, "stream reset by the remote");
    st->changed.notify_all();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data,
                                    void* stream_user_data) {
    auto& c = self(user_data);
    if (auto* st = static_cast<StreamState*>(stream_user_data); st && st->blocked) {
      // Cleared first, because mark_sendable ignores blocked streams. It only posts a flush, which
      // matters here: ngtcp2 does not allow packets to be written from inside its callbacks.
      st->blocked = false;
      c.mark_sendable(*st);
    }
    return 0;
  }

  // The remote raised the number of streams we may open; this wakes open_stream calls waiting for
  // a free id.
  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).state_changed_.notify_all();
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    // fail_with_liberr prefers tls_failure_ over what the library code says, so a stateless reset
    // is reported as such and not as a plain close by the remote.
    self(user_data).tls_failure_ = closed_error("connection reset by the remote");
    return 0;
  }

  // GnuTLS calls this with the remote's certificate chain during the handshake.
  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<Connection*>(ref->user_data);
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    // A missing certificate and a longer chain are both refused; the check that follows looks at a
    // single certificate.
    if (chain == nullptr || count != 1) {
      c.tls_failure_ = Error(ErrorCode::kInvalidData, "peer certificate refused: exactly one certificate expected");
      return -1;
    }
    auto peer = verify_certificate(ByteView(chain[0].data, chain[0].size), quorbelle::runtime::unix_seconds());
    if (!peer) {
      c.tls_failure_ = Error(ErrorCode::kInvalidData, "peer certificate refused: " + peer.error().message());
      return -1;
    }
    // GnuTLS learns only pass or fail from the return value. The identity found in the certificate
    // is stored here and later returned by established().
    c.remote_peer_ = std::move(*peer);
    return 0;
  }

  // The roles differ only in how they begin: a client starts the exchange and may be told to
  // retry, a server reacts to the first packet. Callbacks not set here stay null.
  static ngtcp2_callbacks make(Role role) {
    ngtcp2_callbacks cb{};
    if (role == Role::kClient) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.recv_stateless_reset = recv_stateless_reset;
    return cb;
  }
};

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<Endpoint> endpoint, Role role, udp::endpoint remote)
    : executor_(endpoint->get_executor()),
      endpoint_(std::move(endpoint)),
      clock_(endpoint_->clock()),
      config_(endpoint_->context().config),
      role_(role),
      local_(endpoint_->local_endpoint()),
      remote_(remote),
      local_addr_(to_multiaddr(local_)),
      remote_addr_(to_multiaddr(remote_)),
      native_(std::make_unique<Native>()),
      timer_wake_(executor_),
      state_changed_(executor_),
      inbound_ready_(executor_) {
  // The TLS session will carry a pointer to this reference, through which both the ngtcp2 helper
  // and verify_peer find their way back to the connection.
  native_->conn_ref.get_conn = &Callbacks::get_conn;
  native_->conn_ref.user_data = this;
  auto& ps = native_->path;
  // Points the path at its own address buffers and sets the lengths to zero, so it must run before
  // the lengths are filled in below.
  ngtcp2_path_storage_zero(&ps);
  std::memcpy(&ps.local_addrbuf, local_.data(), local_.size());
  ps.path.local.addrlen = local_.size();
  std::memcpy(&ps.remote_addrbuf, remote_.data(), remote_.size());
  ps.path.remote.addrlen = remote_.size();
}

// Handles a connection that never fully started: after a failed start conn_ or tls_ may still be
// null. After finish own_cids_ is empty, so nothing is unregistered twice. conn_ refers to the TLS
// session and is deleted before it.
Connection::~Connection() {
  for (const auto& id : own_cids_) endpoint_->unregister_cid(id);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// ngtcp2 has no clock of its own. Its times must come from the clock timer_loop sleeps on, since
// arm_timer turns its deadlines back into points of that clock.
std::uint64_t Connection::now_ts() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count());
}

namespace {

// Our settings and the transport parameters we announce, the same for both roles.
void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const QuicConfig& config,
                   std::uint64_t now) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.handshake_timeout = to_ns(config.handshake_timeout);
  settings.max_tx_udp_payload_size = config.mtu_upper_bound;
  // The flag is inverted: discovery switched on in the configuration means 0 here.
  settings.no_pmtud = config.mtu_discovery ? 0 : 1;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = config.stream_receive_window;
  // Unidirectional streams are not offered at all, neither bytes nor count, which is why
  // stream_open can ignore them.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = config.connection_receive_window;
  params.initial_max_streams_bidi = config.max_concurrent_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(config.max_idle_timeout);
  params.active_connection_id_limit = 4;
}

}  // namespace

// Needs conn_ to exist already, because the last step hands the session to it. On an error the
// caller stops the start; what was created so far is released by the destructor.
Status Connection::setup_tls() {
  unsigned flags = (role_ == Role::kClient ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
  gnutls_session_t session = nullptr;
  if (int rc = gnutls_init(&session, flags); rc < 0) return gnutls_error("TLS session", rc);
  // Stored at once, so that each early return below leaves the session to the destructor.
  tls_ = session;
  if (int rc = gnutls_priority_set_direct(session, kPriorities, nullptr); rc < 0) {
    return gnutls_error("TLS priorities", rc);
  }
  int rc = role_ == Role::kClient ? ngtcp2_crypto_gnutls_configure_client_session(session)
                                  : ngtcp2_crypto_gnutls_configure_server_session(session);
  if (rc != 0) return Error(ErrorCode::kIo, "TLS session: QUIC configuration failed");
  gnutls_session_set_ptr(session, &native_->conn_ref);
  if (int e = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, endpoint_->context().tls->credentials()); e < 0) {
    return gnutls_error("TLS credentials", e);
  }
  // A client sends a certificate only when asked. Without this request the server would have no
  // peer identity and handshake_completed would refuse the connection.
  if (role_ == Role::kServer) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session, &Callbacks::verify_peer);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Mandatory makes the handshake fail when the two sides share no protocol, where GnuTLS would
  // otherwise go on without one.
  if (int e = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); e < 0) {
    return gnutls_error("TLS ALPN", e);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session);
  return Status{};
}

// Creates the connection, attaches TLS, and registers our id only after both worked, so a failed
// start leaves nothing behind in the endpoint. shared_from_this requires that a shared_ptr already
// owns the object.
Status Connection::start_client() {
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  // A client does not know the server's id yet, so it invents one for its first packets. The
  // server answers with an id of its own, which replaces this one.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, config_, now_ts());
  auto callbacks = Callbacks::make(Role::kClient);
  int rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &native_->path.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rc != 0) return Error(ErrorCode::kIo, fmt::format("QUIC connection: {}", ngtcp2_strerror(rc)));
  Status tls = setup_tls();
  if (!tls) return tls;
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(config_.keep_alive_interval));
  Bytes id(scid.data, scid.data + scid.datalen);
  endpoint_->register_cid(id, shared_from_this());
  own_cids_.push_back(std::move(id));
  quorbelle::runtime::spawn_on(executor_, timer_loop(shared_from_this()));
  // Sends the first handshake packet and sets the timer. A server has nothing to say before it has
  // read the client's packet, so start_server has no such call.
  flush();
  return Status{};
}

Status Connection::start_server(const ngtcp2_pkt_hd& initial) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, config_, now_ts());
  // The server must repeat the id the client first addressed; the client compares the two and
  // gives up when they differ.
  params.original_dcid = initial.dcid;
  params.stateless_reset_token_present = 1;
  // The token belongs to the id chosen above and is announced during the handshake. Ids handed out
  // later get theirs in get_new_connection_id.
  endpoint_->make_stateless_reset_token(params.stateless_reset_token, ByteView(scid.data, scid.datalen));
  auto callbacks = Callbacks::make(Role::kServer);
  // The ids swap roles: the client's source id becomes the destination of our packets.
  int rc = ngtcp2_conn_server_new(&conn_, &initial.scid, &scid, &native_->path.path, initial.version, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rc != 0) return Error(ErrorCode::kIo, fmt::format("QUIC connection: {}", ngtcp2_strerror(rc)));
  Status tls = setup_tls();
  if (!tls) return tls;
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(config_.keep_alive_interval));
  // The client keeps addressing the id it chose until it learns ours.
  for (ByteView id : {ByteView(scid.data, scid.datalen), ByteView(initial.dcid.data, initial.dcid.datalen)}) {
    Bytes copy(id.begin(), id.end());
    endpoint_->register_cid(copy, shared_from_this());
    own_cids_.push_back(std::move(copy));
  }
  quorbelle::runtime::spawn_on(executor_, timer_loop(shared_from_this()));
  return Status{};
}

Task<Result<PeerId>> Connection::established() {
  auto self = shared_from_this();
  while (!established_ && !closed_) co_await state_changed_.wait();
  // Establishment is checked before closure, so a connection that completed the handshake and
  // ended before this coroutine resumed still yields its peer. Otherwise the loop has ended
  // because closed_ is set.
  if (established_ && remote_peer_) co_return *remote_peer_;
  co_return *closed_;
}

Task<Error> Connection::wait_closed() {
  auto self = shared_from_this();
  while (!closed_) co_await state_changed_.wait();
  co_return *closed_;
}

std::shared_ptr<StreamState> Connection::add_stream(std::int64_t id) {
  auto state = std::make_shared<StreamState>(executor_, id);
  streams_.emplace(id, state);
  // ngtcp2 hands this raw pointer back in the stream callbacks. The map entry made just before
  // keeps it valid.
  ngtcp2_conn_set_stream_user_data(conn_, id, state.get());
  return state;
}

// Waits while the remote's stream limit is reached and tries again after each state change, so it
// can also end with the error of a connection that closed meanwhile. Opening sends nothing: the
// remote learns of the stream from its first bytes or its FIN.
Task<Result<std::unique_ptr<Stream>>> Connection::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return *closed_;
    if (!established_) co_return closed_error("connection not established");
    std::int64_t id = -1;
    int rc = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rc == 0) {
      auto state = add_stream(id);
      co_return std::make_unique<Stream>(self, std::move(state));
    }
    if (rc != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return Error(ErrorCode::kIo, fmt::format("QUIC stream: {}", ngtcp2_strerror(rc)));
    }
    co_await state_changed_.wait();
  }
}

Task<Result<std::unique_ptr<Stream>>> Connection::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    // Looked at before closed_, so streams that arrived before the connection ended are still
    // handed out.
    if (!inbound_.empty()) {
      auto state = std::move(inbound_.front());
      inbound_.pop_front();
      // A stream that has failed and holds no bytes offers nothing to the caller. One with unread
      // bytes or a complete FIN is still delivered.
      if (state->closed && state->read_failure && state->buffered == 0) continue;  // reset before we took it
      co_return std::make_unique<Stream>(self, std::move(state));
    }
    if (closed_) co_return *closed_;
    co_await inbound_ready_.wait();
  }
}

// Tells the remote with code 0, then fails all local users. A repeated call does nothing. While
// draining, the remote has already closed and QUIC forbids further packets, so only the local part
// is done.
void Connection::close() {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_is_in_draining_period(conn_)) send_connection_close(0, false, 0);
  finish(closed_error("connection closed"));
}

void Connection::abort(Error reason) {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_is_in_draining_period(conn_)) send_connection_close(kAbortCode, false, 0);
  finish(std::move(reason));
}

// Picks the form of the close: a TLS alert first, then a transport error, and otherwise an
// application code. After the handshake abort() thus sends application code 1; before it, the code
// is replaced by the general transport error.
void Connection::send_connection_close(std::uint64_t code, bool transport_error, std::uint8_t tls_alert) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_)) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  // Alerts travel as transport errors from 0x100 on: alert 42 is sent as 0x12a.
  if (tls_alert != 0) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, tls_alert, nullptr, 0);
  } else if (transport_error) {
    ngtcp2_connection_close_error_set_transport_error(&error, code, nullptr, 0);
  } else if (!established_) {
    // Before the handshake completed, QUIC carries an application's close as the
    // transport error APPLICATION_ERROR in Initial and Handshake packets. Asking
    // ngtcp2 for an application close there aborts the process when its handshake
    // state has moved on only part way (confirmed, not yet completed), so the
    // transport form is written directly.
    ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_APPLICATION_ERROR, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  }
  std::uint8_t packet[kMaxDatagram];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet, sizeof packet, &error, now_ts());
  if (n > 0) endpoint_->send(ByteView(packet, static_cast<std::size_t>(n)), remote_);
}

void Connection::finish(Error reason) {
  if (closed_) return;
  log::debug(kLogTarget, "QUIC connection with {} ended: {}", remote_addr_.to_string(), reason.message());
  // Set before anything is woken: it guards against a second run, it is the error copied into the
  // streams, and it is the condition the waiting loops test.
  closed_ = std::move(reason);
  // Connections that were established have already been subtracted in handshake_completed.
  if (role_ == Role::kServer && !established_) endpoint_->pending_inbound_ -= 1;
  for (auto& [id, st] : streams_) {
    // A stream whose FIN arrived is complete, so its reader may finish normally. Bytes buffered on
    // the others are still delivered first, because read_some looks at the buffer before the
    // failure.
    if (!st->read_failure && !(st->fin_received)) st->read_failure = *closed_;
    if (!st->write_failure) st->write_failure = *closed_;
    st->closed = true;
    st->changed.notify_all();
  }
  streams_.clear();
  for (auto& st : inbound_) {
    if (!st->read_failure && !st->fin_received) st->read_failure = *closed_;
  }
  sendable_.clear();
  for (const auto& id : own_cids_) endpoint_->unregister_cid(id);
  // Emptied so that the destructor does not unregister the ids again, by which time they might
  // belong to nobody.
  own_cids_.clear();
  state_changed_.notify_all();
  inbound_ready_.notify_all();
  timer_wake_.notify_all();
  // The endpoint lets go of us; whoever called in here still runs on this object
  // until its handler returns.
  asio::post(executor_, [self = shared_from_this()] {});
  endpoint_->remove(*this);
}

// Turns an ngtcp2 error into the reason users see. When the remote closed, the connection timed
// out or ngtcp2 wants it dropped, it ends without a packet; for other errors the remote is told
// first.
void Connection::fail_with_liberr(int liberr, const char* during) {
  if (closed_) return;
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    // The remote closed the connection (or we already did).
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    if (tls_failure_) {
      // Our own recorded cause says more than the close that followed from it.
      finish(*tls_failure_);
    } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && error.error_code == 0) {
      finish(closed_error("connection closed by the remote"));
    } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && error.error_code == 0) {
      finish(closed_error("connection closed by the remote"));
    } else {
      // The reason text is not terminated by a zero, so its length is passed along. Code 0x10 with
      // the reason "busy" ends in "error 0x10: busy", and without a reason the colon is left out
      // too.
      std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
      finish(Error(ErrorCode::kClosed, fmt::format("connection closed by the remote with error {:#x}{}{}",
                                                   error.error_code, reason.empty() ? "" : ": ", reason)));
    }
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    finish(Error(ErrorCode::kTimeout, "QUIC idle timeout"));
    return;
  }
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(Error(ErrorCode::kTimeout,
                 fmt::format("QUIC handshake timed out after {} ms", config_.handshake_timeout.count())));
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN) {
    finish(tls_failure_ ? *tls_failure_ : closed_error("connection dropped"));
    return;
  }
  Error reason = tls_failure_ ? *tls_failure_
                              : Error(ErrorCode::kIo, fmt::format("QUIC {}: {}", during, ngtcp2_strerror(liberr)));
  if (liberr == NGTCP2_ERR_CRYPTO) {
    send_connection_close(0, true, ngtcp2_conn_get_tls_alert(conn_));
  } else {
    send_connection_close(ngtcp2_err_infer_quic_transport_error_code(liberr), true, 0);
  }
  finish(std::move(reason));
}

void Connection::on_datagram(ByteView data, const udp::endpoint& from) {
  if (closed_) return;
  // A copy of the stored path with the sender's real address in it, so that ngtcp2 can notice a
  // remote that moved. It points at the local `remote`, which is enough because it is used only
  // for the call below.
  ngtcp2_path path = native_->path.path;
  ngtcp2_sockaddr_union remote{};
  std::memcpy(&remote, from.data(), from.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = from.size();
  ngtcp2_pkt_info pi{};
  int rc = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ts());
  if (rc != 0) {
    fail_with_liberr(rc, "packet");
    return;
  }
  // Covers a refusal recorded by a callback although ngtcp2 reported no error for the packet;
  // without it the handshake would linger until its timeout.
  if (tls_failure_ && !established_) {
    fail_with_liberr(NGTCP2_ERR_CRYPTO, "handshake");
    return;
  }
  if (from != remote_) {
    remote_ = from;  // the remote moved (a NAT rebinding); answer where it now is
  }
}

// Puts a stream in the sending queue at most once: `queued` is true exactly while the id is
// waiting there. Blocked streams come back through extend_max_stream_data.
void Connection::mark_sendable(StreamState& stream) {
  if (stream.queued || stream.blocked || !stream.has_pending()) return;
  stream.queued = true;
  sendable_.push_back(stream.id);
  schedule_flush();
}

void Connection::schedule_flush() {
  if (flush_posted_ || closed_) return;
  // Requests made before the handler runs share one flush, so ten small writes in a row can leave
  // in one packet. The flag is cleared before flush so that flush can post its own continuation.
  flush_posted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

// The next stream with something to send; streams that stopped having data (all
// written, failed, closed) leave the list here.
std::shared_ptr<StreamState> Connection::next_sendable() {
  while (!sendable_.empty()) {
    auto it = streams_.find(sendable_.front());
    sendable_.pop_front();
    // The queue holds ids, not pointers, so a stream closed while waiting is simply not found and
    // is skipped.
    if (it == streams_.end()) continue;
    it->second->queued = false;
    if (!it->second->blocked && it->second->has_pending()) return it->second;
  }
  return nullptr;
}

void Connection::requeue_front(const std::shared_ptr<StreamState>& stream) {
  if (stream && stream->has_pending() && !stream->queued && !stream->blocked) {
    stream->queued = true;
    // A stream interrupted by the end of a flush keeps its turn, unlike one that filled its share
    // of a packet, which goes to the back.
    sendable_.push_front(stream->id);
  }
}

// Asks ngtcp2 for packets until it has none, the limit is reached or the socket refuses. Packets
// are collected in one buffer and sent as batches. At the end the timer is set again, since
// sending changes ngtcp2's deadline.
void Connection::flush() {
  if (closed_ || in_flush_ || !conn_) return;
  // A batch the socket refused earlier goes out before new packets are made. If it is refused
  // again it is kept, and nothing more is produced until the endpoint reports that it can write.
  if (!blocked_.empty()) {
    auto sent = endpoint_->send(blocked_, blocked_to_, blocked_segment_);
    if (sent == Endpoint::SendResult::kWouldBlock) {
      endpoint_->wait_writable(shared_from_this());
      return;
    }
    blocked_.clear();
  }
  in_flush_ = true;
  const auto ts = now_ts();
  // With a configured bound of 1452 packets stay at 1452; with 9000 they are cut to 1500.
  const std::size_t max_packet = std::min(kMaxDatagram, config_.mtu_upper_bound);
  // Packets of one flush go out together: all but the last of one batch have the
  // same size, which lets the kernel split one buffer into datagrams.
  std::uint8_t batch[kBatchBytes];
  std::size_t batch_len = 0;
  std::size_t segment = 0;
  udp::endpoint batch_to = remote_;
  bool blocked = false;
  auto send_batch = [&] {
    if (batch_len == 0) return;
    auto result = endpoint_->send(ByteView(batch, batch_len), batch_to, segment);
    if (result == Endpoint::SendResult::kWouldBlock) {
      // The batch is on the stack, so it is copied, together with the packet size and the address
      // needed to send it again.
      blocked_.assign(batch, batch + batch_len);
      blocked_segment_ = segment;
      blocked_to_ = batch_to;
      blocked = true;
    }
    batch_len = 0;
    segment = 0;
  };

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int written = 0;
  std::shared_ptr<StreamState> current;
  while (written < kPacketsPerFlush && !blocked) {
    // ngtcp2 needs room for a full packet. At 1500 bytes the batch holds 43 packets (64500 of
    // 64512 bytes) before it is sent here.
    if (kBatchBytes - batch_len < max_packet) send_batch();
    if (blocked) break;
    // The same stream is kept from packet to packet until its data runs out or it is blocked. With
    // no stream at all the id stays -1 and ngtcp2 writes just acknowledgements, handshake data and
    // the like.
    if (!current) current = next_sendable();
    std::int64_t stream_id = -1;
    ngtcp2_vec vecs[kMaxVecs];
    std::size_t vec_count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (current) {
      auto& st = *current;
      stream_id = st.id;
      // Gather from offset `sent` on.
      std::uint64_t offset = st.base;
      std::size_t index = 0;
      for (; index < st.unacked.size() && vec_count < kMaxVecs; ++index) {
        auto& chunk = st.unacked[index];
        // Skips what ngtcp2 already took. With chunks of 16384 and 65536 bytes and sent at 20000,
        // the first chunk is passed over and the second is offered from byte 3616 on, 61920 bytes
        // long.
        if (offset + chunk.size() > st.sent) {
          std::size_t skip = st.sent > offset ? static_cast<std::size_t>(st.sent - offset) : 0;
          vecs[vec_count++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
        }
        offset += chunk.size();
      }
      // The FIN may go along only if the list reaches the last chunk; otherwise it would end the
      // stream before the remaining data.
      if (st.fin_requested && index == st.unacked.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    std::uint8_t* out = batch + batch_len;
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_packet, &datalen, flags, stream_id,
                                       vec_count ? vecs : nullptr, vec_count, ts);
    // Done before looking at `n`: ngtcp2 can have taken data and still return the "write more"
    // code, and those bytes must not be offered twice.
    if (current && datalen >= 0) {
      auto& st = *current;
      st.sent += static_cast<std::uint64_t>(datalen);
      // ngtcp2 may take only part of the data, and then it leaves the FIN out. It counts as sent
      // only when everything written has gone in.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st.sent == st.end) st.fin_sent = true;
    }
    if (n < 0) {
      // The packet is unfinished. batch_len has not changed, so the next round passes the same
      // output position, which ngtcp2 needs to complete it.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The packet has room left: this stream's data all went in; try another.
        if (current && current->has_pending() && !current->queued) {
          current->queued = true;
          sendable_.push_back(current->id);
        }
        current.reset();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Keeps the stream out of the queue, where it would be picked again at once with the same
        // result.
        if (current) current->blocked = true;
        current.reset();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        current.reset();
        continue;
      }
      in_flush_ = false;
      fail_with_liberr(static_cast<int>(n), "write");
      return;
    }
    if (current && !current->has_pending()) current.reset();
    // ngtcp2 has nothing to send or the congestion window is full. An unfinished stream is put
    // back below.
    if (n == 0) break;
    ++written;
    // ngtcp2 names the path of each packet, which can differ from remote_ while it checks a new
    // address. An unset path means the current remote.
    udp::endpoint to = remote_;
    if (ps.path.remote.addrlen > 0 && ps.path.remote.addrlen <= to.capacity()) {
      std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
      to.resize(ps.path.remote.addrlen);
    }
    auto size = static_cast<std::size_t>(n);
    // The segment size is fixed by the first packet of a batch, so a 1400-byte packet cannot
    // follow one of 1200 bytes, nor can one for another address.
    if (batch_len > 0 && (to != batch_to || size > segment)) {
      // This packet cannot join the batch: send the batch, then start a new one
      // with it. Should the socket refuse the batch, the packet counts as lost.
      Bytes packet(out, out + size);
      send_batch();
      if (blocked) break;
      std::memcpy(batch, packet.data(), size);
      out = batch;
    }
    if (batch_len == 0) {
      segment = size;
      batch_to = to;
    }
    batch_len += size;
    // A shorter packet ends its batch.
    if (size < segment) send_batch();
  }
  if (!blocked) send_batch();
  requeue_front(current);
  // Tells ngtcp2 when this burst was sent, from which it works out the pacing of the next. It has
  // to come before arm_timer, which reads the resulting deadline.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  in_flush_ = false;
  if (blocked) {
    endpoint_->wait_writable(shared_from_this());
  } else if (written >= kPacketsPerFlush) {
    schedule_flush();
  }
  arm_timer();
}

void Connection::arm_timer() {
  if (closed_ || !conn_) return;
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  quorbelle::runtime::TimePoint deadline = quorbelle::runtime::TimePoint::max();
  // The largest value means that ngtcp2 has no deadline; timer_loop then waits for a wake without
  // any timeout.
  if (expiry != std::numeric_limits<std::uint64_t>::max()) {
    deadline = quorbelle::runtime::TimePoint(std::chrono::duration_cast<quorbelle::runtime::Duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(expiry))));
  }
  auto previous = timer_deadline_;
  timer_deadline_ = deadline;
  // A later deadline needs no wake: the timer fires early and sleeps again.
  if (deadline < previous) timer_wake_.notify_all();
}

// Holds a reference to the connection, which keeps it alive until finish sets closed_ and wakes
// the loop. There is one such loop per started connection.
Task<void> Connection::timer_loop(std::shared_ptr<Connection> self) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (!self->closed_) {
    auto deadline = self->timer_deadline_;
    if (deadline == quorbelle::runtime::TimePoint::max()) {
      co_await self->timer_wake_.wait();
      continue;
    }
    if (self->clock_.now() < deadline) {
      auto woke = co_await (self->clock_.sleep_until(deadline) || self->timer_wake_.wait());
      // Index 1 means the wake came first, so the new deadline is read from the start.
      if (woke.index() == 1 || self->closed_) continue;
      // The deadline may have moved back while sleeping. If it went from 100 ms to 300 ms, the
      // loop wakes at 100 and goes back to sleep for the rest.
      if (self->clock_.now() < self->timer_deadline_) continue;
    }
    self->on_expiry();
  }
}

void Connection::on_expiry() {
  if (closed_) return;
  // The old deadline has passed. If flush returned early and left it in place, the loop would call
  // this function again and again without ever suspending.
  timer_deadline_ = quorbelle::runtime::TimePoint::max();
  int rc = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rc != 0) {
    fail_with_liberr(rc, "timer");
    return;
  }
  flush();
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// Dropping the handle gives up whatever is unfinished. A write side that was not closed is reset
// together with reading. If close_write was called, written bytes are still delivered and only
// unfinished reading is stopped. If both directions are done, nothing is cancelled.
Stream::~Stream() {
  auto& st = *state_;
  st.handle_alive = false;
  if (st.closed || connection_->is_closed()) return;
  auto* conn = connection_->conn_;
  // Unread bytes go back as connection credit; the stream's own window no longer
  // matters once we stop reading.
  if (st.buffered > 0) ngtcp2_conn_extend_max_offset(conn, st.buffered);
  st.received.clear();
  st.buffered = 0;
  bool read_done = st.fin_received || st.read_failure;
  // reset() has already shut the stream down and scheduled the packet.
  if (st.local_reset) return;
  if (!st.fin_requested && !st.write_failure) {
    ngtcp2_conn_shutdown_stream(conn, st.id, kResetCode);
  } else if (!read_done) {
    ngtcp2_conn_shutdown_stream_read(conn, st.id, kResetCode);
  }
  connection_->schedule_flush();
}

std::int64_t Stream::id() const { return state_->id; }

// Ends both directions at once and wakes a pending reader or writer with an error. `unacked` is
// left alone because ngtcp2 may still point into it; the write failure keeps it from being offered
// again.
void Stream::reset() {
  auto& st = *state_;
  if (st.local_reset || st.closed || connection_->is_closed()) return;
  st.local_reset = true;
  ngtcp2_conn_shutdown_stream(connection_->conn_, st.id, kResetCode);
  if (st.buffered > 0) ngtcp2_conn_extend_max_offset(connection_->conn_, st.buffered);
  st.received.clear();
  st.buffered = 0;
  if (!st.read_failure) st.read_failure = closed_error("stream reset");
  if (!st.write_failure) st.write_failure = closed_error("stream reset");
  st.changed.notify_all();
  connection_->schedule_flush();
}

Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  // A result of 0 otherwise means the end of the stream, but with an empty buffer it says nothing
  // about it.
  if (buffer.empty()) co_return std::size_t{0};
  // Copies of both references, so that the connection and the state survive if the Stream is
  // destroyed while this coroutine waits.
  auto connection = connection_;
  auto state = state_;
  for (;;) {
    auto& st = *state;
    // The order of the checks matters: buffered bytes first, then a failure, then the normal end.
    // Data that arrived before a connection was lost is therefore still read.
    if (st.buffered > 0) {
      std::size_t n = 0;
      while (n < buffer.size() && !st.received.empty()) {
        auto& chunk = st.received.front();
        // With 3000 and 5000 unread bytes in two chunks and a 4096-byte buffer, the first chunk is
        // used up and removed and 1096 bytes come from the second.
        std::size_t take = std::min(buffer.size() - n, chunk.data.size() - chunk.pos);
        std::memcpy(buffer.data() + n, chunk.data.data() + chunk.pos, take);
        chunk.pos += take;
        n += take;
        if (chunk.pos == chunk.data.size()) st.received.pop_front();
      }
      st.buffered -= n;
      // Returns credit for what was read. A closed stream has no window of its own any more, so
      // only the connection's is raised; once the connection has ended there is nobody to tell.
      // The scheduled flush carries the new limits to the remote.
      if (!connection->is_closed() && !st.closed) {
        ngtcp2_conn_extend_max_stream_offset(connection->conn_, st.id, n);
        ngtcp2_conn_extend_max_offset(connection->conn_, n);
        connection->schedule_flush();
      } else if (!connection->is_closed()) {
        ngtcp2_conn_extend_max_offset(connection->conn_, n);
      }
      co_return n;
    }
    if (st.read_failure) co_return *st.read_failure;
    if (st.fin_received) co_return std::size_t{0};
    co_await st.changed.wait();
  }
}

// Returns once all bytes are in the send buffer, not when they are sent or acknowledged. If it
// fails part way, earlier pieces may already have gone out. Empty data succeeds without looking at
// the stream.
Task<Status> Stream::write_all(ByteView data) {
  auto connection = connection_;
  auto state = state_;
  std::size_t offset = 0;
  const std::size_t limit = connection->config_.stream_send_buffer;
  while (offset < data.size()) {
    auto& st = *state;
    // Checked in each round, because the stream can fail or be closed for writing while this
    // coroutine waits for room.
    if (st.write_failure) co_return *st.write_failure;
    if (st.fin_requested) co_return closed_error("stream closed for writing");
    if (st.unacked_bytes() >= limit) {
      co_await st.changed.wait();
      continue;
    }
    // With a limit of 65536 and 60000 bytes unacknowledged, 5536 bytes are taken now; the rest
    // waits until acknowledgements make room.
    std::size_t room = limit - st.unacked_bytes();
    std::size_t take = std::min(room, data.size() - offset);
    ByteView piece = data.subspan(offset, take);
    // Fill the room left in the last chunk (its storage never moves), then new
    // chunks of at least kChunkSize.
    if (!st.unacked.empty()) {
      auto& last = st.unacked.back();
      std::size_t fits = std::min(last.capacity() - last.size(), piece.size());
      last.insert(last.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(fits));
      piece = piece.subspan(fits);
    }
    while (!piece.empty()) {
      // 100 bytes reserve 16 KiB and leave room for later writes, 20000 reserve just that, and
      // 200000 are spread over three chunks of 64 KiB and one of 16 KiB.
      std::size_t size = std::clamp(piece.size(), kChunkSize, kLargeChunkSize);
      Bytes chunk;
      chunk.reserve(size);
      std::size_t fits = std::min(size, piece.size());
      chunk.insert(chunk.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(fits));
      piece = piece.subspan(fits);
      st.unacked.push_back(std::move(chunk));
    }
    // Moved only after the bytes are in the chunks, and before mark_sendable, which compares it
    // with `sent` to see whether there is anything to do.
    st.end += take;
    offset += take;
    connection->mark_sendable(st);
  }
  co_return Status{};
}

// Only asks for the FIN and does not wait for it; flush sends it after the bytes already written.
// Calling it again succeeds, unless the write side has failed in the meantime.
Task<Status> Stream::close_write() {
  auto& st = *state_;
  if (st.write_failure) co_return *st.write_failure;
  if (st.fin_requested) co_return Status{};
  st.fin_requested = true;
  connection_->mark_sendable(st);
  co_return Status{};
}

}  // namespace p2p::quic
