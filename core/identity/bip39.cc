/*
 * Converts between entropy, English word phrases and the 64-byte seed. Parsing a phrase and
 * deriving its seed use the same NFKD and white-space splitting, so spacing changes neither
 * result. Entropy and words map to each other through one bit string, most significant bit first,
 * cut into 11-bit word indices with a few SHA-256 bits at the end as checksum. Seed derivation
 * looks at neither the word list nor the checksum, so parse_mnemonic has to come first where
 * validity matters.
 */
#include "core/identity/bip39.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"

namespace quorbelle::identity {
namespace {

// Binary search, so the word list has to stay in byte order. Only an exact match counts; otherwise
// the result is -1, which callers must test before using it as an index.
int word_index(std::string_view word) {
  const auto& words = bip39_english_words();
  auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return -1;
  return static_cast<int>(it - words.begin());
}

// The words of a phrase are as secret as the phrase: copies are wiped when they go.
struct SecretWords {
  std::vector<std::string> words;
  ~SecretWords() {
    for (std::string& word : words) sodium_memzero(word.data(), word.size());
  }
};

// Bit 0 is the top bit of byte 0. Bit 11, where the second word starts, is in byte 1 under mask
// 0x10. The caller keeps `bit` within the bytes.
bool bit_at(ByteView bytes, std::size_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

}  // namespace

Result<std::string> nfkd(std::string_view text) {
  // Checked first because ICU's fromUTF8 would turn broken sequences into U+FFFD instead of
  // failing, and different bad inputs would then give the same text.
  if (!is_valid_utf8(text)) return invalid_data("text is not valid UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return io_error(fmt::format("NFKD normaliser unavailable: {}", u_errorName(status)));
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return invalid_data(fmt::format("NFKD normalisation failed: {}", u_errorName(status)));
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::vector<std::string> phrase_words(std::string_view text) {
  std::vector<std::string> words;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // -1 while between words, otherwise the byte offset where the current word began.
  std::int32_t word_start = -1;
  while (i < length) {
    // U8_NEXT moves i past the whole code point, so its start is kept here to end the word before
    // the space. In "ab  c" the space at 2 cuts bytes 0 to 2, the one at 3 finds no open word, and
    // c is added after the loop.
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // A broken sequence (c < 0) is no white space: it stays inside its word.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word_start >= 0) {
      words.emplace_back(text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(at - word_start)));
      word_start = -1;
    } else if (!space && word_start < 0) {
      word_start = at;
    }
  }
  if (word_start >= 0) words.emplace_back(text.substr(static_cast<std::size_t>(word_start)));
  return words;
}

Result<std::string> normalize_phrase(std::string_view phrase) {
  auto normalized = nfkd(phrase);
  if (!normalized) return normalized.error();
  SecretWords split{phrase_words(*normalized)};
  // The words are copies, so the joined text can be wiped already.
  sodium_memzero(normalized->data(), normalized->size());
  std::string joined;
  for (const std::string& word : split.words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

Result<std::string> lower_case(std::string_view text) {
  if (!is_valid_utf8(text)) return invalid_data("text is not valid UTF-8");
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  source.toLower(icu::Locale::getRoot());
  std::string out;
  source.toUTF8String(out);
  return out;
}

Result<std::string> mnemonic_from_entropy(ByteView entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
    return invalid_argument(fmt::format("invalid entropy length: {} bytes", entropy.size()));
  }
  const std::size_t entropy_bits = entropy.size() * 8;
  // One checksum bit for 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits, or 12 words, and 32
  // bytes give 256 + 8 = 264 bits, or 24 words.
  const std::size_t checksum_bits = entropy_bits / 32;
  Sha256Digest digest = sha256(entropy);
  Bytes bits_source(entropy.begin(), entropy.end());
  bits_source.push_back(digest[0]);  // at most 8 checksum bits are needed
  const auto& words = bip39_english_words();
  std::string phrase;
  for (std::size_t w = 0; w < (entropy_bits + checksum_bits) / 11; ++w) {
    unsigned index = 0;
    // Eleven bits make at most 2047, so the index always lies within the list.
    for (std::size_t b = 0; b < 11; ++b) index = index << 1 | bit_at(bits_source, w * 11 + b);
    if (!phrase.empty()) phrase += ' ';
    phrase += words[index];
  }
  sodium_memzero(bits_source.data(), bits_source.size());
  return phrase;
}

Result<std::string> generate_mnemonic() {
  std::array<std::uint8_t, 16> entropy;
  randombytes_buf(entropy.data(), entropy.size());
  auto phrase = mnemonic_from_entropy(entropy);
  sodium_memzero(entropy.data(), entropy.size());
  return phrase;
}

Result<Bytes> parse_mnemonic(std::string_view phrase) {
  auto normalized = nfkd(phrase);
  if (!normalized) return normalized.error();
  SecretWords split{phrase_words(*normalized)};
  sodium_memzero(normalized->data(), normalized->size());
  const std::vector<std::string>& words = split.words;
  const std::size_t count = words.size();
  if (count < 12 || count > 24 || count % 3 != 0) {
    return invalid_data(fmt::format(
        "mnemonic has an invalid word count: {}. Word count must be 12, 15, 18, 21, or 24", count));
  }
  const std::size_t total_bits = count * 11;
  // Each 33 bits hold 32 of entropy and 1 of checksum: 12 words are 132 bits, 4 of them checksum.
  // The buffer below rounds up to 17 bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bits = total_bits - checksum_bits;
  Bytes bits((total_bits + 7) / 8, 0);
  for (std::size_t w = 0; w < count; ++w) {
    int index = word_index(words[w]);
    if (index < 0) {
      sodium_memzero(bits.data(), bits.size());
      // The message gives the word's position, counted from 0, and not the word, which may be part
      // of a secret.
      return invalid_data(fmt::format("mnemonic contains an unknown word (word {})", w));
    }
    for (std::size_t b = 0; b < 11; ++b) {
      if ((index >> (10 - b)) & 1) {
        std::size_t bit = w * 11 + b;
        // The inverse of bit_at: word 1, bit 0 is bit 11, so byte 1 gets 0x80 >> 3 = 0x10.
        bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      }
    }
  }
  // The entropy length is a multiple of 32 bits, so the cut falls on a whole byte and leaves the
  // checksum bits out.
  Bytes entropy(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(entropy_bits / 8));
  Sha256Digest digest = sha256(entropy);
  bool checksum_ok = true;
  for (std::size_t b = 0; b < checksum_bits; ++b) {
    if (bit_at(bits, entropy_bits + b) != bit_at(digest, b)) checksum_ok = false;
  }
  sodium_memzero(bits.data(), bits.size());
  if (!checksum_ok) {
    sodium_memzero(entropy.data(), entropy.size());
    return invalid_data("the mnemonic has an invalid checksum");
  }
  return entropy;
}

Result<std::array<std::uint8_t, 64>> mnemonic_to_seed(std::string_view phrase, std::string_view passphrase) {
  auto password = normalize_phrase(phrase);
  if (!password) return password.error();
  auto salt_tail = nfkd(passphrase);
  if (!salt_tail) return salt_tail.error();
  // Only the phrase has its spacing evened out. White space in the passphrase goes into the salt,
  // so one extra space gives another seed.
  std::string salt = "mnemonic" + *salt_tail;
  std::array<std::uint8_t, 64> seed;
  int ok = PKCS5_PBKDF2_HMAC(password->data(), static_cast<int>(password->size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             2048, EVP_sha512(), static_cast<int>(seed.size()), seed.data());
  // Wiped before the result is checked, so a failed derivation clears it too.
  sodium_memzero(password->data(), password->size());
  if (ok != 1) return io_error("PBKDF2 failed");
  return seed;
}

}  // namespace quorbelle::identity
