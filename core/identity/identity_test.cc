/*
 * Checks the identity and profile functions against real files in a fresh temporary directory for
 * each test or table row. The identity tests follow a phrase or key file through load, restore and
 * reload, and compare peer ids, key bytes, stored text and file modes. Refusal tests read the
 * files again after the failure, because an error that still changed the disk would lose an
 * identity. The profile tests do the same for the profile record. Expected keys mostly come from
 * deriving the same phrase a second time, and one fixed hex value pins the derivation itself.
 */
#include "core/identity/identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/crypto/keys.h"
#include "core/identity/bip39.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::identity {
namespace {

// A valid twelve-word phrase whose last word carries the checksum: with "abandon" in that place
// too, the phrase is refused, as RestoreRefusalsChangeNothing shows. It is also the normal form,
// lower case with single spaces, that other spellings must reduce to.
constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// A second valid phrase, for tests that need an identity which must not be confused with the
// first.
constexpr const char* kOtherPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Masks off the file type bits, so that a regular file open to its owner alone compares equal to
// 0600. The check inside is an EXPECT because gtest's ASSERT macros return without a value and so
// cannot stand in a function that returns one.
mode_t file_mode(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(Identity, FirstLoadCreatesBothFilesSecondLoadKeepsThePeerId) {
  testing::TempDir dir;
  // Neither level exists yet, so the load has to create the whole chain of directories before it
  // can write.
  auto data = dir / "nested" / "data";
  auto first = load_or_create_identity(data).value();
  EXPECT_TRUE(first.is_new);
  auto key_bytes = read_file(data / kIdentityKeyFile).value();
  // Stops the test on a wrong size, since the next line takes the first four bytes. The 68 bytes
  // are a header of 4 and a key pair of 64: 08 01 is field 1 with key type 1 (Ed25519), 12 40 is
  // field 2 with length 0x40 = 64.
  ASSERT_EQ(key_bytes.size(), 68u);
  EXPECT_EQ(to_hex(ByteView(key_bytes).first(4)), "08011240");
  EXPECT_EQ(file_mode(data / kIdentityKeyFile), 0600u);
  EXPECT_EQ(file_mode(data / kIdentityMnemonicFile), 0600u);
  auto phrase = read_text_file(data / kIdentityMnemonicFile).value();
  EXPECT_EQ(phrase, first.identity.mnemonic);
  // Eleven spaces separate twelve words; together with the next check this shows that the file
  // holds the bare phrase without a final line break.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  EXPECT_NE(phrase.back(), '\n');

  // Here the phrase file exists, so the key is derived again and its file rewritten. Equal bytes
  // afterwards show that derivation and encoding give the same result each time.
  auto second = load_or_create_identity(data).value();
  EXPECT_FALSE(second.is_new);
  EXPECT_EQ(second.identity.peer_id(), first.identity.peer_id());
  EXPECT_EQ(read_file(data / kIdentityKeyFile).value(), key_bytes);
}

TEST(Identity, PhraseGovernsAndRewritesAForeignKeyFile) {
  testing::TempDir dir;
  // The key file is valid but belongs to another phrase. Were it to win over the phrase file, the
  // load would still succeed, only with the wrong public key.
  auto other = keypair_from_mnemonic(kOtherPhrase).value();
  ASSERT_TRUE(write_file_atomic(dir / kIdentityKeyFile, crypto::encode_private_key(other)).has_value());
  // The blanks in front and the line break behind must be gone from the loaded mnemonic, which is
  // compared with the bare phrase below.
  ASSERT_TRUE(write_file_atomic(dir / kIdentityMnemonicFile, as_bytes(std::string("  ") + kPhrase + "\n")).has_value());
  auto loaded = load_or_create_identity(dir.path()).value();
  EXPECT_FALSE(loaded.is_new);
  EXPECT_EQ(loaded.identity.mnemonic, kPhrase);
  auto expected = keypair_from_mnemonic(kPhrase).value();
  EXPECT_EQ(loaded.identity.keypair.public_key(), expected.public_key());
  // The file must follow as well as the returned key pair; otherwise the disk would go on holding
  // two different identities.
  EXPECT_EQ(read_file(dir / kIdentityKeyFile).value(), crypto::encode_private_key(expected));
}

TEST(Identity, ImportedKeyFileLoadsWithoutPhrase) {
  testing::TempDir dir;
  // A random key has no phrase to go with it, which is the state of a node whose key file was
  // brought in from elsewhere.
  auto pair = crypto::Ed25519KeyPair::generate();
  Bytes encoded = crypto::encode_private_key(pair);
  ASSERT_TRUE(write_file_atomic(dir / kIdentityKeyFile, encoded).has_value());
  auto loaded = load_or_create_identity(dir.path()).value();
  EXPECT_FALSE(loaded.is_new);
  EXPECT_TRUE(loaded.identity.mnemonic.empty());
  EXPECT_EQ(loaded.identity.keypair.public_key(), pair.public_key());
  // No phrase file may appear here: a phrase governs at the next load, so an invented one would
  // replace the imported key.
  EXPECT_FALSE(path_exists(dir / kIdentityMnemonicFile));
  EXPECT_EQ(read_file(dir / kIdentityKeyFile).value(), encoded);
}

TEST(Identity, LoadErrors) {
  struct Case {
    const char* file;
    Bytes content;
    const char* message_prefix;
  };
  // Each row damages one file and leaves the other absent, so the error can only come from the
  // file named in the row. The last part of the phrase messages goes on after the prefix, which is
  // why only the beginning is compared.
  const Case cases[] = {
      // An RSA key type (0) is refused.
      {kIdentityKeyFile, {0x08, 0x00, 0x12, 0x02, 0xaa, 0xbb}, "Failed to decode identity key: "},
      {kIdentityKeyFile, {0xff, 0xff}, "Failed to decode identity key: "},
      // The loader trims but does not fold case: a phrase in capitals is damaged.
      {kIdentityMnemonicFile, to_bytes("ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON ABANDON "
                                       "ABANDON ABANDON ABOUT"),
       "Invalid mnemonic: mnemonic contains an unknown word (word 0). The seed phrase file "},
      {kIdentityMnemonicFile, to_bytes("abandon abandon"),
       "Invalid mnemonic: mnemonic has an invalid word count: 2. Word count must be 12, 15, 18, 21, or 24. The "
       "seed phrase file "},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps the check for the absent file below independent of
    // earlier rows.
    testing::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir / c.file, c.content).has_value());
    auto loaded = load_or_create_identity(dir.path());
    ASSERT_FALSE(loaded.has_value()) << c.message_prefix;
    // With a start position of 0, rfind can match only at the very beginning, so 0 means that the
    // message starts with the prefix.
    EXPECT_EQ(loaded.error().message().rfind(c.message_prefix, 0), 0u) << loaded.error().message();
    // Nothing replaces a damaged identity.
    EXPECT_EQ(read_file(dir / c.file).value(), c.content);
    // Picks the counterpart of the damaged file. It must still be absent, as a failed load may not
    // leave half of a new identity behind.
    EXPECT_FALSE(path_exists(dir / (std::string(c.file) == kIdentityKeyFile ? kIdentityMnemonicFile : kIdentityKeyFile)));
  }
}

TEST(Identity, RestoreNormalisesThePhrase) {
  testing::TempDir dir;
  auto restored =
      restore_identity_from_mnemonic(dir.path(), "  Abandon  ABANDON abandon\tabandon abandon abandon abandon "
                                                 "abandon abandon abandon abandon   About \n")
          .value();
  EXPECT_EQ(restored.mnemonic, kPhrase);
  EXPECT_EQ(read_text_file(dir / kIdentityMnemonicFile).value(), kPhrase);
  // Loads from the files just written, which shows that what restore stored leads to the same peer
  // id as what it returned.
  EXPECT_EQ(load_or_create_identity(dir.path()).value().identity.peer_id(), restored.peer_id());
  EXPECT_EQ(file_mode(dir / kIdentityKeyFile), 0600u);
}

// The seed comes from the words, not from how the file spaces them: a phrase file
// written by hand or by another tool with a double space, a tab or a line break
// between words loads as the same identity the same words restore to.
TEST(Identity, PhraseFileSpacingDoesNotChangeTheKey) {
  // The expected id comes from restoring the clean phrase in a directory of its own, so no file of
  // the reference can influence the loads below.
  testing::TempDir reference;
  const crypto::PeerId expected = restore_identity_from_mnemonic(reference.path(), kPhrase).value().peer_id();
  // In turn: a double space, a tab with a final line break, a line break between words, and a
  // UTF-8 no-break space. The last literal is split because a hex escape takes in every hex digit
  // after it, and "ab" of "about" would count as two more.
  const std::string spaced[] = {
      "abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      "abandon\tabandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about\n",
      "abandon abandon abandon abandon abandon abandon\nabandon abandon abandon abandon abandon about",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon\xc2\xa0" "about",
  };
  for (const std::string& text : spaced) {
    testing::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir / kIdentityMnemonicFile, as_bytes(text)));
    auto loaded = load_or_create_identity(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->identity.peer_id(), expected) << text;
    EXPECT_EQ(loaded->identity.mnemonic, kPhrase);
    // Calls the derivation directly, without the loader. BIP-39 hashes the phrase as text, so one
    // extra space reaching the hash would give another key; the words have to be joined again with
    // single spaces first.
    EXPECT_EQ(keypair_from_mnemonic(text).value().public_key(), keypair_from_mnemonic(kPhrase).value().public_key());
  }
}

// White space and capitals beyond ASCII: a no-break space, an ideographic space
// and a line separator between words, full-width capitals in a word.
TEST(Identity, RestoreTrimsSplitsAndLowersBeyondAscii) {
  testing::TempDir dir;
  // Lower-casing alone would leave full-width small letters, which differ from the ASCII ones in
  // the word list. Matching the plain phrase therefore also takes a mapping from full-width to
  // ASCII letters.
  const std::string fullwidth_about = "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xaf\xef\xbd\x95\xef\xbd\x94";  // ＡＢＯｕｔ
  const std::string phrase = "\xe3\x80\x80" "abandon\xc2\xa0" "abandon\xe3\x80\x80" "abandon\xe2\x80\xa8" "abandon abandon "
                             "ABANDON abandon abandon abandon abandon abandon\xc2\xa0" +
                             fullwidth_about + "\xe3\x80\x80";
  auto restored = restore_identity_from_mnemonic(dir.path(), phrase);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(restored->mnemonic, kPhrase);
  EXPECT_EQ(read_text_file(dir / kIdentityMnemonicFile).value(), kPhrase);
  EXPECT_EQ(restored->peer_id(), crypto::PeerId::from_ed25519(keypair_from_mnemonic(kPhrase).value().public_key()));

  // The word count looks at the same words.
  auto short_phrase = restore_identity_from_mnemonic(dir.path(), "abandon\xc2\xa0" "abandon\xe3\x80\x80" "about");
  // Splitting at ASCII white space alone would find one word here and report "got 1" instead of 3.
  ASSERT_FALSE(short_phrase.has_value());
  EXPECT_EQ(short_phrase.error().message(), "Seed phrase must be 12, 15, 18, or 24 words (got 3)");
}

TEST(Identity, RestoreAcceptsEveryAllowedLength) {
  // BIP-39 adds one checksum bit for every 32 bits of entropy and cuts the result into 11-bit
  // words: 16 bytes give (128 + 4) / 11 = 12 words, and 20, 24 and 32 bytes give 15, 18 and 24.
  // The 28 bytes for 21 words are left out because restore refuses that length.
  for (std::size_t bytes : {16u, 20u, 24u, 32u}) {
    testing::TempDir dir;
    Bytes entropy(bytes, 0x5a);
    auto phrase = mnemonic_from_entropy(entropy).value();
    EXPECT_TRUE(restore_identity_from_mnemonic(dir.path(), phrase).has_value()) << bytes;
  }
}

TEST(Identity, RestoreRefusalsChangeNothing) {
  // The first phrase is well formed and is refused for its length alone: restore takes fewer
  // lengths than the phrase parser, whose own message lists 21. The other rows are an empty
  // phrase, a wrong checksum in the last word, and an unknown word, whose position is counted from
  // 0.
  const std::pair<std::string, std::string> cases[] = {
      {mnemonic_from_entropy(Bytes(28, 1)).value(), "Seed phrase must be 12, 15, 18, or 24 words (got 21)"},
      {"", "Seed phrase must be 12, 15, 18, or 24 words (got 0)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "Invalid mnemonic: the mnemonic has an invalid checksum"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon qwerty",
       "Invalid mnemonic: mnemonic contains an unknown word (word 11)"},
  };
  for (const auto& [phrase, message] : cases) {
    testing::TempDir dir;
    // Puts a different valid identity in place first, so that a refused phrase which still reached
    // the disk would show up in both comparisons below.
    ASSERT_TRUE(restore_identity_from_mnemonic(dir.path(), kOtherPhrase).has_value());
    auto before = read_file(dir / kIdentityKeyFile).value();
    auto result = restore_identity_from_mnemonic(dir.path(), phrase);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(read_file(dir / kIdentityKeyFile).value(), before);
    EXPECT_EQ(read_text_file(dir / kIdentityMnemonicFile).value(), kOtherPhrase);
  }
}

// Two separate derivations show that nothing random enters. They would still agree if the
// derivation changed for both, so the fixed seed at the end guards the keys of phrases already in
// use.
TEST(Identity, SamePhraseSamePeerId) {
  auto a = keypair_from_mnemonic(kPhrase).value();
  auto b = keypair_from_mnemonic(kPhrase).value();
  EXPECT_EQ(crypto::PeerId::from_ed25519(a.public_key()), crypto::PeerId::from_ed25519(b.public_key()));
  // The key is the first half of the BIP-39 seed of the phrase.
  EXPECT_EQ(to_hex(a.seed()), "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1");
}

TEST(Identity, VerifyPeerSignature) {
  auto alice = keypair_from_mnemonic(kPhrase).value();
  auto bob = keypair_from_mnemonic(kOtherPhrase).value();
  auto alice_id = crypto::PeerId::from_ed25519(alice.public_key());
  auto bob_id = crypto::PeerId::from_ed25519(bob.public_key());
  Bytes message = to_bytes("like:msg-1:group");
  auto sig = alice.sign(message);
  EXPECT_TRUE(verify_peer_signature(alice_id, message, sig));
  // The signature itself is good but belongs to another key, so the result must depend on the key
  // inside the peer id.
  EXPECT_FALSE(verify_peer_signature(bob_id, message, sig));
  Bytes changed = message;
  changed[0] ^= 1;
  EXPECT_FALSE(verify_peer_signature(alice_id, changed, sig));
  // Works on a copy, since the intact signature is needed again for the length check and the
  // hashed id.
  auto bad_sig = sig;
  bad_sig[10] ^= 1;
  EXPECT_FALSE(verify_peer_signature(alice_id, message, bad_sig));
  // An Ed25519 signature has 64 bytes; one byte less must give a plain false.
  EXPECT_FALSE(verify_peer_signature(alice_id, message, ByteView(sig).first(63)));
  // A hashed peer id embeds no key.
  auto hashed = crypto::PeerId::from_public_key(crypto::PublicKey(crypto::KeyType::kRsa, Bytes(300, 7)));
  // libp2p embeds an encoded public key in the id only up to 42 bytes and hashes longer ones. With
  // 300 bytes of key data the id is a hash, from which no key can be recovered.
  EXPECT_FALSE(verify_peer_signature(hashed, message, sig));
}

TEST(Profile, CreatedOnceThenLoadedAndSaved) {
  testing::TempDir dir;
  auto pair = keypair_from_mnemonic(kPhrase).value();
  Bytes peer = crypto::PeerId::from_ed25519(pair.public_key()).to_bytes();
  auto created = load_or_create_profile(dir.path(), peer).value();
  EXPECT_EQ(created.peer_id, peer);
  EXPECT_EQ(created.display_name, default_display_name(peer));
  // Five characters of "anon_" and eight hex digits make 13.
  EXPECT_EQ(created.display_name.size(), 13u);
  EXPECT_EQ(created.display_name.rfind("anon_", 0), 0u);
  // An unset time of 0 fails this bound, while a current clock reading in Unix seconds lies above
  // it.
  EXPECT_GT(created.created_at, 1700000000);
  EXPECT_EQ(read_file(dir / kProfileFile).value(), created.encode());

  // The same object is renamed in memory and written out, so it can serve below as the expected
  // value for the whole record. The accented letter takes two bytes in UTF-8 and must survive the
  // round trip.
  ASSERT_TRUE(save_profile(created, "Lucía", dir.path()).has_value());
  auto loaded = load_or_create_profile(dir.path(), peer).value();
  EXPECT_EQ(loaded.display_name, "Lucía");
  EXPECT_EQ(loaded, created);
}

// Ed25519 peer ids all begin with the same six header bytes. A name made from the first four bytes
// of the id, enough for eight hex digits, would be the same for everyone.
TEST(Profile, DefaultNamesDifferBetweenIdentities) {
  auto a = crypto::PeerId::from_ed25519(keypair_from_mnemonic(kPhrase).value().public_key()).to_bytes();
  auto b = crypto::PeerId::from_ed25519(keypair_from_mnemonic(kOtherPhrase).value().public_key()).to_bytes();
  EXPECT_NE(default_display_name(a), default_display_name(b));
}

TEST(Profile, CorruptFileIsAnErrorAndLeftAlone) {
  testing::TempDir dir;
  // Read as protobuf, 0a opens field 1 with a length, and ff 01 is the varint 127 + 128 = 255, but
  // no bytes follow.
  Bytes junk = {0x0a, 0xff, 0x01};
  ASSERT_TRUE(write_file_atomic(dir / kProfileFile, junk).has_value());
  EXPECT_FALSE(load_or_create_profile(dir.path(), Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(read_file(dir / kProfileFile).value(), junk);
}

TEST(Profile, SaveKeepsNewNameWhenTheWriteFails) {
  testing::TempDir dir;
  wire::UserIdentity profile;
  profile.display_name = "old";
  // Saving does not create the directory, so the missing one makes the write fail on any machine.
  EXPECT_FALSE(save_profile(profile, "new", dir / "missing-dir").has_value());
  EXPECT_EQ(profile.display_name, "new");
}

}  // namespace
}  // namespace quorbelle::identity
