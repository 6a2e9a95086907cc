#include "core/log/writer.h"

#include <fcntl.h>

#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace quorbelle::log {
namespace {

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RotatingFile, RotatesBeforeTheSizeBoundAndKeepsMaxFiles) {
  testing::TempDir dir;
  const auto file = dir / "quorbelle.log";
  auto sink = open_rotating_file(file, 100, 2);
  ASSERT_TRUE(sink) << sink.error().message();
  // 29 characters plus the newline: three lines make 90 bytes, a fourth would make 120.
  for (int i = 0; i < 3; ++i) (*sink)->write(std::string(28, 'a') + char('0' + i));
  (*sink)->flush();
  EXPECT_EQ(std::filesystem::file_size(file), 90u);
  EXPECT_FALSE(std::filesystem::exists(dir / "quorbelle.1.log"));

  (*sink)->write(std::string(28, 'b') + '3');
  (*sink)->flush();
  EXPECT_EQ(read_lines(file), std::vector<std::string>{std::string(28, 'b') + '3'});
  ASSERT_EQ(read_lines(dir / "quorbelle.1.log").size(), 3u);
  EXPECT_EQ(read_lines(dir / "quorbelle.1.log")[0], std::string(28, 'a') + '0');

  // Two more rotations: the oldest file falls off, only two old files stay.
  for (int i = 0; i < 6; ++i) (*sink)->write(std::string(29, 'c'));
  (*sink)->flush();
  EXPECT_TRUE(std::filesystem::exists(dir / "quorbelle.2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "quorbelle.3.log"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_LE(entry.file_size(), 100u) << entry.path();
  }
  EXPECT_EQ(read_lines(dir / "quorbelle.2.log")[0], std::string(28, 'b') + '3');
}

// The descriptors of this process open on `file`, with whether each is
// close-on-exec.
std::vector<bool> close_on_exec_flags_of(const std::filesystem::path& file) {
  std::vector<bool> flags;
  const auto target = std::filesystem::canonical(file);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto points_to = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || points_to != target) continue;
    const int fd = std::stoi(entry.path().filename().string());
    flags.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return flags;
}

// A program this process starts must not inherit the log, neither the file first
// opened nor the one opened again after a rotation.
TEST(RotatingFile, TheOpenFileIsCloseOnExecAlsoAfterARotation) {
  testing::TempDir dir;
  const auto file = dir / "quorbelle.log";
  auto sink = open_rotating_file(file, 100, 2);
  ASSERT_TRUE(sink) << sink.error().message();
  (*sink)->write("first");
  (*sink)->flush();
  EXPECT_EQ(close_on_exec_flags_of(file), std::vector<bool>{true});
  for (int i = 0; i < 5; ++i) (*sink)->write(std::string(29, 'r'));
  (*sink)->flush();
  ASSERT_TRUE(std::filesystem::exists(dir / "quorbelle.1.log"));
  EXPECT_EQ(close_on_exec_flags_of(file), std::vector<bool>{true});
}

TEST(RotatingFile, AppendsToAnExistingFile) {
  testing::TempDir dir;
  const auto file = dir / "quorbelle.log";
  std::ofstream(file) << "old line\n";
  {
    auto sink = open_rotating_file(file, 1000, 4);
    ASSERT_TRUE(sink);
    (*sink)->write("new line");
  }
  EXPECT_EQ(read_lines(file), (std::vector<std::string>{"old line", "new line"}));
}

TEST(RotatingFile, UnopenableFileIsAnError) {
  testing::TempDir dir;
  std::ofstream(dir / "not_a_dir") << "x";
  auto sink = open_rotating_file(dir / "not_a_dir" / "quorbelle.log", 1000, 4);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().code(), ErrorCode::kIo);
}

// Records lines; the first write waits until the test lets it go, which holds the
// writer thread back while the test fills the queue.
class HeldSink : public LineSink {
 public:
  void write(std::string_view line) override {
    if (lines_.empty()) {
      entered_.set_value();
      release_.get_future().wait();
    }
    lines_.emplace_back(line);
  }
  void flush() override { ++flushes_; }

  std::promise<void> entered_;
  std::promise<void> release_;
  std::vector<std::string> lines_;
  int flushes_ = 0;
};

TEST(AsyncLineWriter, FullQueueDropsNewLinesWithoutWaiting) {
  auto owned = std::make_unique<HeldSink>();
  HeldSink* sink = owned.get();
  auto entered = sink->entered_.get_future();
  AsyncLineWriter writer(std::move(owned), 3);

  ASSERT_TRUE(writer.try_push("first"));
  entered.wait();  // the writer thread holds "first" and is stuck in the sink
  EXPECT_TRUE(writer.try_push("a"));
  EXPECT_TRUE(writer.try_push("b"));
  EXPECT_TRUE(writer.try_push("c"));
  // Had try_push waited for room, this test would hang here.
  EXPECT_FALSE(writer.try_push("d"));
  EXPECT_FALSE(writer.try_push("e"));
  EXPECT_EQ(writer.dropped(), 2u);

  sink->release_.set_value();
  writer.flush();
  EXPECT_EQ(sink->lines_, (std::vector<std::string>{"first", "a", "b", "c"}));
  // Room again once the writer caught up.
  EXPECT_TRUE(writer.try_push("f"));
  writer.close();
  EXPECT_EQ(sink->lines_.back(), "f");
  EXPECT_GE(sink->flushes_, 1);
}

class CollectSink : public LineSink {
 public:
  explicit CollectSink(std::vector<std::string>* out) : out_(out) {}
  void write(std::string_view line) override { out_->emplace_back(line); }
  void flush() override {}

 private:
  std::vector<std::string>* out_;
};

TEST(AsyncLineWriter, CloseWritesEverythingQueuedThenDrops) {
  std::vector<std::string> lines;
  AsyncLineWriter writer(std::make_unique<CollectSink>(&lines), 1000);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(writer.try_push(std::to_string(i)));
  writer.close();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "0");
  EXPECT_EQ(lines.back(), "499");
  EXPECT_FALSE(writer.try_push("late"));
  writer.flush();  // returns at once after close
  writer.close();  // idempotent
  EXPECT_EQ(lines.size(), 500u);
}

TEST(AsyncLineWriter, ManyThreadsLoseNothingBelowCapacity) {
  std::vector<std::string> lines;
  AsyncLineWriter writer(std::make_unique<CollectSink>(&lines), 100'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 2000; ++i) writer.try_push(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  writer.flush();
  EXPECT_EQ(lines.size(), 8000u);
  EXPECT_EQ(writer.dropped(), 0u);
}

}  // namespace
}  // namespace quorbelle::log
