#include "p2p/noise/noise.h"

#include <algorithm>

#include <sodium/crypto_scalarmult_curve25519.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include "core/crypto/sodium.h"
#include "p2p/noise/payload.h"

namespace p2p::noise {

using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::invalid_data;

namespace {

using X25519Key = std::array<std::uint8_t, 32>;

struct KeyPair {
  X25519Key pub{};
  X25519Key secret{};
  ~KeyPair() { sodium_memzero(secret.data(), secret.size()); }
};

void generate(KeyPair& kp) {
  quorbelle::crypto::ensure_sodium();
  randombytes_buf(kp.secret.data(), kp.secret.size());
  crypto_scalarmult_curve25519_base(kp.pub.data(), kp.secret.data());
}

// DH(secret, remote public). A remote key of small order gives the all-zero output,
// which libsodium refuses; that handshake cannot be secure, so it fails.
Result<X25519Key> dh(const X25519Key& secret, ByteView remote) {
  X25519Key out;
  if (remote.size() != 32 || crypto_scalarmult_curve25519(out.data(), secret.data(), remote.data()) != 0) {
    return invalid_data("noise: invalid remote public key");
  }
  return out;
}

Status mix_dh(SymmetricState& ss, const X25519Key& secret, ByteView remote) {
  auto shared = dh(secret, remote);
  if (!shared) return shared.error();
  ss.mix_key(*shared);
  sodium_memzero(shared->data(), shared->size());
  return {};
}

Error handshake_error(const Error& e) {
  if (e.code() == ErrorCode::kUnexpectedEof) return Error(ErrorCode::kUnexpectedEof, "noise handshake: connection closed");
  return e.with_context("noise handshake");
}

Task<Status> write_frame(AsyncStream& s, ByteView message) {
  if (message.size() > kMaxFrame) co_return quorbelle::invalid_argument("noise: frame too large");
  Bytes frame;
  frame.reserve(message.size() + 2);
  frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(message.size()));
  frame.insert(frame.end(), message.begin(), message.end());
  co_return co_await s.write_all(frame);
}

Task<Result<Bytes>> read_frame(AsyncStream& s) {
  std::uint8_t len[2];
  if (auto st = co_await quorbelle::io::read_exact(s, len); !st) co_return st.error();
  Bytes message(static_cast<std::size_t>((len[0] << 8) | len[1]));
  if (auto st = co_await quorbelle::io::read_exact(s, message); !st) co_return st.error();
  co_return message;
}

Bytes signed_message(const X25519Key& static_public) {
  Bytes m(kSignaturePrefix.size() + static_public.size());
  std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), m.begin());
  std::copy(static_public.begin(), static_public.end(), m.begin() + static_cast<std::ptrdiff_t>(kSignaturePrefix.size()));
  return m;
}

Bytes local_payload(const NoiseConfig& config, bool with_extensions) {
  HandshakePayload p;
  p.identity_key = config.identity_key();
  p.identity_sig = config.static_signature();
  if (with_extensions && !config.stream_muxers().empty()) p.stream_muxers = config.stream_muxers();
  return encode_payload(p);
}

struct Remote {
  PublicKey key;
  PeerId peer;
  std::optional<std::vector<std::string>> muxers;
};

// Checks the remote payload against the static key the handshake delivered.
Result<Remote> verify_payload(ByteView payload_bytes, ByteView remote_static, const std::optional<PeerId>& expected) {
  auto payload = decode_payload(payload_bytes);
  if (!payload) return payload.error();
  auto key = PublicKey::decode(payload->identity_key);
  if (!key) return invalid_data("invalid identity key: " + key.error().message());
  if (key->type() != KeyType::kEd25519 && key->type() != KeyType::kSecp256k1) {
    return invalid_data("unsupported identity key type");
  }
  X25519Key s;
  std::copy(remote_static.begin(), remote_static.end(), s.begin());
  if (!key->verify(signed_message(s), payload->identity_sig)) return invalid_data("invalid identity signature");
  auto peer = PeerId::from_public_key(*key);
  if (expected && *expected != peer) {
    return Error(ErrorCode::kPermissionDenied,
                 "remote peer id " + peer.to_string() + " is not the expected " + expected->to_string());
  }
  return Remote{std::move(*key), std::move(peer), std::move(payload->stream_muxers)};
}

SecuredConnection finish(std::unique_ptr<AsyncStream> inner, const SymmetricState& ss, bool initiator,
                         Remote remote) {
  auto [c1, c2] = ss.split();
  auto stream = initiator ? std::make_unique<NoiseStream>(std::move(inner), c1, c2)
                          : std::make_unique<NoiseStream>(std::move(inner), c2, c1);
  return SecuredConnection{std::move(stream), std::move(remote.peer), std::move(remote.key),
                           std::move(remote.muxers)};
}

}  // namespace

Result<NoiseConfig> NoiseConfig::from_identity(const Ed25519KeyPair& identity, std::vector<std::string> stream_muxers) {
  PublicKey pub(identity.public_key());
  NoiseConfig c(PeerId::from_public_key(pub));
  c.identity_key_ = pub.encode();
  KeyPair kp;
  generate(kp);
  c.static_public_ = kp.pub;
  c.static_secret_ = kp.secret;
  auto sig = identity.sign(signed_message(c.static_public_));
  c.signature_.assign(sig.begin(), sig.end());
  // Our own signature must verify, or every handshake would fail later.
  if (!identity.public_key().verify(signed_message(c.static_public_), c.signature_)) {
    return Error(ErrorCode::kInternal, "noise: identity key cannot sign the static key");
  }
  c.stream_muxers_ = std::move(stream_muxers);
  return c;
}

NoiseConfig::~NoiseConfig() { sodium_memzero(static_secret_.data(), static_secret_.size()); }

Task<Result<SecuredConnection>> secure_outbound(std::unique_ptr<AsyncStream> inner, NoiseConfig config,
                                                std::optional<PeerId> expected) {
  SymmetricState ss;
  ss.mix_hash({});  // empty prologue
  KeyPair e;
  generate(e);

  // -> e
  Bytes m1(e.pub.begin(), e.pub.end());
  ss.mix_hash(e.pub);
  if (auto st = ss.encrypt_and_hash({}, m1); !st) co_return st.error();
  if (auto st = co_await write_frame(*inner, m1); !st) co_return handshake_error(st.error());

  // <- e, ee, s, es, payload
  auto m2 = co_await read_frame(*inner);
  if (!m2) co_return handshake_error(m2.error());
  if (m2->size() < 32 + 32 + kTagLen + kTagLen) co_return invalid_data("noise handshake: second message too short");
  ByteView rest(*m2);
  ByteView re = rest.first(32);
  ss.mix_hash(re);
  if (auto st = mix_dh(ss, e.secret, re); !st) co_return handshake_error(st.error());
  auto rs = ss.decrypt_and_hash(rest.subspan(32, 32 + kTagLen));
  if (!rs) co_return handshake_error(rs.error());
  if (auto st = mix_dh(ss, e.secret, *rs); !st) co_return handshake_error(st.error());
  auto payload = ss.decrypt_and_hash(rest.subspan(32 + 32 + kTagLen));
  if (!payload) co_return handshake_error(payload.error());
  auto remote = verify_payload(*payload, *rs, expected);
  if (!remote) co_return handshake_error(remote.error());

  // -> s, se, payload
  Bytes m3;
  if (auto st = ss.encrypt_and_hash(config.static_public(), m3); !st) co_return st.error();
  if (auto st = mix_dh(ss, config.static_secret(), re); !st) co_return handshake_error(st.error());
  if (auto st = ss.encrypt_and_hash(local_payload(config, true), m3); !st) co_return st.error();
  if (m3.size() > kMaxFrame) co_return quorbelle::invalid_argument("noise handshake: payload too large");
  if (auto st = co_await write_frame(*inner, m3); !st) co_return handshake_error(st.error());
  co_return finish(std::move(inner), ss, true, std::move(*remote));
}

Task<Result<SecuredConnection>> secure_inbound(std::unique_ptr<AsyncStream> inner, NoiseConfig config) {
  SymmetricState ss;
  ss.mix_hash({});
  // -> e
  auto m1 = co_await read_frame(*inner);
  if (!m1) co_return handshake_error(m1.error());
  if (m1->size() < 32) co_return invalid_data("noise handshake: first message too short");
  ByteView re = ByteView(*m1).first(32);
  ss.mix_hash(re);
  // No key yet: any payload is plaintext; libp2p sends none and we ignore it.
  if (auto p = ss.decrypt_and_hash(ByteView(*m1).subspan(32)); !p) co_return handshake_error(p.error());

  // <- e, ee, s, es, payload
  KeyPair e;
  generate(e);
  Bytes m2(e.pub.begin(), e.pub.end());
  ss.mix_hash(e.pub);
  if (auto st = mix_dh(ss, e.secret, re); !st) co_return handshake_error(st.error());
  if (auto st = ss.encrypt_and_hash(config.static_public(), m2); !st) co_return st.error();
  if (auto st = mix_dh(ss, config.static_secret(), re); !st) co_return handshake_error(st.error());
  if (auto st = ss.encrypt_and_hash(local_payload(config, true), m2); !st) co_return st.error();
  if (m2.size() > kMaxFrame) co_return quorbelle::invalid_argument("noise handshake: payload too large");
  if (auto st = co_await write_frame(*inner, m2); !st) co_return handshake_error(st.error());

  // -> s, se, payload
  auto m3 = co_await read_frame(*inner);
  if (!m3) co_return handshake_error(m3.error());
  if (m3->size() < 32 + kTagLen + kTagLen) co_return invalid_data("noise handshake: third message too short");
  auto rs = ss.decrypt_and_hash(ByteView(*m3).first(32 + kTagLen));
  if (!rs) co_return handshake_error(rs.error());
  if (auto st = mix_dh(ss, e.secret, *rs); !st) co_return handshake_error(st.error());
  auto payload = ss.decrypt_and_hash(ByteView(*m3).subspan(32 + kTagLen));
  if (!payload) co_return handshake_error(payload.error());
  auto remote = verify_payload(*payload, *rs, std::nullopt);
  if (!remote) co_return handshake_error(remote.error());
  co_return finish(std::move(inner), ss, false, std::move(*remote));
}

NoiseStream::NoiseStream(std::unique_ptr<AsyncStream> inner, CipherState send, CipherState recv)
    : inner_(std::move(inner)), send_(std::move(send)), recv_(std::move(recv)) {}

Task<Result<std::size_t>> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  while (in_pos_ == in_len_) {
    if (read_failure_) co_return *read_failure_;
    std::uint8_t len[2];
    // End of stream is clean only between frames.
    auto first = co_await inner_->read_some(std::span<std::uint8_t>(len, 1));
    if (!first) co_return first.error();
    if (*first == 0) co_return std::size_t{0};
    if (auto st = co_await quorbelle::io::read_exact(*inner_, std::span<std::uint8_t>(len + 1, 1)); !st) {
      read_failure_ = Error(ErrorCode::kUnexpectedEof, "noise: stream ended inside a frame");
      co_return *read_failure_;
    }
    const std::size_t size = static_cast<std::size_t>((len[0] << 8) | len[1]);
    if (size < kTagLen) {
      read_failure_ = invalid_data("noise: frame shorter than its tag");
      co_return *read_failure_;
    }
    in_.resize(size);
    if (auto st = co_await quorbelle::io::read_exact(*inner_, in_); !st) {
      read_failure_ = st.error().code() == ErrorCode::kUnexpectedEof
                          ? Error(ErrorCode::kUnexpectedEof, "noise: stream ended inside a frame")
                          : st.error();
      co_return *read_failure_;
    }
    if (auto st = recv_.decrypt_with_ad({}, in_, in_.data()); !st) {
      read_failure_ = st.error();
      co_return *read_failure_;
    }
    in_pos_ = 0;
    in_len_ = size - kTagLen;  // an empty frame just loops to the next
  }
  const std::size_t n = std::min(buffer.size(), in_len_ - in_pos_);
  std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_), n, buffer.begin());
  in_pos_ += n;
  co_return n;
}

Task<Status> NoiseStream::write_all(ByteView data) {
  if (write_failure_) co_return *write_failure_;
  // Several frames per write to the layer below, within a bounded buffer.
  constexpr std::size_t kFramesPerWrite = 4;
  while (!data.empty()) {
    out_.clear();
    for (std::size_t i = 0; i < kFramesPerWrite && !data.empty(); ++i) {
      const std::size_t n = std::min(data.size(), kMaxPlaintext);
      const std::size_t size = n + kTagLen;
      out_.push_back(static_cast<std::uint8_t>(size >> 8));
      out_.push_back(static_cast<std::uint8_t>(size));
      if (auto st = send_.encrypt_with_ad({}, data.first(n), out_); !st) {
        write_failure_ = st.error();
        co_return st;
      }
      data = data.subspan(n);
    }
    if (auto st = co_await inner_->write_all(out_); !st) {
      write_failure_ = st.error();
      co_return st;
    }
  }
  co_return Status{};
}

Task<Status> NoiseStream::close_write() { return inner_->close_write(); }

}  // namespace p2p::noise
