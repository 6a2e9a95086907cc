#pragma once
// libp2p Noise: the Noise_XX_25519_ChaChaPoly_SHA256 handshake, in which each side
// proves with its identity key (a signature over "noise-libp2p-static-key:" and its
// static X25519 key) which peer it is, followed by transport messages of at most
// 65535 bytes, each a 2-byte big-endian length and a ChaChaPoly ciphertext.
//
//   -> e
//   <- e, ee, s, es   + responder payload (identity, signature, extensions)
//   -> s, se          + initiator payload
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/io/async_stream.h"
#include "p2p/multiaddr/peer_id.h"
#include "p2p/noise/symmetric_state.h"

namespace p2p::noise {

using quorbelle::io::AsyncStream;
using quorbelle::io::Task;

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
inline constexpr std::size_t kMaxFrame = 65535;
inline constexpr std::size_t kMaxPlaintext = kMaxFrame - kTagLen;

// What a node brings to every handshake: its identity, one static Noise key for
// this run (never stored), the signature binding them, and the muxers it offers in
// the extensions (empty: no extensions sent).
class NoiseConfig {
 public:
  static Result<NoiseConfig> from_identity(const Ed25519KeyPair& identity,
                                           std::vector<std::string> stream_muxers = {});
  NoiseConfig(const NoiseConfig&) = default;
  NoiseConfig& operator=(const NoiseConfig&) = default;
  ~NoiseConfig();

  const PeerId& local_peer_id() const { return local_peer_; }
  const Bytes& identity_key() const { return identity_key_; }
  const std::array<std::uint8_t, 32>& static_public() const { return static_public_; }
  const std::array<std::uint8_t, 32>& static_secret() const { return static_secret_; }
  const Bytes& static_signature() const { return signature_; }
  const std::vector<std::string>& stream_muxers() const { return stream_muxers_; }

  // For tests of the verifying side: a config that signs something else.
  void corrupt_signature_for_testing() { signature_[0] ^= 1; }

 private:
  NoiseConfig(PeerId peer) : local_peer_(std::move(peer)) {}
  PeerId local_peer_;
  Bytes identity_key_;
  std::array<std::uint8_t, 32> static_public_{};
  std::array<std::uint8_t, 32> static_secret_{};
  Bytes signature_;
  std::vector<std::string> stream_muxers_;
};

struct SecuredConnection {
  std::unique_ptr<AsyncStream> stream;
  PeerId remote_peer;
  PublicKey remote_key;
  // The remote's advertised muxers; nullopt when it sent no extensions.
  std::optional<std::vector<std::string>> remote_stream_muxers;
};

// The dialer's side. With `expected`, a remote that authenticates as another peer
// fails with kPermissionDenied. Every failure is an error value; the inner stream
// is dropped (closed) with it.
Task<Result<SecuredConnection>> secure_outbound(std::unique_ptr<AsyncStream> inner, NoiseConfig config,
                                                std::optional<PeerId> expected = std::nullopt);
// The listener's side.
Task<Result<SecuredConnection>> secure_inbound(std::unique_ptr<AsyncStream> inner, NoiseConfig config);

// The transport after the handshake. One reader and one writer may run at once.
//
// Reads take as many frames as the layer below has ready into one buffer and
// open them in place; writes seal up to four frames straight from the caller's
// pieces into one buffer and hand it down to be sent (and, under a private
// network, encrypted again where it lies). Neither buffer is held while the
// connection is idle.
class NoiseStream final : public AsyncStream {
 public:
  NoiseStream(std::unique_ptr<AsyncStream> inner, CipherState send, CipherState recv);
  ~NoiseStream() override;
  NoiseStream(const NoiseStream&) = delete;
  NoiseStream& operator=(const NoiseStream&) = delete;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Status> write_all(ByteView data) override;
  Task<Status> write_vectored(std::span<const ByteView> pieces) override;
  Task<Status> close_write() override;
  Task<Status> wait_readable() override;
  bool maybe_readable() override;
  // Plaintext already opened, and frames already read whole, opened on the spot.
  std::size_t read_ready(std::span<std::uint8_t> buffer) override;

 private:
  bool frame_ready() const;
  // Opens the next frame if all of it has been read; false when none has (or it
  // did not open, and read_failure_ says why).
  bool open_ready_frame();
  // Reads more ciphertext; false at the end of the stream.
  Task<Result<bool>> fill();

  std::unique_ptr<AsyncStream> inner_;
  CipherState send_;
  CipherState recv_;
  std::unique_ptr<std::uint8_t[]> rx_;  // ciphertext read ahead; opened frames in place
  std::size_t rx_begin_ = 0;            // first byte not yet parsed
  std::size_t rx_end_ = 0;              // end of the bytes read
  std::size_t plain_pos_ = 0;           // opened plaintext not yet handed out
  std::size_t plain_end_ = 0;
  std::optional<quorbelle::Error> read_failure_;
  std::optional<quorbelle::Error> write_failure_;
};

}  // namespace p2p::noise
