#pragma once
// The node's long-lived identity and the user's profile, kept in three files of the
// data directory:
//   "identity.key"      the Ed25519 key pair as a libp2p PrivateKey protobuf (68 bytes)
//   "identity.mnemonic" the BIP-39 phrase the key was derived from, when there is one
//   "profile.bin"       the UserIdentity record
// When a phrase file exists it governs: the key is derived from it at every load and
// the key file rewritten. Both secret files are written owner-only and atomically.
// These are blocking file operations without locking; callers serialise them.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"
#include "core/wire/user_identity.h"

namespace quorbelle::identity {

inline constexpr const char* kIdentityKeyFile = "identity.key";
inline constexpr const char* kIdentityMnemonicFile = "identity.mnemonic";
inline constexpr const char* kProfileFile = "profile.bin";

struct NodeIdentity {
  crypto::Ed25519KeyPair keypair;
  std::string mnemonic;  // empty for an imported key file without a phrase
  std::filesystem::path data_dir;

  NodeIdentity(crypto::Ed25519KeyPair pair, std::string phrase, std::filesystem::path dir)
      : keypair(std::move(pair)), mnemonic(std::move(phrase)), data_dir(std::move(dir)) {}
  NodeIdentity(const NodeIdentity&) = default;
  NodeIdentity& operator=(const NodeIdentity&) = default;
  NodeIdentity(NodeIdentity&&) = default;
  NodeIdentity& operator=(NodeIdentity&&) = default;
  ~NodeIdentity();

  // The identity-multihash peer id of the public key.
  crypto::PeerId peer_id() const;
};

struct LoadedIdentity {
  NodeIdentity identity;
  bool is_new;  // true only when this call generated the identity
};

Result<LoadedIdentity> load_or_create_identity(const std::filesystem::path& data_dir);
// Normalises the phrase (trim, lower case, single spaces), checks it and replaces
// both identity files. Nothing on disk changes when the phrase is refused.
Result<NodeIdentity> restore_identity_from_mnemonic(const std::filesystem::path& data_dir, std::string_view phrase);
// Ed25519 key from the first 32 bytes of the phrase's BIP-39 seed (empty passphrase).
// Fails with "Invalid mnemonic: <reason>".
Result<crypto::Ed25519KeyPair> keypair_from_mnemonic(std::string_view phrase);

// "anon_" and eight lower-case hex digits taken from the peer id's key bytes.
std::string default_display_name(ByteView peer_id);
// The profile a new identity starts with: the default name, made now.
wire::UserIdentity default_profile(ByteView peer_id);
// "profile.bin", made with the default profile when missing. A file that cannot
// be read, does not decode or is empty is an error and stays as it is.
Result<wire::UserIdentity> load_or_create_profile(const std::filesystem::path& data_dir, ByteView peer_id);
// Sets the display name in `profile` (kept even when the write fails) and rewrites
// "profile.bin". The data directory must exist.
Status save_profile(wire::UserIdentity& profile, std::string_view display_name,
                    const std::filesystem::path& data_dir);

// True when `signature` is a valid Ed25519 signature of `message` by the key that
// `peer_id` embeds; false for ids that embed no key.
bool verify_peer_signature(const crypto::PeerId& peer_id, ByteView message, ByteView signature);

}  // namespace quorbelle::identity
