/*
 * Compares derived Nostr keys with published example values and checks the error for an unusable
 * phrase. Fixed values are needed here because a wrong path or hash key would still produce valid
 * keys, just not the ones other Nostr software derives from the same words.
 */
#include "core/identity/nostr_keys.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace quorbelle::identity {
namespace {

TEST(NostrKeys, DerivesTheNip06Keys) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // The example of the Nostr key derivation document.
      {"leader monkey parrot ring guide accident before fence cannon height naive bean",
       "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a",
       "17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917"},
      // Its second example, a 24-word phrase.
      {"what bleak badge arrange retreat wolf trade produce cricket blur garlic valid proud rude strong choose busy "
       "staff weather area salt hollow arm fade",
       "c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add",
       "d41b22899549e1f3d335a31002cfd382174006e166d3e658e3a5eecdb6463573"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "5f29af3b9676180290e77a4efad265c4c2ff28a5302461f73597fda26bb25731",
       "e8bcf3823669444d0b49ad45d65088635d9fd8500a75b5f20b59abefa56a144f"},
  };
  // The secret is compared as well as the public key, so a failure shows whether the derivation or
  // only the last step from secret to public key is wrong.
  for (auto [phrase, secret, pub] : cases) {
    auto keys = nostr_keys_from_mnemonic(phrase).value();
    EXPECT_EQ(to_hex(keys.secret_key), secret);
    EXPECT_EQ(keys.public_key_hex(), pub);
  }
}

// An empty phrase has zero words and fails at the word count, before any key is derived.
TEST(NostrKeys, RejectsInvalidPhrase) {
  auto keys = nostr_keys_from_mnemonic("");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().message(),
            "Invalid mnemonic: mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24");
}

}  // namespace
}  // namespace quorbelle::identity
