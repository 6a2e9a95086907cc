#pragma once
// BIP-39 mnemonics with the English word list: entropy to words and back, and the
// 64-byte seed. Error texts are the ones the user sees after "Invalid mnemonic: ".
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::identity {

// The 2048 words in list order (embedded at build time after a hash check).
const std::array<std::string_view, 2048>& bip39_english_words();

// Entropy of 16, 20, 24, 28 or 32 bytes to 12..24 words joined by single spaces.
Result<std::string> mnemonic_from_entropy(ByteView entropy);

// A new 12-word phrase from 128 bits of the operating system's secure randomness.
Result<std::string> generate_mnemonic();

// Parses a phrase after NFKD normalisation: the word count, every word from the
// list and the checksum are checked. Returns the entropy.
Result<Bytes> parse_mnemonic(std::string_view phrase);

// The seed: PBKDF2-HMAC-SHA512, 2048 rounds, over the normalised phrase (below),
// salt "mnemonic" + the NFKD passphrase. However the words are spaced, the same
// words give the same seed. The phrase must already be valid; this only derives.
Result<std::array<std::uint8_t, 64>> mnemonic_to_seed(std::string_view phrase,
                                                      std::string_view passphrase = "");

// Unicode NFKD of UTF-8 text; fails on text that is not UTF-8.
Result<std::string> nfkd(std::string_view text);

// The words of UTF-8 text, split at runs of Unicode white space (no-break,
// ideographic and other spaces, tabs, line breaks); white space around the text
// gives no empty words.
std::vector<std::string> phrase_words(std::string_view text);

// The phrase as BIP-39 hashes it: NFKD, its words joined by single spaces.
Result<std::string> normalize_phrase(std::string_view phrase);

// Unicode lower case of UTF-8 text (locale-independent rules); fails on text that
// is not UTF-8.
Result<std::string> lower_case(std::string_view text);

}  // namespace quorbelle::identity
