/*
 * Creates peer ids from public keys and converts them between raw multihash bytes and text. Both
 * text forms are decoded to bytes and end in from_bytes, which holds the rules on multihash code
 * and inline size. An id that embeds its key can give it back through public_key(); one that holds
 * only a hash cannot, but matches() works for both.
 */
#include "core/crypto/peer_id.h"

#include <algorithm>
#include <string_view>

#include "core/base/varint.h"
#include "core/crypto/base58.h"
#include "core/crypto/multihash.h"

namespace quorbelle::crypto {
namespace {

constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
// base58 of the longest id we accept (an identity multihash of 44 bytes) fits.
constexpr std::size_t kMaxPeerIdText = 128;

// Gathers 5 bits per character and emits a byte once 8 are present. "ae" is 0 then 4, ten bits in
// all: the byte is 4 >> 2 = 1 and the two bits left are zero. "af" leaves a 1 behind and fails, so
// one byte string cannot be spelled in several ways.
Result<Bytes> base32_lower_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return invalid_data("invalid base32 character in peer id");
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Dropping the emitted bits keeps at most 7, so the buffer never holds more than 12 and
      // cannot overflow.
      buffer &= (1u << bits) - 1;
    }
  }
  // Unpadded base32 leaves fewer than 5 bits, and they must be zero.
  if (bits >= 5 || buffer != 0) return invalid_data("invalid base32 length in peer id");
  return out;
}

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes encoded = key.encode();
  // The choice rests on the encoded size, not the key type; an Ed25519 key encodes to 36 bytes.
  if (encoded.size() <= kMaxInlineKeyLength) return PeerId(multihash_identity(encoded));
  return PeerId(multihash_sha256(encoded));
}

PeerId PeerId::random() { return from_ed25519(Ed25519KeyPair::generate().public_key()); }

Result<PeerId> PeerId::from_bytes(ByteView bytes) {
  auto mh = parse_multihash(bytes);
  if (!mh) return mh.error().with_context("invalid peer id");
  // The inline bytes are not decoded here, so an id can be accepted although public_key() finds no
  // usable key in it.
  if (mh->code == kMultihashIdentity) {
    if (mh->digest.size() > kMaxInlineKeyLength) return invalid_data("invalid peer id: inline key too long");
  } else if (mh->code != kMultihashSha256) {
    return invalid_data("invalid peer id: unsupported multihash code");
  }
  return PeerId(Bytes(bytes.begin(), bytes.end()));
}

Result<PeerId> PeerId::from_text(std::string_view text) {
  if (text.empty()) return invalid_data("invalid peer id: empty");
  // Bounds the decoding work before any of the text is read.
  if (text.size() > kMaxPeerIdText) return invalid_data("invalid peer id: too long");
  // No clash with base58: an identity id starts with a zero byte, written "1", and a sha2-256 id
  // starts with "Qm".
  if (text[0] == 'b') {
    auto raw = base32_lower_decode(text.substr(1));
    if (!raw) return raw.error();
    ByteView in = *raw;
    auto version = read_varint(in, VarintStyle::kMultiformat);
    if (!version || version->value != 1) return invalid_data("invalid peer id: not a CIDv1");
    in = in.subspan(version->length);
    auto codec = read_varint(in, VarintStyle::kMultiformat);
    if (!codec || codec->value != kLibp2pKeyCodec) return invalid_data("invalid peer id: CID is not a libp2p key");
    // What follows the codec must be exactly one multihash, so trailing bytes fail there.
    return from_bytes(in.subspan(codec->length));
  }
  auto raw = base58_decode(text, kMaxPeerIdText);
  if (!raw) return raw.error().with_context("invalid peer id");
  return from_bytes(*raw);
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

std::optional<PublicKey> PeerId::public_key() const {
  auto mh = parse_multihash(bytes_);
  if (!mh || mh->code != kMultihashIdentity) return std::nullopt;
  auto key = PublicKey::decode(mh->digest);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<Ed25519PublicKey> PeerId::ed25519_public_key() const {
  auto key = public_key();
  if (!key) return std::nullopt;
  return key->as_ed25519();
}

// Derives the id again and compares, because a hashed id has no key to extract.
bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

std::strong_ordering PeerId::operator<=>(const PeerId& other) const {
  return std::lexicographical_compare_three_way(bytes_.begin(), bytes_.end(), other.bytes_.begin(),
                                                other.bytes_.end());
}

}  // namespace quorbelle::crypto

std::size_t std::hash<quorbelle::crypto::PeerId>::operator()(const quorbelle::crypto::PeerId& id) const noexcept {
  // Hashes the raw bytes, so an id read from base32 and the same id read from base58 land in the
  // same bucket.
  return std::hash<std::string_view>{}(quorbelle::as_chars(id.to_bytes()));
}
