/*
 * Runs the Noise XX handshake from either end and then carries data under the keys it yields. Both
 * handshake functions drive a SymmetricState through the same sequence of hashes, key mixes and
 * encryptions; a step moved on one side alone makes a later decryption fail on the other. Once the
 * remote's payload has proved its identity, finish() splits the state into two ciphers and wraps
 * the inner stream in a NoiseStream. There, reads go from fill() through open_ready_frame() to the
 * caller within one buffer, while writes seal into buffers of their own; each direction keeps its
 * first failure.
 */
#include "p2p/noise/noise.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium/crypto_scalarmult_curve25519.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include "core/crypto/sodium.h"
#include "core/io/block_cache.h"
#include "p2p/noise/payload.h"

namespace p2p::noise {

using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::invalid_data;

namespace {

using X25519Key = std::array<std::uint8_t, 32>;

// The destructor wipes the secret, so early returns from a handshake clear the ephemeral key too.
struct KeyPair {
  X25519Key pub{};
  X25519Key secret{};
  ~KeyPair() { sodium_memzero(secret.data(), secret.size()); }
};

// libsodium has to be initialised before its random generator is used, hence the first call. The
// secret stays as drawn, because the scalar multiplication does the X25519 clamping itself.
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

// Mixes one DH result into the handshake key and wipes it at once. With a bad remote key nothing
// is mixed, and the caller must give up the handshake.
Status mix_dh(SymmetricState& ss, const X25519Key& secret, ByteView remote) {
  auto shared = dh(secret, remote);
  if (!shared) return shared.error();
  ss.mix_key(*shared);
  sodium_memzero(shared->data(), shared->size());
  return {};
}

// A connection closed early gets one fixed message but keeps its code, so callers can still tell
// it from a protocol error.
Error handshake_error(const Error& e) {
  if (e.code() == ErrorCode::kUnexpectedEof) return Error(ErrorCode::kUnexpectedEof, "noise handshake: connection closed");
  return e.with_context("noise handshake");
}

// Length and message share one buffer and so leave in a single write. The size check keeps the
// length within its two bytes: 300 goes out as 0x01 0x2c, but 65536 would wrap to 0.
Task<Status> write_frame(AsyncStream& s, ByteView message) {
  if (message.size() > kMaxFrame) co_return quorbelle::invalid_argument("noise: frame too large");
  Bytes frame;
  frame.reserve(message.size() + 2);
  frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(message.size()));
  frame.insert(frame.end(), message.begin(), message.end());
  co_return co_await s.write_all(frame);
}

// Takes whatever length the two bytes give, from 0 to 65535, so each caller checks the size before
// slicing the message.
Task<Result<Bytes>> read_frame(AsyncStream& s) {
  std::uint8_t len[2];
  Status got = co_await quorbelle::io::read_exact(s, len);
  if (!got) co_return got.error();
  Bytes message(static_cast<std::size_t>((len[0] << 8) | len[1]));
  got = co_await quorbelle::io::read_exact(s, message);
  if (!got) co_return got.error();
  co_return message;
}

// The bytes an identity key signs: the 24-byte prefix and the 32-byte static key, 56 in all.
// Signing and verifying both build them here, so they cannot drift apart.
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
  // Left unset when the config has no muxers, so that the payload carries no extensions rather
  // than an empty list.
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
  // Both callers decrypt the static key from exactly 32 + kTagLen bytes, so it is 32 bytes long
  // and fits s.
  X25519Key s;
  std::copy(remote_static.begin(), remote_static.end(), s.begin());
  // Ties the identity to the static key of this very handshake. Without it a remote could present
  // another peer's public key, which is no secret.
  if (!key->verify(signed_message(s), payload->identity_sig)) return invalid_data("invalid identity signature");
  auto peer = PeerId::from_public_key(*key);
  // Compared only after the signature holds, so the peer named in the error has proved its
  // identity.
  if (expected && *expected != peer) {
    return Error(ErrorCode::kPermissionDenied,
                 "remote peer id " + peer.to_string() + " is not the expected " + expected->to_string());
  }
  return Remote{std::move(*key), std::move(peer), std::move(payload->stream_muxers)};
}

SecuredConnection finish(std::unique_ptr<AsyncStream> inner, const SymmetricState& ss, bool initiator,
                         Remote remote) {
  // c1 carries initiator to responder and c2 the reverse, so the two ends take them in opposite
  // order. With the same order on both, neither could open the other's frames.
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
  // kp wipes its own copy on return; this one lasts as long as the config.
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

// Each copy of a config holds the secret and wipes its own. The handshakes take theirs by value,
// so it also stays valid while they are suspended.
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
  // No key exists yet and the payload is empty, so m1 stays at 32 bytes. The call matches the
  // listener's decrypt_and_hash on the empty rest of the message.
  if (auto st = ss.encrypt_and_hash({}, m1); !st) co_return st.error();
  Status sent_m1 = co_await write_frame(*inner, m1);
  if (!sent_m1) co_return handshake_error(sent_m1.error());

  // <- e, ee, s, es, payload
  auto m2 = co_await read_frame(*inner);
  if (!m2) co_return handshake_error(m2.error());
  // The least a listener can send: a 32-byte ephemeral key, a 32-byte static key with its tag, and
  // the tag of an empty payload, 96 bytes with 16-byte tags. The slices below rely on it.
  if (m2->size() < 32 + 32 + kTagLen + kTagLen) co_return invalid_data("noise handshake: second message too short");
  ByteView rest(*m2);
  ByteView re = rest.first(32);
  ss.mix_hash(re);
  // This first DH provides the key under which the listener's static key was encrypted, so it must
  // precede the decryption below.
  if (auto st = mix_dh(ss, e.secret, re); !st) co_return handshake_error(st.error());
  auto rs = ss.decrypt_and_hash(rest.subspan(32, 32 + kTagLen));
  if (!rs) co_return handshake_error(rs.error());
  // Uses the static key just decrypted. The payload opens only if the listener holds the matching
  // secret.
  if (auto st = mix_dh(ss, e.secret, *rs); !st) co_return handshake_error(st.error());
  auto payload = ss.decrypt_and_hash(rest.subspan(32 + 32 + kTagLen));
  if (!payload) co_return handshake_error(payload.error());
  // Done before the third message is built, so our static key and identity are not sent to a
  // remote that fails the check.
  auto remote = verify_payload(*payload, *rs, expected);
  if (!remote) co_return handshake_error(remote.error());

  // -> s, se, payload
  Bytes m3;
  if (auto st = ss.encrypt_and_hash(config.static_public(), m3); !st) co_return st.error();
  // Comes between the two encryptions: the static key goes out under the previous key, the payload
  // under one that also depends on our static secret. re still points into m2, which must live
  // until here.
  if (auto st = mix_dh(ss, config.static_secret(), re); !st) co_return handshake_error(st.error());
  if (auto st = ss.encrypt_and_hash(local_payload(config, true), m3); !st) co_return st.error();
  if (m3.size() > kMaxFrame) co_return quorbelle::invalid_argument("noise handshake: payload too large");
  Status sent_m3 = co_await write_frame(*inner, m3);
  if (!sent_m3) co_return handshake_error(sent_m3.error());
  co_return finish(std::move(inner), ss, true, std::move(*remote));
}

Task<Result<SecuredConnection>> secure_inbound(std::unique_ptr<AsyncStream> inner, NoiseConfig config) {
  SymmetricState ss;
  ss.mix_hash({});
  // -> e
  auto m1 = co_await read_frame(*inner);
  if (!m1) co_return handshake_error(m1.error());
  if (m1->size() < 32) co_return invalid_data("noise handshake: first message too short");
  // A view into m1, used again for the DH with our static secret below, so m1 has to outlive both
  // uses.
  ByteView re = ByteView(*m1).first(32);
  ss.mix_hash(re);
  // No key yet: any payload is plaintext; libp2p sends none and we ignore it.
  if (auto p = ss.decrypt_and_hash(ByteView(*m1).subspan(32)); !p) co_return handshake_error(p.error());

  // <- e, ee, s, es, payload
  KeyPair e;
  generate(e);
  Bytes m2(e.pub.begin(), e.pub.end());
  ss.mix_hash(e.pub);
  // The ephemeral DH must come first, since it gives the key that hides our static key in the next
  // line. The static DH after that gives the key for the payload.
  if (auto st = mix_dh(ss, e.secret, re); !st) co_return handshake_error(st.error());
  if (auto st = ss.encrypt_and_hash(config.static_public(), m2); !st) co_return st.error();
  if (auto st = mix_dh(ss, config.static_secret(), re); !st) co_return handshake_error(st.error());
  if (auto st = ss.encrypt_and_hash(local_payload(config, true), m2); !st) co_return st.error();
  if (m2.size() > kMaxFrame) co_return quorbelle::invalid_argument("noise handshake: payload too large");
  Status sent_m2 = co_await write_frame(*inner, m2);
  if (!sent_m2) co_return handshake_error(sent_m2.error());

  // -> s, se, payload
  auto m3 = co_await read_frame(*inner);
  if (!m3) co_return handshake_error(m3.error());
  // A static key with its tag and the tag of an empty payload: 64 bytes with 16-byte tags.
  if (m3->size() < 32 + kTagLen + kTagLen) co_return invalid_data("noise handshake: third message too short");
  auto rs = ss.decrypt_and_hash(ByteView(*m3).first(32 + kTagLen));
  if (!rs) co_return handshake_error(rs.error());
  // The dialer mixed the same secret from its static key and our ephemeral one, so a payload that
  // opens shows it holds that static secret.
  if (auto st = mix_dh(ss, e.secret, *rs); !st) co_return handshake_error(st.error());
  auto payload = ss.decrypt_and_hash(ByteView(*m3).subspan(32 + kTagLen));
  if (!payload) co_return handshake_error(payload.error());
  // A listener expects no particular peer; whoever proves an identity is accepted here and
  // reported in the result.
  auto remote = verify_payload(*payload, *rs, std::nullopt);
  if (!remote) co_return handshake_error(remote.error());
  co_return finish(std::move(inner), ss, false, std::move(*remote));
}

namespace {

// Frame buffers: four frames' worth, so one read or one write moves up to four
// frames. A stream holds one only while data flows.
constexpr std::size_t kBlockSize = 4 * (kMaxFrame + 2);
constexpr std::size_t kSpareBlocks = 4;
// Writes smaller than this seal into a buffer of their own size.
constexpr std::size_t kSmallWrite = 16 * 1024;

using Blocks = quorbelle::io::BlockCache<kBlockSize, kSpareBlocks>;

Error ended_inside_frame() { return Error(ErrorCode::kUnexpectedEof, "noise: stream ended inside a frame"); }

}  // namespace

NoiseStream::NoiseStream(std::unique_ptr<AsyncStream> inner, CipherState send, CipherState recv)
    : inner_(std::move(inner)), send_(std::move(send)), recv_(std::move(recv)) {}

NoiseStream::~NoiseStream() { Blocks::give(rx_); }

// Only looks, without opening anything: a length of 0x01 0x00 means 256, so 258 bytes must be
// buffered from rx_begin_ on.
bool NoiseStream::frame_ready() const {
  const std::size_t avail = rx_end_ - rx_begin_;
  if (avail < 2) return false;
  const std::size_t size = static_cast<std::size_t>((rx_[rx_begin_] << 8) | rx_[rx_begin_ + 1]);
  return avail >= 2 + size;
}

// Call only when all opened plaintext has been handed out, because the buffer may be given back or
// its contents moved, and plain_pos_ is not adjusted.
Task<Result<bool>> NoiseStream::fill() {
  if (rx_begin_ == rx_end_) {
    rx_begin_ = rx_end_ = 0;
    // Nothing buffered and nothing to read yet: wait without holding a buffer.
    if (!inner_->maybe_readable()) {
      Blocks::give(rx_);
      Status ready = co_await inner_->wait_readable();
      if (!ready) co_return ready.error();
    }
  }
  if (!rx_) rx_ = Blocks::take();
  // Keep room for a whole frame after what is buffered.
  if (rx_begin_ > 0 && kBlockSize - rx_end_ < kMaxFrame + 2) {
    std::memmove(rx_.get(), rx_.get() + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  auto n = co_await inner_->read_some(std::span<std::uint8_t>(rx_.get() + rx_end_, kBlockSize - rx_end_));
  if (!n) co_return n.error();
  rx_end_ += *n;
  // The span above is never empty, so zero bytes can only mean the end of the stream.
  co_return *n > 0;
}

bool NoiseStream::open_ready_frame() {
  if (read_failure_) return false;
  const std::size_t avail = rx_end_ - rx_begin_;
  if (avail < 2) return false;
  const std::size_t size = static_cast<std::size_t>((rx_[rx_begin_] << 8) | rx_[rx_begin_ + 1]);
  // Checked before the rest of the frame arrives, since no further bytes could make it valid.
  if (size < kTagLen) {
    read_failure_ = invalid_data("noise: frame shorter than its tag");
    return false;
  }
  if (avail < 2 + size) return false;
  std::uint8_t* frame = rx_.get() + rx_begin_ + 2;
  // Opens in place: the plaintext overwrites its own ciphertext and the frames behind it stay
  // untouched.
  Status opened = recv_.decrypt_with_ad({}, ByteView(frame, size), frame);
  if (!opened) {
    read_failure_ = opened.error();
    return false;
  }
  // With rx_begin_ at 0 and a length of 26, the plaintext is bytes 2 to 12, the 16-byte tag is
  // skipped, and parsing goes on at 28.
  plain_pos_ = rx_begin_ + 2;
  plain_end_ = plain_pos_ + size - kTagLen;  // an empty frame just loops to the next
  rx_begin_ += 2 + size;
  return true;
}

Task<Result<std::size_t>> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
  // Returns before the loop, so an empty buffer neither waits nor consumes a frame. Its 0 does not
  // mean the end of the stream.
  if (buffer.empty()) co_return std::size_t{0};
  while (plain_pos_ == plain_end_) {
    if (read_failure_) co_return *read_failure_;
    // Goes round again rather than returning, because a frame with no plaintext would otherwise
    // give 0, which callers take for the end.
    if (open_ready_frame()) continue;
    if (read_failure_) co_return *read_failure_;
    auto more = co_await fill();
    if (!more) {
      read_failure_ = more.error().code() == ErrorCode::kUnexpectedEof ? ended_inside_frame() : more.error();
      co_return *read_failure_;
    }
    if (!*more) {
      // End of stream is clean only between frames.
      if (rx_end_ == rx_begin_) co_return std::size_t{0};
      read_failure_ = ended_inside_frame();
      co_return *read_failure_;
    }
  }
  const std::size_t n = std::min(buffer.size(), plain_end_ - plain_pos_);
  std::copy_n(rx_.get() + plain_pos_, n, buffer.data());
  plain_pos_ += n;
  if (plain_pos_ == plain_end_) plain_pos_ = plain_end_ = 0;
  co_return n;
}

// Never touches the inner stream. If a later frame fails to open, the bytes copied so far are
// still returned, and the next read_some reports the stored failure.
std::size_t NoiseStream::read_ready(std::span<std::uint8_t> buffer) {
  std::size_t n = 0;
  while (n < buffer.size()) {
    if (plain_pos_ == plain_end_ && !open_ready_frame()) break;
    const std::size_t take = std::min(buffer.size() - n, plain_end_ - plain_pos_);
    std::copy_n(rx_.get() + plain_pos_, take, buffer.data() + n);
    plain_pos_ += take;
    n += take;
    if (plain_pos_ == plain_end_) plain_pos_ = plain_end_ = 0;
  }
  return n;
}

namespace {
// Gives wait_readable, which is no coroutine, a finished Task to return.
Task<Status> ready_now() { co_return Status{}; }
}  // namespace

// Not a coroutine: a reader that waits here costs no frame of ours.
Task<Status> NoiseStream::wait_readable() {
  // A stored failure counts as readable, so the caller goes on to read and learns of it instead of
  // waiting.
  if (plain_pos_ < plain_end_ || read_failure_ || frame_ready()) return ready_now();
  if (rx_begin_ == rx_end_) {
    rx_begin_ = rx_end_ = 0;
    Blocks::give(rx_);  // nothing buffered: no buffer held while idle
  }
  return inner_->wait_readable();
}

// A hint only: bytes in the inner stream may turn out to be just part of a frame.
bool NoiseStream::maybe_readable() {
  return plain_pos_ < plain_end_ || read_failure_ || frame_ready() || inner_->maybe_readable();
}

// Stays a coroutine so that pieces lives in its frame until the write is done; returning the inner
// task directly would leave the span dangling.
Task<Status> NoiseStream::write_all(ByteView data) {
  const ByteView pieces[] = {data};
  co_return co_await write_vectored(pieces);
}

// Cuts the pieces, taken as one run of bytes, into frames. For 300000 bytes the first pass seals
// four full frames, 262076 bytes of plaintext and 262148 on the wire, exactly kBlockSize; the
// second sends the other 37924 in one frame. If there is nothing to send, no frame goes out.
Task<Status> NoiseStream::write_vectored(std::span<const ByteView> pieces) {
  if (write_failure_) co_return *write_failure_;
  std::size_t left = 0;
  for (const auto& piece : pieces) left += piece.size();
  std::size_t index = 0;   // the piece being sealed
  std::size_t offset = 0;  // bytes of it already sealed
  std::vector<ByteView> slices;
  while (left > 0) {
    // Up to four frames sealed straight into one buffer, then one write below.
    const std::size_t frames = std::min<std::size_t>(4, (left + kMaxPlaintext - 1) / kMaxPlaintext);
    const std::size_t plain = std::min(left, frames * kMaxPlaintext);
    const std::size_t wire = plain + frames * (2 + kTagLen);
    std::unique_ptr<std::uint8_t[]> block =
        wire < kSmallWrite ? std::make_unique_for_overwrite<std::uint8_t[]>(wire) : Blocks::take();
    std::uint8_t* out = block.get();
    for (std::size_t f = 0; f < frames; ++f) {
      std::size_t want = std::min(left, kMaxPlaintext);
      const std::size_t size = want + kTagLen;
      out[0] = static_cast<std::uint8_t>(size >> 8);
      out[1] = static_cast<std::uint8_t>(size);
      left -= want;
      slices.clear();
      while (want > 0) {
        const ByteView piece = pieces[index];
        // Takes what this piece still has, up to the frame's need. An empty piece gives 0 and is
        // stepped over below; left is the sum of all sizes, so index cannot pass the end.
        const std::size_t take = std::min(want, piece.size() - offset);
        if (take > 0) slices.push_back(piece.subspan(offset, take));
        offset += take;
        want -= take;
        if (offset == piece.size()) {
          ++index;
          offset = 0;
        }
      }
      Status sealed = send_.seal({}, slices, out + 2);
      if (!sealed) {
        // Kept for good: the cipher may have moved past frames the remote will never get, so later
        // writes could not be opened.
        write_failure_ = sealed.error();
        co_return *write_failure_;
      }
      out += 2 + size;
    }
    Status written = co_await inner_->write_consumable(std::span<std::uint8_t>(block.get(), wire));
    // Only full-size blocks belong in the cache; a small buffer is simply freed. This comes before
    // the check, so a failed write returns its block as well.
    if (wire >= kSmallWrite) Blocks::give(block);
    if (!written) {
      write_failure_ = written.error();
      co_return *write_failure_;
    }
  }
  co_return Status{};
}

// Sends no closing frame. The remote's read_some sees the inner stream end between two frames and
// returns 0.
Task<Status> NoiseStream::close_write() { return inner_->close_write(); }

}  // namespace p2p::noise
