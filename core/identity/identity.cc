#include "core/identity/identity.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sodium/utils.h>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/crypto/keys.h"
#include "core/identity/bip39.h"
#include "core/log/log.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::identity {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quorbelle::identity";
const AtomicWriteOptions kSecretFile{.mode = 0600, .temp_suffix = ".tmp"};

void wipe(std::string& text) { sodium_memzero(text.data(), text.size()); }

Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  return {};
}

Status write_identity_files(const fs::path& data_dir, const crypto::Ed25519KeyPair& pair,
                            const std::string& phrase) {
  Bytes encoded = crypto::encode_private_key(pair);
  auto written = write_file_atomic(data_dir / kIdentityKeyFile, encoded, kSecretFile);
  sodium_memzero(encoded.data(), encoded.size());
  if (!written) return written.error().with_context("Failed to save identity key");
  auto saved = write_file_atomic(data_dir / kIdentityMnemonicFile, as_bytes(phrase), kSecretFile);
  if (!saved) return saved.error().with_context("Failed to save identity mnemonic");
  return {};
}

}  // namespace

NodeIdentity::~NodeIdentity() { wipe(mnemonic); }

crypto::PeerId NodeIdentity::peer_id() const { return crypto::PeerId::from_ed25519(keypair.public_key()); }

Result<crypto::Ed25519KeyPair> keypair_from_mnemonic(std::string_view phrase) {
  auto entropy = parse_mnemonic(phrase);
  if (!entropy) return entropy.error().with_context("Invalid mnemonic");
  sodium_memzero(entropy->data(), entropy->size());
  auto seed = mnemonic_to_seed(phrase);
  if (!seed) return seed.error().with_context("Invalid mnemonic");
  auto pair = crypto::Ed25519KeyPair::from_seed(ByteView(*seed).first(32));
  sodium_memzero(seed->data(), seed->size());
  return pair;
}

Result<LoadedIdentity> load_or_create_identity(const fs::path& data_dir) {
  const fs::path key_path = data_dir / kIdentityKeyFile;
  const fs::path phrase_path = data_dir / kIdentityMnemonicFile;

  if (path_exists(phrase_path)) {
    auto text = read_text_file(phrase_path);
    if (!text) return text.error().with_context("Failed to read identity mnemonic");
    // The key comes from the words, however the file spaces them (and without
    // changing their case: a phrase file in capitals is not valid BIP-39).
    auto pair = keypair_from_mnemonic(*text);
    auto normalized = normalize_phrase(*text);
    wipe(*text);
    std::string phrase = normalized ? std::move(*normalized) : std::string();
    if (!pair) {
      wipe(phrase);
      // Never fall back to the key file or make a new identity here: that would
      // silently swap the user's identity for another one.
      return Error(pair.error().code(),
                   fmt::format("{}. The seed phrase file {} is damaged; nothing was changed. Restore your "
                               "identity from your written-down seed phrase, or replace the file with a backup.",
                               pair.error().message(), phrase_path.string()));
    }
    Bytes encoded = crypto::encode_private_key(*pair);
    // The phrase is the source of truth; a key file we cannot rewrite is only a cache.
    (void)write_file_atomic(key_path, encoded, kSecretFile);
    sodium_memzero(encoded.data(), encoded.size());
    return LoadedIdentity{NodeIdentity(std::move(*pair), std::move(phrase), data_dir), false};
  }

  if (path_exists(key_path)) {
    auto bytes = read_file(key_path);
    if (!bytes) return bytes.error().with_context("Failed to read identity key");
    auto pair = crypto::decode_private_key(*bytes);
    sodium_memzero(bytes->data(), bytes->size());
    if (!pair) return pair.error().with_context("Failed to decode identity key");
    log::info(kLogTarget, "Loaded identity from key file (imported key, no mnemonic)");
    return LoadedIdentity{NodeIdentity(std::move(*pair), std::string(), data_dir), false};
  }

  if (auto made = make_dirs(data_dir); !made) return made.error();
  auto phrase = generate_mnemonic();
  if (!phrase) return Error(phrase.error().code(), fmt::format("Failed to generate mnemonic: {}", phrase.error().message()));
  auto pair = keypair_from_mnemonic(*phrase);
  if (!pair) {
    wipe(*phrase);
    return pair.error();
  }
  if (auto saved = write_identity_files(data_dir, *pair, *phrase); !saved) {
    wipe(*phrase);
    return saved.error();
  }
  log::info(kLogTarget, "Generated new Ed25519 identity from BIP39 mnemonic");
  return LoadedIdentity{NodeIdentity(std::move(*pair), std::move(*phrase), data_dir), true};
}

Result<NodeIdentity> restore_identity_from_mnemonic(const fs::path& data_dir, std::string_view phrase) {
  auto lowered = lower_case(phrase);
  if (!lowered) return lowered.error().with_context("Invalid mnemonic");
  std::vector<std::string> words = phrase_words(*lowered);
  wipe(*lowered);
  auto wipe_words = [&] {
    for (std::string& word : words) wipe(word);
  };
  const std::size_t count = words.size();
  if (count != 12 && count != 15 && count != 18 && count != 24) {
    wipe_words();
    return invalid_argument(fmt::format("Seed phrase must be 12, 15, 18, or 24 words (got {})", count));
  }
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  wipe_words();
  // Stored as BIP-39 hashes it: compatibility forms (full-width letters) decomposed.
  auto normal = normalize_phrase(joined);
  wipe(joined);
  if (!normal) return normal.error().with_context("Invalid mnemonic");
  std::string normalized = std::move(*normal);
  auto pair = keypair_from_mnemonic(normalized);
  if (!pair) {
    wipe(normalized);
    return pair.error();
  }
  if (auto made = make_dirs(data_dir); !made) {
    wipe(normalized);
    return made.error();
  }
  if (auto saved = write_identity_files(data_dir, *pair, normalized); !saved) {
    wipe(normalized);
    return saved.error();
  }
  log::info(kLogTarget, "Restored identity from BIP39 mnemonic");
  return NodeIdentity(std::move(*pair), std::move(normalized), data_dir);
}

std::string default_display_name(ByteView peer_id) {
  // The last bytes of an identity-multihash id are key bytes, so they differ between
  // identities (the leading bytes are the same multihash and key-type header for all).
  ByteView tail = peer_id.size() >= 4 ? peer_id.last(4) : peer_id;
  std::string hex = to_hex(tail);
  hex.resize(8, '0');
  return fmt::format("anon_{}", hex);
}

wire::UserIdentity default_profile(ByteView peer_id) {
  wire::UserIdentity profile;
  profile.peer_id.assign(peer_id.begin(), peer_id.end());
  profile.display_name = default_display_name(peer_id);
  profile.created_at = runtime::unix_seconds();
  return profile;
}

Result<wire::UserIdentity> load_or_create_profile(const fs::path& data_dir, ByteView peer_id) {
  const fs::path path = data_dir / kProfileFile;
  if (path_exists(path)) {
    auto bytes = read_file(path);
    if (!bytes) return bytes.error();
    // No bytes decode as a profile of no peer id, which would be replaced
    // below without a word: an emptied file is a damaged one.
    if (bytes->empty()) return Error(ErrorCode::kInvalidData, fmt::format("{} is empty", path.string()));
    auto stored = wire::UserIdentity::decode(*bytes);
    // A profile of another peer id (left by an identity replaced on disk) would
    // present this node under someone else's id: it is made anew.
    if (!stored || std::equal(stored->peer_id.begin(), stored->peer_id.end(), peer_id.begin(), peer_id.end())) {
      return stored;
    }
  }
  wire::UserIdentity profile = default_profile(peer_id);
  Bytes encoded = profile.encode();
  if (auto made = make_dirs(data_dir); !made) return made.error();
  if (auto written = write_file_atomic(path, encoded, kSecretFile); !written) return written.error();
  return profile;
}

Status save_profile(wire::UserIdentity& profile, std::string_view display_name, const fs::path& data_dir) {
  profile.display_name = std::string(display_name);
  return write_file_atomic(data_dir / kProfileFile, profile.encode(), kSecretFile);
}

bool verify_peer_signature(const crypto::PeerId& peer_id, ByteView message, ByteView signature) {
  auto key = peer_id.public_key();
  return key && key->verify(message, signature);
}

}  // namespace quorbelle::identity
