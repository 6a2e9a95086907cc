/*
 * Checks the one-shot and incremental SHA-256 against fixed digests and against each other. How
 * the input is cut into pieces must not change the digest, and a copied, moved or assigned hasher
 * must go on from the bytes already taken.
 */
#include "core/base/sha256.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace quorbelle {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(as_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, IncrementalMatchesOneShot) {
  std::string text(1000, 'x');
  Sha256 h;
  // 333 is five 64-byte blocks and 13 bytes, so the second update starts inside a block.
  h.update(as_bytes(std::string_view(text).substr(0, 333)));
  h.update(as_bytes(std::string_view(text).substr(333)));
  EXPECT_EQ(h.finish(), sha256(as_bytes(text)));
}

TEST(Sha256, CopiesAndMovesCarryTheStateSoFar) {
  // Pieces of odd sizes over several MiB, as files are hashed; a copy taken
  // half way and the moved original both end in the one-shot digest.
  std::string text(5'000'003, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const Sha256Digest whole = sha256(as_bytes(text));
  const std::string_view view(text);
  Sha256 h;
  h.update(as_bytes(view.substr(0, 1'234'567)));
  Sha256 copy(h);
  Sha256 moved(std::move(h));
  moved.update(as_bytes(view.substr(1'234'567)));
  // Updated after moved: state shared between the two would spoil this digest.
  copy.update(as_bytes(view.substr(1'234'567)));
  EXPECT_EQ(moved.finish(), whole);
  EXPECT_EQ(copy.finish(), whole);
  Sha256 assigned;
  assigned.update(as_bytes("not this"));
  Sha256 start;
  start.update(as_bytes(view.substr(0, 10)));
  // Assignment has to drop the "not this" bytes taken before.
  assigned = start;
  assigned.update(as_bytes(view.substr(10)));
  EXPECT_EQ(assigned.finish(), whole);
  EXPECT_EQ(to_hex(Sha256().finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quorbelle
