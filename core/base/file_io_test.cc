#include "core/base/file_io.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "core/base/sha256.h"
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


// A copy counts only once it is whole: a length or hash other than the one
// asked for, a name already taken, or a write the disk cuts short (a file
// size limit stands in for a full disk here) each end in an error that leaves
// no copy and no temporary behind, and the source as it was.
TEST(FileIo, ACheckedCopyIsWholeOrAnErrorThatKeepsTheSource) {
  testing::TempDir dir;
  const std::string bytes(300000, 'q');
  const auto from = dir / "video.mp4";
  ASSERT_TRUE(write_file_atomic(from, as_bytes(bytes)));
  const std::string hash = sha256_hex(as_bytes(bytes));
  const auto read = [](const std::filesystem::path& p) { return std::string(as_chars(read_file(p).value())); };
  const struct {
    const char* what;
    CopyCheck check;
    bool taken;  // the name is someone else's already
    std::string says;
  } cases[] = {
      {"whole", {std::nullopt, hash, 0600}, false, ""},
      {"shorter than asked", {bytes.size() + 1, std::nullopt, 0644}, false, "is short"},
      {"longer than asked", {bytes.size() - 1, std::nullopt, 0644}, false, "holds more than"},
      {"another hash", {std::nullopt, std::string(64, '0'), 0644}, false, "expected content"},
      {"name taken", {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto to = dir / (std::string(c.what) + ".mp4");
    const auto temp = dir / (std::string(c.what) + ".part");
    if (c.taken) {
      ASSERT_TRUE(write_file_atomic(to, as_bytes(std::string("theirs"))));
    }
    const Status copied = copy_file_checked(from, to, temp, c.check);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(read(from), bytes);
    if (c.taken) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().code(), ErrorCode::kAlreadyExists);
      EXPECT_EQ(read(to), "theirs");
    } else if (c.says.empty()) {
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_EQ(read(to), bytes);
      struct stat st {};
      ASSERT_EQ(::stat(to.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_NE(copied.error().message().find(c.says), std::string::npos) << copied.error().message();
      EXPECT_FALSE(std::filesystem::exists(to));
    }
  }
  // A write cut short, in a child whose files may grow to 100000 bytes.
  const auto to = dir / "cut.mp4";
  const auto temp = dir / "cut.part";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Status copied = copy_file_checked(from, to, temp);
    ::_exit(copied ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the cut copy counted as made";
  EXPECT_FALSE(std::filesystem::exists(to));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(read(from), bytes);
}

}  // namespace
}  // namespace quorbelle
