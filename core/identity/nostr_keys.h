#pragma once
// The node's Nostr key pair, derived from the same seed phrase as its node key:
// BIP-39 seed (empty passphrase), then BIP-32 along m/44'/1237'/0'/0/0 on secp256k1
// (the Nostr key derivation of NIP-06). The secret never leaves memory.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quorbelle::identity {

struct NostrKeys {
  std::array<std::uint8_t, 32> secret_key;
  std::array<std::uint8_t, 32> public_key;  // BIP-340 x-only

  NostrKeys() = default;
  NostrKeys(const NostrKeys&) = default;
  NostrKeys& operator=(const NostrKeys&) = default;
  ~NostrKeys();

  // Lower-case hex of the x-only public key, as Nostr events carry it.
  std::string public_key_hex() const;
};

// Fails with "Invalid mnemonic: <reason>" when the phrase is not valid BIP-39.
Result<NostrKeys> nostr_keys_from_mnemonic(std::string_view phrase);

}  // namespace quorbelle::identity
