// A small program around the watchdog, for its tests: the first instance in a
// folder freezes its progress stamp and runs the real watchdog on a clock that
// moves 15 s per check; the instance the watchdog starts again writes what it was
// given into "restarted" in the folder and ends.
//
//   watchdog_probe --data-dir DIR [--exe PATH]
//
// --exe names the file the watchdog starts (default: this executable).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "desktop/tasks/maintenance/watchdog.h"

namespace {

using quorbelle::desktop::tasks::WatchClock;
namespace fs = std::filesystem;

// Every sleep moves the time by its length at once.
class FastClock final : public WatchClock {
 public:
  std::uint64_t now_ms() override { return now_; }
  bool sleep_for(std::chrono::milliseconds duration) override {
    now_ += static_cast<std::uint64_t>(duration.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

 private:
  std::uint64_t now_ = 1'000'000;
};

// Descriptors above standard error that this process holds.
int inherited_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  fs::path dir;
  std::string exe = "/proc/self/exe";
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--data-dir") dir = args[i + 1];
    if (args[i] == "--exe") exe = args[i + 1];
  }
  if (dir.empty()) return 2;

  if (fs::exists(dir / "first.pid")) {
    const int fds = inherited_descriptors();  // before this process opens any
    std::ofstream out(dir / "restarted.tmp");
    out << "fds " << fds << "\n";
    out << "sid " << (getsid(0) == getpid() ? "own" : "shared") << "\n";
    for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
    out.close();
    fs::rename(dir / "restarted.tmp", dir / "restarted");
    return 0;
  }
  std::ofstream(dir / "first.pid") << getpid();

  quorbelle::log::LogConfig config;
  config.directory = dir;
  if (!quorbelle::log::install(std::move(config))) return 2;
  // A descriptor opened without close-on-exec: the new instance must not get it.
  if (open("/dev/null", O_RDONLY) < 0) return 2;
  // Lines before the error line must reach the file too.
  for (int i = 0; i < 1000; ++i) quorbelle::log::info("quorbelle_desktop", "probe line {}", i);

  FastClock clock;
  auto stamp = std::make_shared<std::atomic<std::uint64_t>>(clock.now_ms());
  quorbelle::desktop::tasks::RestartTarget target;
  target.executable = exe;
  quorbelle::desktop::tasks::run_watchdog(stamp, clock, target);
  return 3;  // the watchdog never gives up on a frozen stamp
}
