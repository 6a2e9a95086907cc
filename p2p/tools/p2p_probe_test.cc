// The probe as its drivers run it: a child process fed JSON lines on stdin,
// its events read from stdout.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class Probe {
 public:
  Probe() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const char* path = QB_PROBE_PATH;
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Probe() {
    if (to_ >= 0) ::close(to_);
    ::close(from_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Writes `text` whole, reading (and keeping) the events that come meanwhile so
  // that neither side blocks on a full pipe.
  bool send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      pollfd fds[2] = {{to_, POLLOUT, 0}, {from_, POLLIN, 0}};
      if (::poll(fds, 2, 10'000) <= 0) return false;
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        if (!read_some()) return false;
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) return false;
      if (fds[0].revents & POLLOUT) {
        const ssize_t n = ::write(to_, text.data() + done, std::min<std::size_t>(text.size() - done, 1 << 16));
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
      }
    }
    return true;
  }

  // The next event, or none when the probe ends its output first (or 10 s pass).
  std::optional<json> next_event() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{from_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      if (!read_some()) return std::nullopt;
    }
  }

  // The exit status once stdin is closed.
  int finish() {
    ::close(to_);
    to_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool read_some() {
    char chunk[4096];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

std::optional<json> next_of(Probe& probe, const std::string& event) {
  for (;;) {
    auto e = probe.next_event();
    if (!e) return std::nullopt;
    if (e->is_object() && e->value("event", "") == event) return e;
  }
}

// A command line past the probe's line bound is answered with an error event and
// the probe goes on; a gossip publish of 1 MiB + 1 byte reaches gossip and comes
// back as its error. Before, any line over 1 MiB ended the probe silently, with
// exit status 0.
TEST(P2pProbe, LongCommandLinesGiveErrorEvents) {
  ::signal(SIGPIPE, SIG_IGN);
  Probe probe;
  ASSERT_TRUE(next_of(probe, "peer_id"));
  // 1,048,577 zero bytes in base64.
  const std::string data = std::string(349'525 * 4, 'A') + "AAA=";
  ASSERT_TRUE(probe.send(R"({"cmd":"publish","topic":"t","data":")" + data + "\"}\n"));
  auto refused = next_of(probe, "error");
  ASSERT_TRUE(refused) << "the probe ended without an error event";
  EXPECT_EQ((*refused)["text"], "MessageTooLarge");

  ASSERT_TRUE(probe.send(R"({"cmd":"publish","topic":"t","data":")" + std::string(17 << 20, 'A') + "\"}\n"));
  auto overlong = next_of(probe, "error");
  ASSERT_TRUE(overlong) << "the probe ended without an error event";
  EXPECT_NE((*overlong)["text"].get<std::string>().find("command line longer than"), std::string::npos) << *overlong;

  // Still taking commands after both.
  ASSERT_TRUE(probe.send("{\"cmd\":\"mesh\",\"topic\":\"t\"}\n"));
  EXPECT_TRUE(next_of(probe, "mesh"));
  ASSERT_TRUE(probe.send("{\"cmd\":\"quit\"}\n"));
  EXPECT_EQ(probe.finish(), 0);
}

}  // namespace
