/*
 * Runs a program in a network namespace as a child process and talks to it over two pipes.
 * Commands go out as JSON lines through send; a reader thread splits the output into events and
 * queues them under lock_, where take searches and waits. The constructor itself uses take for the
 * first event, so the reader must already be running. The destructor ends the child before joining
 * the reader, which stops only when its read ends.
 */
#include "desktop/testing/probe_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quorbelle::desktop::testing {

namespace {

// Events kept at most: a probe on a busy topic reports every message it gets.
constexpr std::size_t kKeptEvents = 20'000;

}  // namespace

ProbePeer::ProbePeer(const std::string& ns, const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::filesystem::path& stderr_file) {
  // Close-on-exec keeps the child from holding the write end of its own input, which would hide
  // the end of that input from it. The copies dup2 makes on 0 and 1 survive the exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const std::string ns_path = "/var/run/netns/" + ns;
  const std::string err = stderr_file.string();
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env;
  // These pointers lead into argv_text and env_text, which must stay unchanged until the exec. All
  // of it is built before the fork, since allocating in the child could hang on a lock another
  // thread held.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A probe that has gone makes a write to its input fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return;
  }
  if (pid == 0) {
    // Only calls that are safe after fork, up to the exec.
    const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Without the file the probe keeps the test's own error output.
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  pid_ = pid;
  to_ = in[1];
  from_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
  auto first = take(
      "peer_id", [](const nlohmann::json&) { return true; }, 10s);
  // A missing or non-string "peer" leaves peer_id_ empty, so ok() is false.
  if (first && (*first)["peer"].is_string()) peer_id_ = (*first)["peer"].get<std::string>();
}

ProbePeer::~ProbePeer() {
  if (pid_ > 0) {
    (void)send({{"cmd", "quit"}});
    if (to_ >= 0) ::close(to_);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
      // With WNOHANG the result is 0 while the child still runs.
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(100ms);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } else if (to_ >= 0) {
    ::close(to_);
  }
  // The probe's end closes its output, which ends the reader.
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, because the reader uses this descriptor until it returns.
  if (from_ >= 0) ::close(from_);
}

// A pipe may accept part of a line, so the loop writes on from where it stopped. Calls must not
// overlap, or their lines could mix.
bool ProbePeer::send(const nlohmann::json& command) {
  if (to_ < 0) return false;
  const std::string line = command.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(to_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ProbePeer::read_loop() {
  std::string buffer;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A read can end in the middle of a line; the tail stays in the buffer until the next read
    // completes it.
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto event = nlohmann::json::parse(buffer.substr(start, nl - start), nullptr, false);
      // Parsing without exceptions gives a discarded value for bad JSON, which is no object, so
      // stray output is skipped.
      if (!event.is_object() || !event.contains("event")) continue;
      std::lock_guard guard(lock_);
      if (events_.size() >= kKeptEvents) events_.pop_front();
      events_.push_back(std::move(event));
      arrived_.notify_all();
    }
    buffer.erase(0, start);
  }
}

// Events passed over stay queued in order for later calls. Since match runs with lock_ held, it
// must not call take on the same probe.
std::optional<nlohmann::json> ProbePeer::take(const std::string& name,
                                              const std::function<bool(const nlohmann::json&)>& match,
                                              Clock::duration limit) {
  std::unique_lock guard(lock_);
  // One deadline for the whole call: events that do not match wake the wait but do not extend it.
  const auto give_up = Clock::now() + limit;
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["event"] == name && match(*it)) {
        nlohmann::json event = std::move(*it);
        events_.erase(it);
        return event;
      }
    }
    if (arrived_.wait_until(guard, give_up) == std::cv_status::timeout) return std::nullopt;
  }
}

}  // namespace quorbelle::desktop::testing
