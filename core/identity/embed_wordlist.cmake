# Build step: checks the BIP-39 English word list against its published SHA-256 and
# turns it into a C++ array. A changed list would silently change every seed phrase,
# so a mismatch stops the build.
file(SHA256 "${INPUT}" actual)
if(NOT actual STREQUAL "${EXPECTED}")
  message(FATAL_ERROR "BIP-39 word list ${INPUT} has SHA-256 ${actual}, expected ${EXPECTED}")
endif()
file(STRINGS "${INPUT}" words)
list(LENGTH words count)
if(NOT count EQUAL 2048)
  message(FATAL_ERROR "BIP-39 word list has ${count} words, expected 2048")
endif()
set(body "")
foreach(word IN LISTS words)
  string(APPEND body "    \"${word}\",\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from bip39_english.txt at build time; do not edit.
#include \"core/identity/bip39.h\"

namespace quorbelle::identity {

const std::array<std::string_view, 2048>& bip39_english_words() {
  static constexpr std::array<std::string_view, 2048> kWords = {
${body}  };
  return kWords;
}

}  // namespace quorbelle::identity
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
