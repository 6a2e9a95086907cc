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
  h.update(as_bytes(std::string_view(text).substr(0, 333)));
  h.update(as_bytes(std::string_view(text).substr(333)));
  EXPECT_EQ(h.finish(), sha256(as_bytes(text)));
}

}  // namespace
}  // namespace quorbelle
