#include "p2p/noise/noise.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "p2p/multistream/duplex_pipe.h"
#include "p2p/multistream/multistream.h"
#include "p2p/multistream/test_util.h"
#include "p2p/pnet/pnet.h"

namespace p2p::noise {
namespace {

using p2p::testing::duplex_pipe;
using p2p::testing::DuplexPipeEnd;
using p2p::testing::Runner;
using quorbelle::ErrorCode;

Result<SecuredConnection> unset() { return quorbelle::invalid_argument("unset"); }

NoiseConfig config(std::vector<std::string> muxers = {}) {
  return NoiseConfig::from_identity(Ed25519KeyPair::generate(), std::move(muxers)).value();
}

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9) ^ salt);
  return b;
}

struct Transfer {
  Result<Bytes> at_a = Bytes{};
  Result<Bytes> at_b = Bytes{};
};

// Sends `ab` from a to b and `ba` from b to a at the same time, each side reading
// and writing concurrently, and collects what arrived.
Transfer transfer(Runner& r, AsyncStream& a, AsyncStream& b, const Bytes& ab, const Bytes& ba) {
  Transfer t;
  auto send = [](AsyncStream& s, const Bytes& data) -> Task<void> {
    (void)co_await s.write_all(data);
    (void)co_await s.close_write();
  };
  r.spawn(send(a, ab));
  r.spawn(send(b, ba));
  r.spawn(quorbelle::io::read_to_end(b, ab.size() + 1), &t.at_b);
  r.spawn(quorbelle::io::read_to_end(a, ba.size() + 1), &t.at_a);
  r.run();
  return t;
}

struct Handshake {
  Result<SecuredConnection> out = unset();
  Result<SecuredConnection> in = unset();
};

Handshake handshake(Runner& r, const NoiseConfig& dialer, const NoiseConfig& listener,
                    std::optional<PeerId> expected) {
  Handshake h;
  auto pipe = duplex_pipe(r.executor());
  r.spawn(secure_outbound(std::move(pipe.first), dialer, expected), &h.out);
  r.spawn(secure_inbound(std::move(pipe.second), listener), &h.in);
  r.run();
  return h;
}

TEST(Noise, HandshakeAuthenticatesBothSidesAndCarriesData) {
  Runner r;
  auto a = config({"/yamux/1.0.0"});
  auto b = config({"/yamux/1.0.0", "/mplex/6.7.0"});
  auto h = handshake(r, a, b, b.local_peer_id());
  ASSERT_TRUE(h.out) << h.out.error().message();
  ASSERT_TRUE(h.in) << h.in.error().message();
  EXPECT_EQ(h.out->remote_peer, b.local_peer_id());
  EXPECT_EQ(h.in->remote_peer, a.local_peer_id());
  EXPECT_EQ(PeerId::from_public_key(h.in->remote_key), a.local_peer_id());
  ASSERT_TRUE(h.out->remote_stream_muxers);
  EXPECT_EQ(*h.out->remote_stream_muxers, (std::vector<std::string>{"/yamux/1.0.0", "/mplex/6.7.0"}));
  ASSERT_TRUE(h.in->remote_stream_muxers);
  EXPECT_EQ(*h.in->remote_stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});

  // Larger than several frames in each direction, with an odd size.
  auto ab = pattern(300001, 1), ba = pattern(65519 * 2 + 1, 2);
  auto t = transfer(r, *h.out->stream, *h.in->stream, ab, ba);
  ASSERT_TRUE(t.at_a && t.at_b);
  EXPECT_EQ(*t.at_b, ab);
  EXPECT_EQ(*t.at_a, ba);
}

TEST(Noise, NoExtensionsWhenNoMuxersAreOffered) {
  Runner r;
  auto h = handshake(r, config(), config(), std::nullopt);
  ASSERT_TRUE(h.out && h.in);
  EXPECT_FALSE(h.out->remote_stream_muxers);
  EXPECT_FALSE(h.in->remote_stream_muxers);
}

TEST(Noise, WrongExpectedPeerFailsTheDialer) {
  Runner r;
  auto h = handshake(r, config(), config(), PeerId::random());
  ASSERT_FALSE(h.out);
  EXPECT_EQ(h.out.error().code(), ErrorCode::kPermissionDenied);
  // The listener never gets the third message: its stream simply ends.
  ASSERT_FALSE(h.in);
  EXPECT_EQ(h.in.error().code(), ErrorCode::kUnexpectedEof);
}

TEST(Noise, ForgedIdentitySignatureIsRejectedOnEitherSide) {
  for (bool forge_listener : {true, false}) {
    Runner r;
    auto a = config(), b = config();
    (forge_listener ? b : a).corrupt_signature_for_testing();
    auto h = handshake(r, a, b, std::nullopt);
    auto& victim = forge_listener ? h.out : h.in;
    ASSERT_FALSE(victim) << forge_listener;
    EXPECT_EQ(victim.error().code(), ErrorCode::kInvalidData);
    EXPECT_NE(victim.error().message().find("invalid identity signature"), std::string::npos);
    // A forged listener never gets the third message. A forged dialer has already
    // sent its last message, so its own side completes; the listener's refusal is
    // what protects the connection.
    if (forge_listener) {
      EXPECT_FALSE(h.in);
    }
  }
}

// Copies frames (2-byte length + body) from one pipe end to another, flipping one
// bit at `offset` of frame number `frame`; passes the rest through byte for byte.
Task<void> relay(DuplexPipeEnd& from, DuplexPipeEnd& to, int frame, std::size_t offset) {
  for (int i = 0;; ++i) {
    std::uint8_t len[2];
    auto head = co_await quorbelle::io::read_exact(from, len);
    if (!head) break;
    Bytes body(static_cast<std::size_t>((len[0] << 8) | len[1]));
    auto rest = co_await quorbelle::io::read_exact(from, body);
    if (!rest) break;
    if (i == frame && !body.empty()) body[offset % body.size()] ^= 0x01;
    auto passed = co_await to.write_all(ByteView(len, 2));
    if (passed) passed = co_await to.write_all(body);
    if (!passed) break;
  }
  // One side gave up: cut the other too, as a middlebox losing a connection would.
  to.reset();
  from.reset();
}

// dialer <-> left pipe <-> relays <-> right pipe <-> listener
struct Middle {
  explicit Middle(Runner& r) : left(duplex_pipe(r.executor())), right(duplex_pipe(r.executor())) {}
  std::pair<std::unique_ptr<DuplexPipeEnd>, std::unique_ptr<DuplexPipeEnd>> left, right;
  void start(Runner& r, int dialer_frame, int listener_frame, std::size_t offset) {
    r.spawn(relay(*left.second, *right.first, dialer_frame, offset));
    r.spawn(relay(*right.first, *left.second, listener_frame, offset));
  }
};

TEST(Noise, TamperedHandshakeMessagesFailCleanly) {
  struct Case {
    bool from_dialer;
    int frame;
    std::size_t offset;
  } cases[] = {
      {true, 0, 0},    // message 1: the ephemeral key
      {true, 0, 31},
      {false, 0, 5},   // message 2: ephemeral key
      {false, 0, 40},  // message 2: encrypted static key
      {false, 0, 90},  // message 2: payload
      {false, 0, 1000000},  // message 2: last bytes (the tag)
      {true, 1, 3},    // message 3: encrypted static key
      {true, 1, 60},   // message 3: payload
  };
  for (const auto& c : cases) {
    Runner r;
    Middle m(r);
    Handshake h;
    r.spawn(secure_outbound(std::move(m.left.first), config(), std::nullopt), &h.out);
    r.spawn(secure_inbound(std::move(m.right.second), config()), &h.in);
    m.start(r, c.from_dialer ? c.frame : -1, c.from_dialer ? -1 : c.frame, c.offset);
    r.run_until_idle();
    // Message 3 is the dialer's last: the dialer believes it is done, the listener
    // must not.
    if (!(c.from_dialer && c.frame == 1)) {
      EXPECT_FALSE(h.out) << c.from_dialer << c.frame << ":" << c.offset;
    }
    EXPECT_FALSE(h.in) << c.from_dialer << c.frame << ":" << c.offset;
  }
}

TEST(Noise, TruncatedHandshakeFrames) {
  const std::string_view cases[] = {
      "",          // nothing at all
      "00",        // half a length
      "0028aabb",  // claims 40 bytes, sends 2
      "0004aabbccdd",  // a complete but short first message
  };
  for (auto c : cases) {
    Runner r;
    auto pipe = duplex_pipe(r.executor());
    Result<SecuredConnection> in = unset();
    Bytes input = quorbelle::from_hex(c).value();
    r.spawn([&]() -> Task<void> {
      (void)co_await pipe.first->write_all(input);
      (void)co_await pipe.first->close_write();
    });
    r.spawn(secure_inbound(std::move(pipe.second), config()), &in);
    r.run();
    ASSERT_FALSE(in) << c;
  }
}

TEST(Noise, TransportFailuresAreSticky) {
  Runner r;
  Middle m(r);
  Handshake h;
  r.spawn(secure_outbound(std::move(m.left.first), config(), std::nullopt), &h.out);
  r.spawn(secure_inbound(std::move(m.right.second), config()), &h.in);
  // Pass the handshake through untouched, then flip a bit in the first transport frame.
  m.start(r, 2, -1, 7);
  r.run_until_idle();
  ASSERT_TRUE(h.out && h.in);
  Result<std::size_t> first = std::size_t{0}, second = std::size_t{0};
  r.spawn([&]() -> Task<void> { (void)co_await h.out->stream->write_all(pattern(100, 3)); });
  std::uint8_t buf[200];
  r.spawn([&]() -> Task<void> {
    first = co_await h.in->stream->read_some(buf);
    second = co_await h.in->stream->read_some(buf);
  });
  r.run_until_idle();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), ErrorCode::kInvalidData);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
}

TEST(Noise, StreamEndsCleanlyOnlyBetweenFrames) {
  struct Case {
    std::size_t keep;  // bytes of the second frame that reach the reader
    bool clean;
  } cases[] = {{0, true}, {1, false}, {2, false}, {20, false}};
  for (const auto& c : cases) {
    Runner r;
    // Capture what a transport writes, then replay it cut short to another.
    auto pipe = duplex_pipe(r.executor(), 1 << 20);
    CipherState send(Key{1}), recv(Key{1});
    NoiseStream writer(std::move(pipe.first), send, CipherState());
    Result<Bytes> wire = Bytes{};
    r.spawn([&]() -> Task<Result<Bytes>> {
      (void)co_await writer.write_all(quorbelle::as_bytes("one"));
      (void)co_await writer.write_all(quorbelle::as_bytes("two"));
      (void)co_await writer.close_write();
      co_return co_await quorbelle::io::read_to_end(*pipe.second, 1000);
    }, &wire);
    r.run();
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->size(), 2 * (2 + 3 + kTagLen));
    Bytes cut(wire->begin(), wire->begin() + static_cast<std::ptrdiff_t>(2 + 3 + kTagLen + c.keep));
    auto replay = duplex_pipe(r.executor(), 1 << 20);
    NoiseStream reader(std::move(replay.second), CipherState(), recv);
    Result<Bytes> got = Bytes{};
    r.spawn([&]() -> Task<void> {
      (void)co_await replay.first->write_all(cut);
      (void)co_await replay.first->close_write();
    });
    r.spawn(quorbelle::io::read_to_end(reader, 1000), &got);
    r.run();
    EXPECT_EQ(bool(got), c.clean) << c.keep;
    if (got) {
      EXPECT_EQ(quorbelle::as_chars(*got), "one");
    } else {
      EXPECT_EQ(got.error().code(), ErrorCode::kUnexpectedEof) << c.keep;
    }
  }
}

// The whole upgrade up to the secured channel: PSK, lazy multistream-select, Noise.
struct Upgrade {
  Result<SecuredConnection> out = unset();
  Result<SecuredConnection> in = unset();
};

Task<Result<SecuredConnection>> dial_side(std::unique_ptr<AsyncStream> raw, pnet::PreSharedKey psk, NoiseConfig cfg,
                                          PeerId expected) {
  auto protected_stream = co_await pnet::pnet_handshake(std::move(raw), psk);
  if (!protected_stream) co_return protected_stream.error();
  auto neg = co_await multistream::dialer_select(std::move(*protected_stream),
                                                 std::vector<std::string>(1, std::string(kProtocolId)), true);
  if (!neg) co_return neg.error();
  co_return co_await secure_outbound(std::move(neg->stream), cfg, expected);
}

Task<Result<SecuredConnection>> listen_side(std::unique_ptr<AsyncStream> raw, pnet::PreSharedKey psk,
                                            NoiseConfig cfg) {
  auto protected_stream = co_await pnet::pnet_handshake(std::move(raw), psk);
  if (!protected_stream) co_return protected_stream.error();
  const std::vector<std::string> served(1, std::string(kProtocolId));
  auto chosen = co_await multistream::listener_select(**protected_stream, served);
  if (!chosen) co_return chosen.error();
  co_return co_await secure_inbound(std::move(*protected_stream), cfg);
}

TEST(NoiseUpgrade, SameKeySucceedsAndWrongKeyFailsOnBothSides) {
  for (bool same_key : {true, false}) {
    Runner r;
    auto a = config(), b = config();
    auto psk_a = pnet::PreSharedKey::from_bytes(Bytes(32, 1)).value();
    auto psk_b = same_key ? psk_a : pnet::PreSharedKey::from_bytes(Bytes(32, 2)).value();
    auto pipe = duplex_pipe(r.executor());
    auto cut = pipe.first->reset_handle();
    Upgrade u;
    r.spawn(dial_side(std::move(pipe.first), psk_a, a, b.local_peer_id()), &u.out);
    r.spawn(listen_side(std::move(pipe.second), psk_b, b), &u.in);
    // With the wrong key each side may be left waiting for bytes that the garbage
    // promised; the upgrade time limit ends that in the node, a reset ends it here.
    r.run_until_idle();
    if (same_key) {
      ASSERT_TRUE(u.out) << u.out.error().message();
      ASSERT_TRUE(u.in) << u.in.error().message();
      EXPECT_EQ(u.out->remote_peer, b.local_peer_id());
      auto t = transfer(r, *u.out->stream, *u.in->stream, pattern(5000, 4), pattern(7000, 5));
      ASSERT_TRUE(t.at_a && t.at_b);
      EXPECT_EQ(*t.at_b, pattern(5000, 4));
      EXPECT_EQ(*t.at_a, pattern(7000, 5));
    } else {
      cut();
      r.run();
      ASSERT_FALSE(u.out);
      ASSERT_FALSE(u.in);
      EXPECT_NE(u.out.error().message(), "unset");
      EXPECT_NE(u.in.error().message(), "unset");
    }
  }
}

}  // namespace
}  // namespace p2p::noise
