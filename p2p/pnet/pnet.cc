/*
 * Encrypts a connection with XSalsa20 under a key shared by the whole network, and reads that key
 * from a swarm.key file or falls back to a compiled-in one. The handshake sends a random nonce in
 * the clear and wraps the socket in a stream that encrypts under it; the remote's nonce is read on
 * the first read and starts the other direction. Each direction keeps its own keystream position,
 * so bytes must be passed on in exactly the order they were encrypted. Key material held in the
 * key and cipher objects is wiped when they are destroyed.
 */
#include "p2p/pnet/pnet.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include <sodium/crypto_stream_xsalsa20.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/crypto/sodium.h"

namespace p2p::pnet {

using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::invalid_data;

// The cipher calls take bare pointers without lengths, so a size mismatch would read past these
// arrays.
static_assert(crypto_stream_xsalsa20_KEYBYTES == kKeySize);
static_assert(crypto_stream_xsalsa20_NONCEBYTES == kNonceSize);

namespace {

// The network's compiled-in key. It only keeps strangers' nodes out of a network
// that has not chosen its own key; deployments override it with swarm.key.
constexpr std::array<std::uint8_t, kKeySize> kDefaultKey = {
    0x5c, 0x1e, 0x93, 0x0b, 0x7a, 0x44, 0xd2, 0x68, 0xe1, 0x3f, 0x8c, 0x27, 0x90, 0x5b, 0xa6, 0x0d,
    0x32, 0xcf, 0x71, 0x18, 0xbe, 0x4a, 0x09, 0xe5, 0x66, 0x83, 0xf4, 0x2d, 0x1a, 0xb7, 0x58, 0xc9,
};

// A swarm.key is about 100 bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxSwarmKeyFile = 4096;

// Splits off one line ("\n" or "\r\n" ending); nullopt when there is no newline.
std::optional<std::string_view> take_line(std::string_view& text) {
  // The result is a view into the caller's text, and `text` moves past the newline: "/bin/\r\nabc"
  // gives "/bin/" and leaves "abc". Without a newline `text` is unchanged.
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  text.remove_prefix(nl + 1);
  return line;
}

std::string_view trim_trailing_space(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Result<PreSharedKey> PreSharedKey::from_bytes(ByteView key) {
  // Checked before the copy, which writes into a fixed 32-byte array.
  if (key.size() != kKeySize) return invalid_data("pre-shared key must be 32 bytes");
  PreSharedKey k;
  std::copy(key.begin(), key.end(), k.key_.begin());
  return k;
}

PreSharedKey PreSharedKey::compiled_default() {
  PreSharedKey k;
  k.key_ = kDefaultKey;
  return k;
}

// sodium_memzero is not optimised away, as a plain memset on a dying object may be.
PreSharedKey::~PreSharedKey() { sodium_memzero(key_.data(), key_.size()); }

// Eight hex digits are the first 4 bytes of the hash, enough to compare keys in practice without
// showing them.
std::string PreSharedKey::fingerprint() const { return quorbelle::sha256_hex(key_).substr(0, 8); }

Result<PreSharedKey> parse_swarm_key(std::string_view text) {
  auto codec = take_line(text);
  if (!codec || *codec != kSwarmKeyCodec) return invalid_data("swarm key: expected /key/swarm/psk/1.0.0/");
  auto encoding = take_line(text);
  if (!encoding) return invalid_data("swarm key: missing encoding line");
  // Starts as the error, so an encoding that matches no branch below keeps it.
  Result<Bytes> key = invalid_data("swarm key: unknown encoding");
  if (*encoding == "/base16/") {
    key = quorbelle::from_hex(trim_trailing_space(text));
  } else if (*encoding == "/base64/") {
    key = quorbelle::base64_decode(trim_trailing_space(text));
  } else if (*encoding == "/bin/") {
    // Not trimmed, since a raw key may itself end in 0x0a or 0x20. A newline after the key
    // therefore makes 33 bytes and is refused.
    key = quorbelle::to_bytes(text);
  }
  if (!key) return invalid_data("swarm key: " + key.error().message());
  auto psk = PreSharedKey::from_bytes(*key);
  // Wiped before the result is checked, so the decoded bytes are cleared on failure too; psk holds
  // its own copy.
  sodium_memzero(key->data(), key->size());
  if (!psk) return invalid_data("swarm key: the key must be 32 bytes");
  return psk;
}

std::string format_swarm_key(const PreSharedKey& key) {
  return std::string(kSwarmKeyCodec) + "\n/base16/\n" + quorbelle::to_hex(key.bytes());
}

Result<PreSharedKey> load_swarm_key(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kSwarmKeyFileName;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before ec, which may also be set for a missing file. Only absence selects the default;
  // any other failure is returned, so an unreadable key file does not quietly put the node on the
  // default network.
  if (status.type() == std::filesystem::file_type::not_found) return PreSharedKey::compiled_default();
  if (ec) return quorbelle::io_error("swarm key: " + ec.message());
  if (!std::filesystem::is_regular_file(status)) return invalid_data("swarm key: not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return quorbelle::io_error("swarm key: " + ec.message());
  // Checked before the buffer is allocated: 4096 bytes pass, 4097 do not.
  if (size > kMaxSwarmKeyFile) return invalid_data("swarm key: file too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return quorbelle::io_error("swarm key: cannot open file");
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Catches a file that shrank after its size was taken.
  if (in.gcount() != static_cast<std::streamsize>(text.size())) return quorbelle::io_error("swarm key: short read");
  auto key = parse_swarm_key(text);
  sodium_memzero(text.data(), text.size());
  return key;
}

XSalsa20Stream::XSalsa20Stream(const PreSharedKey& key, const std::array<std::uint8_t, kNonceSize>& nonce)
    : key_(key.bytes()), nonce_(nonce) {
  // Until libsodium is initialised it runs its portable Salsa20, several times slower.
  quorbelle::crypto::ensure_sodium();
}

XSalsa20Stream::~XSalsa20Stream() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(keystream_.data(), keystream_.size());
}

// XORs with the keystream, so the same call encrypts and decrypts, and how the data is split
// between calls does not matter. With no leftover keystream, 100 bytes take one whole block and 36
// bytes of the next; a following 50 bytes take the 28 left there and 22 of a third. `in` and `out`
// may be the same buffer.
void XSalsa20Stream::apply(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  // Finish the block that an earlier call started.
  while (size > 0 && used_ < keystream_.size()) {
    *out++ = *in++ ^ keystream_[used_++];
    --size;
  }
  const std::size_t whole = size / 64 * 64;
  if (whole > 0) {
    crypto_stream_xsalsa20_xor_ic(out, in, whole, nonce_.data(), block_, key_.data());
    block_ += whole / 64;
    in += whole;
    out += whole;
    size -= whole;
  }
  if (size > 0) {
    // XOR over zeros yields the bare keystream, kept so that a later call can use the rest of the
    // block.
    keystream_.fill(0);
    crypto_stream_xsalsa20_xor_ic(keystream_.data(), keystream_.data(), keystream_.size(), nonce_.data(), block_,
                                  key_.data());
    // The block counts as spent even if partly used; its remainder comes from keystream_, never
    // from generating it again.
    ++block_;
    for (used_ = 0; used_ < size; ++used_) out[used_] = in[used_] ^ keystream_[used_];
  }
}

namespace {

// Owns the inner stream and one cipher per direction. A failed write leaves out_ ahead of what the
// remote received, so the write cannot be repeated on this stream.
class PnetStream final : public AsyncStream {
 public:
  PnetStream(std::unique_ptr<AsyncStream> inner, const PreSharedKey& key,
             const std::array<std::uint8_t, kNonceSize>& local_nonce)
      : inner_(std::move(inner)), key_(key), out_(key, local_nonce) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Reading the remote's nonce here, not in the handshake, lets both sides start without waiting
    // for each other. in_ stays empty until a whole nonce has arrived.
    if (!in_) {
      std::array<std::uint8_t, kNonceSize> nonce;
      Status st = co_await quorbelle::io::read_exact(*inner_, nonce);
      if (!st) {
        if (st.error().code() == ErrorCode::kUnexpectedEof) {
          co_return Error(ErrorCode::kUnexpectedEof, "private network: connection closed before the nonce");
        }
        co_return st.error();
      }
      in_.emplace(key_, nonce);
    }
    auto n = co_await inner_->read_some(buffer);
    // Decrypts in the caller's buffer, and only the bytes received, so the keystream keeps step
    // with the remote's; an end of stream or an error does not move it.
    if (n && *n > 0) in_->apply(buffer.data(), *n);
    co_return n;
  }

  // The layer above hands over its own buffer: encrypted where it lies.
  Task<Status> write_consumable(std::span<std::uint8_t> data) override {
    // This is not a coroutine: encryption happens at the call, before the returned task is
    // awaited, so calls must be made in sending order.
    out_.apply(data.data(), data.size());
    return inner_->write_consumable(data);
  }

  Task<Status> write_all(ByteView data) override {
    const ByteView pieces[] = {data};
    co_return co_await write_vectored(pieces);
  }

  // A const buffer is encrypted into a scratch buffer of this write (the XOR
  // writes there directly), in bounded pieces since the caller's may be large.
  Task<Status> write_vectored(std::span<const ByteView> pieces) override {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    if (total == 0) co_return Status{};
    // Small pieces are joined and large ones cut: pieces of 10 and 70000 bytes give a write of
    // 65536 and one of 4474.
    const std::size_t room = std::min(total, kChunk);
    auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    std::size_t filled = 0;
    for (auto piece : pieces) {
      while (!piece.empty()) {
        const std::size_t n = std::min(piece.size(), room - filled);
        out_.apply(piece.data(), scratch.get() + filled, n);
        filled += n;
        piece = piece.subspan(n);
        if (filled == room) {
          // Awaited before the scratch buffer is filled again, since the inner stream is handed
          // that same memory.
          Status written = co_await inner_->write_consumable(std::span(scratch.get(), filled));
          if (!written) co_return written;
          filled = 0;
        }
      }
    }
    if (filled > 0) {
      Status written = co_await inner_->write_consumable(std::span(scratch.get(), filled));
      if (!written) co_return written;
    }
    co_return Status{};
  }

  Task<Status> close_write() override { return inner_->close_write(); }
  // Before the first read, the bytes that make the inner stream readable are the nonce's, so
  // read_some may still have to wait afterwards.
  Task<Status> wait_readable() override { return inner_->wait_readable(); }
  bool maybe_readable() override { return inner_->maybe_readable(); }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<AsyncStream> inner_;
  // Kept because in_ can be built only once the remote's nonce is known.
  PreSharedKey key_;
  XSalsa20Stream out_;
  std::optional<XSalsa20Stream> in_;
};

}  // namespace

// Takes over the inner stream and returns once the local nonce is written. Success says nothing
// about the remote's key: a different one shows only as bytes that decrypt to garbage.
Task<Result<std::unique_ptr<AsyncStream>>> pnet_handshake(std::unique_ptr<AsyncStream> inner,
                                                          PreSharedKey key) {
  quorbelle::crypto::ensure_sodium();
  std::array<std::uint8_t, kNonceSize> nonce;
  // Fresh for each connection, because the key is the same for all: a repeated nonce would repeat
  // the keystream, and two ciphertexts XORed would give the XOR of their plaintexts.
  randombytes_buf(nonce.data(), nonce.size());
  // Held by the socket until this task yields, so it leaves with the first
  // negotiation message rather than in a segment of its own.
  Status sent = co_await inner->write_all(nonce);
  if (!sent) co_return sent.error();
  co_return std::unique_ptr<AsyncStream>(std::make_unique<PnetStream>(std::move(inner), key, nonce));
}

}  // namespace p2p::pnet
