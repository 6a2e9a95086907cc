#include "core/base/file_io.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace quorbelle {
namespace {

TEST(FileIo, AtomicWriteReplacesAndSetsMode) {
  testing::TempDir dir;
  auto path = dir / "secret.key";
  ASSERT_TRUE(write_file_atomic(path, as_bytes("first")).has_value());
  ASSERT_TRUE(write_file_atomic(path, as_bytes("second"), {.mode = 0600}).has_value());
  EXPECT_EQ(read_text_file(path).value(), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(path_exists(dir / "secret.key.tmp"));
}

TEST(FileIo, AtomicWriteThroughANamedTemporaryFile) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "a.jpg", as_bytes("data"), {.temp_path = dir / ".a.jpg.tmp-1"}).has_value());
  EXPECT_EQ(read_text_file(dir / "a.jpg").value(), "data");
  EXPECT_FALSE(path_exists(dir / ".a.jpg.tmp-1"));
}

TEST(FileIo, LeftoverTemporaryFileDoesNotBlockWrite) {
  testing::TempDir dir;
  auto path = dir / "a.json";
  ASSERT_TRUE(write_file_atomic(dir / "a.json.tmp", as_bytes("half")).has_value());
  ASSERT_TRUE(write_file_atomic(path, as_bytes("{}")).has_value());
  EXPECT_EQ(read_text_file(path).value(), "{}");
}

TEST(FileIo, ReadsWholeFilesWithinABound) {
  testing::TempDir dir;
  auto path = dir / "data.bin";
  std::string big(200'000, 'x');
  ASSERT_TRUE(write_file_atomic(path, as_bytes(big)).has_value());
  EXPECT_EQ(read_file(path).value().size(), big.size());
  EXPECT_EQ(read_file(path, big.size()).value().size(), big.size());
  auto over = read_file(path, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::kResourceExhausted);
  // Files whose size the system does not state are bounded as they are read.
  auto endless = read_file("/dev/zero", 100'000);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().code(), ErrorCode::kResourceExhausted);
  EXPECT_TRUE(read_file("/proc/self/stat").value().size() > 0);
}

TEST(FileIo, Errors) {
  testing::TempDir dir;
  EXPECT_EQ(read_file(dir / "missing").error().code(), ErrorCode::kNotFound);
  EXPECT_FALSE(write_file_atomic(dir / "no-such-dir" / "x", as_bytes("x")).has_value());
  EXPECT_FALSE(path_exists(dir / "missing"));
  EXPECT_TRUE(path_exists(dir.path()));
}

}  // namespace
}  // namespace quorbelle
