/*
 * Checks the mnemonic code against published vectors, exact error texts, compatibility characters
 * and freshly generated phrases. Each vector is run in both directions and then through seed
 * derivation with and without a passphrase, so an error in bit order, checksum or salt shows up as
 * a mismatch. The error messages are compared in full because users see them.
 */
#include "core/identity/bip39.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace quorbelle::identity {
namespace {

// One known result: entropy and seeds in hex, the phrase as words. The TREZOR seed is given only
// by its first 32 hex digits (16 bytes), the other in full.
struct Vector {
  const char* entropy;
  const char* phrase;
  const char* seed_trezor_prefix;  // published BIP-39 vectors use the passphrase "TREZOR"
  const char* seed_empty;          // empty passphrase, as the node key uses
};

// Covers phrases of 12, 15, 18 and 24 words. Entropy of all zeros or all ones puts the word
// indices at the ends of the list, and the mixed values exercise the bit packing.
const Vector kVectors[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
     "c55257c360c07c72029aebc1b53c05ed",
     "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d086206dec8aa6c43daea6690f20"
     "ad3d8d48b2d2ce9e38e4"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee18",
     "878386efb78845b3355bd15ea4d39ef97d179cb712b77d5c12b6be415fffeffe5f377ba02bf3f8544ab800b955e51fbff09828f68205"
     "2a20faa6addbbddfb096"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751",
     "b6a6d8921942dd9806607ebc2750416b289adea669198769f2e15ed926c3aa92bf88ece232317b4ea463e84b0fcd3b53577812ee449c"
     "cc448eb45e6f544e25b6"},
    {"0000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon address",
     "fa08713f46bf5cb48728ceb70e3aae1b",
     "6e9360e8d511f85adcda7bf6078207f0b2d12933845953bc766041cb71ac3bf644ffadd57caac244066657e8ebe01efa0e394d1afa73"
     "31379a3c1aebd68f6645"},
    {"000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon agent",
     "035895f2f481b1b0f01fcf8c289c7946",
     "4975bb3d1faf5308c86a30893ee903a976296609db223fd717e227da5a813a34dc1428b71c84a787fc51f3b9f9dc28e9459f48c08bd9"
     "578e9d1b170f2d7ea506"},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
     "maple dilemma loan word shrug inflict delay length",
     "64c87cde7e12ecf6704ab95bb1408bef",
     "17e4b5661796eeff8904550f8572289317ece7c1cc1316469f8f4c986c1ffd7b9f4c3aeac3e1713ffc21fa33707d09d57a2ece358d72"
     "111ef7c7658e7b33f2d5"},
};

TEST(Bip39, WordListIsEmbeddedInOrder) {
  const auto& words = bip39_english_words();
  EXPECT_EQ(words.front(), "abandon");
  // A word from the middle, to catch a list that has the right ends but has lost or gained entries
  // between them.
  EXPECT_EQ(words[1000], "laptop");
  EXPECT_EQ(words.back(), "zoo");
  // The parser finds words by binary search, which would miss valid ones in an unsorted list.
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
}

TEST(Bip39, PublishedVectors) {
  for (const auto& v : kVectors) {
    Bytes entropy = from_hex(v.entropy).value();
    EXPECT_EQ(mnemonic_from_entropy(entropy).value(), v.phrase);
    EXPECT_EQ(parse_mnemonic(v.phrase).value(), entropy);
    // Cut to 32 digits to match the stored prefix.
    EXPECT_EQ(to_hex(mnemonic_to_seed(v.phrase, "TREZOR").value()).substr(0, 32), v.seed_trezor_prefix);
    EXPECT_EQ(to_hex(mnemonic_to_seed(v.phrase).value()), v.seed_empty);
  }
}

TEST(Bip39, ParseErrors) {
  // The parser checks the word count first, then the words, then the checksum, so each phrase has
  // to pass the earlier checks to reach the error it expects. Twelve times "abandon" has only
  // known words, but its checksum bits are 0, where this entropy needs 3, the index of "about".
  // Word positions count from 0, so the eleventh word is reported as 10.
  const std::pair<const char*, const char*> cases[] = {
      {"abandon abandon abandon",
       "mnemonic has an invalid word count: 3. Word count must be 12, 15, 18, 21, or 24"},
      {"", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "the mnemonic has an invalid checksum"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandonn about",
       "mnemonic contains an unknown word (word 10)"},
      // Case is not folded by the parser: the caller decides whether to lower-case.
      {"Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "mnemonic contains an unknown word (word 0)"},
  };
  for (auto [phrase, message] : cases) {
    auto parsed = parse_mnemonic(phrase);
    // Stops the test here, since the next line reads an error that a successful parse would not
    // have.
    ASSERT_FALSE(parsed.has_value()) << phrase;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

TEST(Bip39, NormalisesCompatibilityForms) {
  // Full-width letters decompose to ASCII under NFKD, so the phrase still parses.
  std::string fullwidth = "\xef\xbd\x81\xef\xbd\x82\xef\xbd\x81\xef\xbd\x8e\xef\xbd\x84\xef\xbd\x8f\xef\xbd\x8e";
  EXPECT_EQ(nfkd(fullwidth).value(), "abandon");
  std::string phrase = fullwidth + " abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  EXPECT_TRUE(parse_mnemonic(phrase).has_value());
  // The byte 0xff never occurs in UTF-8, so this has to fail before any normalising.
  EXPECT_FALSE(nfkd("\xff").has_value());
}

TEST(Bip39, GeneratedPhrasesAreValidAndDistinct) {
  auto a = generate_mnemonic().value();
  auto b = generate_mnemonic().value();
  // With 128 random bits each, two equal phrases would in practice mean a broken random source.
  EXPECT_NE(a, b);
  // Eleven single spaces separate twelve words, which carry the 16 bytes of entropy expected
  // below.
  EXPECT_EQ(std::count(a.begin(), a.end(), ' '), 11);
  EXPECT_EQ(parse_mnemonic(a).value().size(), 16u);
}

}  // namespace
}  // namespace quorbelle::identity
