/*
 * Reads and writes the key protobuf and routes signature checks by key type. Public and private
 * keys share one message reader, which returns a raw type number and a view of the data; the
 * callers then apply the rules for their kind of key. Encoding emits one fixed layout, so a key
 * decoded from reordered fields encodes to the same bytes as any other copy. Private keys end in
 * Ed25519KeyPair::from_secret_bytes, which confirms that the public half belongs to the seed.
 */
#include "core/crypto/keys.h"

#include <algorithm>

#include <secp256k1.h>

#include "core/base/protobuf_fields.h"
#include "core/base/sha256.h"
#include "core/base/varint.h"

namespace quorbelle::crypto {
namespace {

// The data view points into the buffer given to decode_message, so it must be used or copied while
// that buffer lives.
struct KeyMessage {
  // Kept at full width until it is range-checked: cast to the 8-bit KeyType first, 257 would turn
  // into 1 and pass as Ed25519.
  std::uint64_t type = 0;
  ByteView data;
};

// Each tag byte is field number times 8 plus wire type: 0x08 is field 1 as a varint, 0x12 is field
// 2 as length-delimited. An Ed25519 public key thus becomes 08 01 12 20 and 32 key bytes, 36 in
// all.
void encode_message(Bytes& out, KeyType type, ByteView data) {
  out.push_back(0x08);
  append_varint(out, static_cast<std::uint64_t>(type));
  out.push_back(0x12);
  append_varint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

// Reads the two fields; unknown fields of a valid wire type are skipped, as
// protobuf readers do, and the last occurrence of a field wins.
Result<KeyMessage> decode_message(ByteView in, const char* what) {
  KeyMessage msg;
  bool have_type = false, have_data = false;
  auto bad = [&](const char* why) { return invalid_data(std::string(what) + ": " + why); };
  proto::FieldReader fields(in, proto::FieldReader::Varints::kLenient);
  while (fields.next()) {
    const std::uint64_t field = fields.number();
    if (field == 0) return bad("field number 0");
    switch (fields.wire_value()) {
      case 0: {
        std::uint64_t v = 0;
        if (!fields.read_varint(v)) return bad("truncated varint");
        if (field == 1) {
          msg.type = v;
          have_type = true;
        } else if (field == 2) {
          return bad("wrong wire type for Data");
        }
        break;
      }
      case 2: {
        ByteView body;
        if (!fields.read_length_delimited(body)) {
          return bad(fields.fault() == proto::FieldFault::kVarint ? "truncated length" : "length past end of message");
        }
        if (field == 2) {
          // The body is still only a view here, so an oversized key is refused before its bytes
          // are copied.
          if (body.size() > kMaxKeyDataSize) return bad("key data too large");
          msg.data = body;
          have_data = true;
        } else if (field == 1) {
          return bad("wrong wire type for Type");
        }
        break;
      }
      case 1:
        // Field 0 was refused above, so this matches Type and Data, neither of which may be a
        // fixed-width value.
        if (field <= 2) return bad("wrong wire type");
        if (!fields.skip()) return bad("truncated fixed64");
        break;
      case 5:
        if (field <= 2) return bad("wrong wire type");
        if (!fields.skip()) return bad("truncated fixed32");
        break;
      // Group markers, wire types 3 and 4, end up here and fail the whole message, even in an
      // unknown field.
      default:
        return bad("unsupported wire type");
    }
  }
  // next() returns false both at a clean end and on a broken tag, so the loop's end alone does not
  // prove that the input was read through.
  if (fields.failed()) return bad("truncated field tag");
  if (!have_type) return bad("missing Type");
  if (!have_data) return bad("missing Data");
  return msg;
}

Result<KeyType> key_type_from(std::uint64_t v) {
  // Enumerators run from 0 to 3 without gaps, so this one bound makes the cast below valid.
  if (v > 3) return invalid_data("unknown key type " + std::to_string(v));
  return static_cast<KeyType>(v);
}

}  // namespace

Result<PublicKey> PublicKey::decode(ByteView protobuf) {
  auto msg = decode_message(protobuf, "public key");
  if (!msg) return msg.error();
  auto type = key_type_from(msg->type);
  if (!type) return type.error();
  // Only Ed25519 has its length checked; data of the other types is kept as it came.
  if (*type == KeyType::kEd25519 && msg->data.size() != kEd25519PublicKeySize) {
    return invalid_data("public key: ed25519 key must be 32 bytes");
  }
  return PublicKey(*type, Bytes(msg->data.begin(), msg->data.end()));
}

Bytes PublicKey::encode() const {
  Bytes out;
  // Two tags, one type byte and a length of at most two bytes for data up to kMaxKeyDataSize come
  // to 5, so 8 avoids a second allocation.
  out.reserve(data_.size() + 8);
  encode_message(out, type_, data_);
  return out;
}

std::optional<Ed25519PublicKey> PublicKey::as_ed25519() const {
  if (type_ != KeyType::kEd25519) return std::nullopt;
  // The public constructor takes data of any length, so a key labelled Ed25519 can still fail
  // here.
  auto key = Ed25519PublicKey::from_bytes(data_);
  if (!key) return std::nullopt;
  return *key;
}

namespace {

// libp2p secp256k1 identities sign SHA-256(message) with ECDSA, the signature in
// DER form and the key compressed (33 bytes) or not (65).
bool verify_secp256k1(ByteView key_bytes, ByteView message, ByteView der) {
  // The library's static context is enough for parsing and verifying; it cannot sign.
  const secp256k1_context* ctx = secp256k1_context_static;
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(ctx, &key, key_bytes.data(), key_bytes.size()) != 1) return false;
  secp256k1_ecdsa_signature sig;
  if (der.empty() || secp256k1_ecdsa_signature_parse_der(ctx, &sig, der.data(), der.size()) != 1) return false;
  // Signers that do not normalise S are still accepted, as other implementations do.
  secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
  // The library verifies a 32-byte digest and does no hashing of the message itself.
  const auto digest = quorbelle::sha256(message);
  return secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &key) == 1;
}

}  // namespace

bool PublicKey::verify(ByteView message, ByteView signature) const {
  switch (type_) {
    case KeyType::kEd25519: {
      auto key = as_ed25519();
      return key && key->verify(message, signature);
    }
    case KeyType::kSecp256k1:
      return verify_secp256k1(data_, message, signature);
    default:
      return false;  // RSA and ECDSA identities are recognised but not verified here
  }
}

Bytes encode_private_key(const Ed25519KeyPair& pair) {
  Bytes out;
  encode_message(out, KeyType::kEd25519, pair.secret_bytes());
  return out;
}

Result<Ed25519KeyPair> decode_private_key(ByteView protobuf) {
  auto msg = decode_message(protobuf, "private key");
  if (!msg) return msg.error();
  // Compared as a 64-bit number, so a large value cannot wrap round to the Ed25519 one.
  if (msg->type != static_cast<std::uint64_t>(KeyType::kEd25519)) {
    return invalid_data("private key: only ed25519 keys are supported");
  }
  ByteView data = msg->data;
  // 64 + 32 = 96 bytes: seed at 0, public key at 32, its repeat at 64.
  if (data.size() == kEd25519SecretKeySize + kEd25519PublicKeySize) {
    // The older form appends the public key a second time; both copies must agree.
    if (!std::equal(data.begin() + kEd25519SeedSize, data.begin() + kEd25519SecretKeySize,
                    data.begin() + kEd25519SecretKeySize)) {
      return invalid_data("private key: inconsistent public key copies");
    }
    data = data.first(kEd25519SecretKeySize);
  }
  // Data that is not 64 bytes by now fails in this call, as does a public half that the seed does
  // not produce.
  auto pair = Ed25519KeyPair::from_secret_bytes(data);
  if (!pair) return pair.error().with_context("private key");
  return pair;
}

}  // namespace quorbelle::crypto
