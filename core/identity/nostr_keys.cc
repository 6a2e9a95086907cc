/*
 * Turns a seed phrase into a Nostr key pair. The phrase is checked and stretched to a seed, one
 * HMAC splits the seed into a master key and chain code, and five derivation steps then change
 * that pair in place until it holds the account key. The x-only public key is computed from the
 * result at the end. Buffers with secret material are wiped once they have been used.
 */
#include "core/identity/nostr_keys.h"

#include <memory>

#include <openssl/hmac.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <sodium/utils.h>

#include "core/base/encoding.h"
#include "core/identity/bip39.h"

namespace quorbelle::identity {
namespace {

constexpr std::uint32_t kHardened = 0x80000000u;
// The three hardened levels mix the private key into the hash, the last two the public key.
// Changing any entry gives every phrase a different Nostr identity.
constexpr std::uint32_t kNostrPath[] = {44 | kHardened, 1237 | kHardened, 0 | kHardened, 0, 0};

// Wiping in the destructor covers the early error returns of the derivation as well as its normal
// end.
struct ExtendedKey {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 32> chain_code;
  ~ExtendedKey() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(chain_code.data(), chain_code.size());
  }
};

bool hmac_sha512(ByteView key, ByteView data, std::array<std::uint8_t, 64>& out) {
  unsigned int len = 0;
  return HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
              &len) != nullptr &&
         len == 64;
}

struct ContextDeleter {
  void operator()(secp256k1_context* ctx) const { secp256k1_context_destroy(ctx); }
};

// One BIP-32 private child derivation step.
Status derive_child(const secp256k1_context* ctx, ExtendedKey& ext, std::uint32_t index) {
  Bytes data;
  // Either branch adds 33 bytes and the index 4. Reserving all 37 keeps the vector from growing,
  // which would leave a copy of the key in freed memory that the wipe below does not reach.
  data.reserve(37);
  if (index & kHardened) {
    // The zero byte pads the 32-byte private key to the 33 bytes of a compressed public key.
    data.push_back(0);
    data.insert(data.end(), ext.key.begin(), ext.key.end());
  } else {
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(ctx, &pub, ext.key.data())) return io_error("invalid BIP-32 key");
    std::array<std::uint8_t, 33> compressed;
    std::size_t len = compressed.size();
    secp256k1_ec_pubkey_serialize(ctx, compressed.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
    data.insert(data.end(), compressed.begin(), compressed.end());
  }
  // Appends the index with its highest byte first: 44 hardened becomes 80 00 00 2c.
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(index >> shift));
  std::array<std::uint8_t, 64> i;
  bool ok = hmac_sha512(ext.chain_code, data, i);
  sodium_memzero(data.data(), data.size());
  // tweak_add fails when the left half is not below the curve order or the sum is
  // zero; BIP-32 says to skip such an index, which has probability ~2^-127.
  if (!ok || !secp256k1_ec_seckey_tweak_add(ctx, ext.key.data(), i.data())) {
    sodium_memzero(i.data(), i.size());
    return io_error("BIP-32 derivation failed");
  }
  // The chain code is replaced only now because the HMAC above is keyed with the old one.
  std::copy(i.begin() + 32, i.end(), ext.chain_code.begin());
  sodium_memzero(i.data(), i.size());
  return {};
}

}  // namespace

NostrKeys::~NostrKeys() { sodium_memzero(secret_key.data(), secret_key.size()); }

std::string NostrKeys::public_key_hex() const { return to_hex(public_key); }

Result<NostrKeys> nostr_keys_from_mnemonic(std::string_view phrase) {
  auto entropy = parse_mnemonic(phrase);
  if (!entropy) return entropy.error().with_context("Invalid mnemonic");
  // The entropy serves only to prove the phrase valid; the seed is computed from the phrase.
  sodium_memzero(entropy->data(), entropy->size());
  auto seed = mnemonic_to_seed(phrase);
  if (!seed) return seed.error();

  std::unique_ptr<secp256k1_context, ContextDeleter> ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
  std::array<std::uint8_t, 64> master;
  // BIP-32 fixes this text as the HMAC key for every coin, so it must stay as it is.
  bool ok = hmac_sha512(as_bytes("Bitcoin seed"), *seed, master);
  sodium_memzero(seed->data(), seed->size());
  if (!ok) return io_error("BIP-32 master key failed");
  ExtendedKey ext;
  std::copy(master.begin(), master.begin() + 32, ext.key.begin());
  std::copy(master.begin() + 32, master.end(), ext.chain_code.begin());
  sodium_memzero(master.data(), master.size());
  if (!secp256k1_ec_seckey_verify(ctx.get(), ext.key.data())) return io_error("invalid BIP-32 master key");
  for (std::uint32_t index : kNostrPath) {
    auto step = derive_child(ctx.get(), ext, index);
    if (!step) return step.error();
  }

  NostrKeys keys;
  keys.secret_key = ext.key;
  secp256k1_keypair keypair;
  if (!secp256k1_keypair_create(ctx.get(), &keypair, keys.secret_key.data())) {
    return io_error("invalid Nostr secret key");
  }
  secp256k1_xonly_pubkey xonly;
  // The null argument drops the parity of y, which an x-only key does not carry.
  bool have_pub = secp256k1_keypair_xonly_pub(ctx.get(), &xonly, nullptr, &keypair) &&
                  secp256k1_xonly_pubkey_serialize(ctx.get(), keys.public_key.data(), &xonly);
  // The key pair object contains the secret, so it is wiped before the result is looked at.
  sodium_memzero(&keypair, sizeof keypair);
  if (!have_pub) return io_error("invalid Nostr public key");
  return keys;
}

}  // namespace quorbelle::identity
