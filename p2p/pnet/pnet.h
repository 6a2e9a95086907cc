#pragma once
// Private network (libp2p PSK v1): below every other layer of a TCP connection,
// each side sends a random 24-byte nonce and then encrypts everything it writes
// with XSalsa20 under the shared 32-byte key and its own nonce. There is no
// authentication here: a peer with another key only produces noise, which the
// next layer (Noise) rejects.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"

namespace p2p::pnet {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Result;
using quorbelle::Status;
using quorbelle::io::AsyncStream;
using quorbelle::io::Task;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::string_view kSwarmKeyFileName = "swarm.key";
inline constexpr std::string_view kSwarmKeyCodec = "/key/swarm/psk/1.0.0/";

class PreSharedKey {
 public:
  // Fails unless `key` is 32 bytes.
  static Result<PreSharedKey> from_bytes(ByteView key);
  // The key every node uses unless its data directory holds a swarm.key.
  static PreSharedKey compiled_default();

  PreSharedKey(const PreSharedKey&) = default;
  PreSharedKey& operator=(const PreSharedKey&) = default;
  ~PreSharedKey();

  const std::array<std::uint8_t, kKeySize>& bytes() const { return key_; }
  // A short public fingerprint for logs: the first 8 hex digits of the SHA-256 of
  // the key. The key itself is never logged.
  std::string fingerprint() const;

  bool operator==(const PreSharedKey&) const = default;

 private:
  PreSharedKey() = default;
  std::array<std::uint8_t, kKeySize> key_{};
};

// The swarm.key text: "/key/swarm/psk/1.0.0/", then an encoding line ("/base16/",
// "/base64/" or "/bin/"), then the key. Lines may end in "\n" or "\r\n"; trailing
// whitespace after a text key is ignored.
Result<PreSharedKey> parse_swarm_key(std::string_view text);
// Writes the base16 form, lower-case, without a trailing newline (the form other
// implementations read most strictly).
std::string format_swarm_key(const PreSharedKey& key);

// The key of a node whose data lives in `data_dir`: "swarm.key" there when the file
// exists, otherwise the compiled-in default. A file that exists but cannot be read
// or parsed is an error, not a silent fall-back to the default.
Result<PreSharedKey> load_swarm_key(const std::filesystem::path& data_dir);

// XSalsa20 keystream applied at a running offset, so that writes and reads of any
// size continue the same stream.
class XSalsa20Stream {
 public:
  XSalsa20Stream(const PreSharedKey& key, const std::array<std::uint8_t, kNonceSize>& nonce);
  ~XSalsa20Stream();
  void apply(std::uint8_t* data, std::size_t size) { apply(data, data, size); }
  // out = in XOR keystream; `out` may be `in`.
  void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t size);

 private:
  std::array<std::uint8_t, kKeySize> key_;
  std::array<std::uint8_t, kNonceSize> nonce_;
  std::uint64_t block_ = 0;
  std::array<std::uint8_t, 64> keystream_{};
  std::size_t used_ = 64;  // bytes of keystream_ already consumed
};

// Sends our nonce and returns the protected stream. The remote nonce is read by the
// first read, so neither side waits for the other before it can write (some peers
// send their nonce only with their first data).
Task<Result<std::unique_ptr<AsyncStream>>> pnet_handshake(std::unique_ptr<AsyncStream> inner,
                                                          PreSharedKey key);

}  // namespace p2p::pnet
