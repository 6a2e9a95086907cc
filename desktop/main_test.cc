// Starts the built quorbelle executable in a temporary folder and stops it with a
// signal, as a user or a service manager would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Child {
 public:
  // Starts the executable with `args` and only HOME (the temporary folder) in its
  // environment; stderr goes to `stderr_file`.
  Child(const std::vector<std::string>& args, const std::filesystem::path& home,
        const std::filesystem::path& stderr_file) {
    std::vector<std::string> argv_s = {QB_QUORBELLE_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home_var = "HOME=" + home.string();
    char* envp[] = {home_var.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    spawned_ = posix_spawn(&pid_, QB_QUORBELLE_EXE, &actions, nullptr, argv.data(), envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (spawned_ && !reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  bool spawned() const { return spawned_; }
  void signal(int sig) { kill(pid_, sig); }
  // The exit code, or -1 when the child died by a signal.
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
};

// The log is written by a thread of the child; give it a generous while to appear.
bool wait_for_text(const std::filesystem::path& file, const std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(QuorbelleExecutable, StartsWritesTheLogAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    quorbelle::testing::TempDir dir;
    const auto data = dir / "nested" / "data";
    Child child({"--ignored", "--data-dir", data.string()}, dir.path(), dir / "stderr.txt");
    ASSERT_TRUE(child.spawned());
    const auto log_file = data / "quorbelle.log";
    ASSERT_TRUE(wait_for_text(log_file, " INFO quorbelle_desktop: Quorbelle ")) << read_file(dir / "stderr.txt");
    child.signal(sig);
    EXPECT_EQ(child.wait(), 0) << "signal " << sig;
    const std::string text = read_file(log_file);
    EXPECT_NE(text.find("starting, data dir " + data.string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(sig == SIGINT ? "Received SIGINT" : "Received SIGTERM"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(read_file(dir / "stderr.txt"), "");
  }
}

TEST(QuorbelleExecutable, DefaultDataDirIsUnderHome) {
  quorbelle::testing::TempDir dir;
  Child child({"--data-dir="}, dir.path(), dir / "stderr.txt");
  ASSERT_TRUE(child.spawned());
  ASSERT_TRUE(wait_for_text(dir / ".local" / "share" / "quorbelle" / "quorbelle.log", "starting"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(QuorbelleExecutable, UncreatableDataDirFailsWith101AndNoLog) {
  quorbelle::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  const auto data = dir / "file" / "data";
  Child child({"--data-dir", data.string()}, dir.path(), dir / "stderr.txt");
  ASSERT_TRUE(child.spawned());
  EXPECT_EQ(child.wait(), 101);
  EXPECT_TRUE(read_file(dir / "stderr.txt").starts_with("Failed to create data dir: ")) << read_file(dir / "stderr.txt");
  EXPECT_FALSE(std::filesystem::exists(dir / ".local"));
}

}  // namespace
