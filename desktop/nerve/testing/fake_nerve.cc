/*
 * A small threaded HTTP/1.1 server for tests that listens on a loopback address. The constructor
 * binds the socket and starts an acceptor thread, which gives each connection a worker; the worker
 * reads one request, records it, picks the answer set for its path, writes it and closes. Answers,
 * recorded requests, open descriptors and the stop flag are shared under one lock, while reads and
 * writes on a connection run without it. The destructor sets the flag, wakes whatever is blocked
 * and joins the threads before it closes the listening socket.
 */
#include "desktop/nerve/testing/fake_nerve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace quorbelle::desktop::nerve::testing {
namespace {

// A status not listed, such as 302 or 307, gets a filler phrase; clients act on the number.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return; otherwise SIGPIPE could end the test
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FakeNerve::FakeNerve() : FakeNerve(0) {}

FakeNerve::FakeNerve(std::uint16_t port, std::string ip) : ip_(std::move(ip)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("fake nerve: not a loopback address");
  }
  addr.sin_port = htons(port);
  // A port given by the test may still hold the connections of a nerve just gone.
  const int reuse = 1;
  if (listen_fd_ >= 0) (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake nerve: cannot listen");
  }
  // getsockname has written the bound address back into addr, so a requested port 0 is replaced by
  // the one the system chose.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeNerve::~FakeNerve() {
  {
    // Under the lock, each accepted connection is either already in open_fds_ and shut down here,
    // or is closed by accept_loop once it sees the flag.
    std::lock_guard guard(lock_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor goes first because it is what adds to workers_; afterwards the list no longer
  // changes. The lock is not held here, since each worker needs it to finish.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

std::string FakeNerve::base_url() const { return fmt::format("http://{}:{}", ip_, port_); }
std::string FakeNerve::host_port() const { return fmt::format("{}:{}", ip_, port_); }

void FakeNerve::on(const std::string& path, FakeAnswer answer) {
  std::lock_guard guard(lock_);
  standing_[path] = std::move(answer);
}

void FakeNerve::script(const std::string& path, std::vector<FakeAnswer> answers) {
  std::lock_guard guard(lock_);
  // Repeated calls extend the queue, whereas on() replaces its answer.
  for (auto& a : answers) scripted_[path].push_back(std::move(a));
}

void FakeNerve::handle(const std::string& path, std::function<FakeAnswer(const FakeRequest&)> fn) {
  std::lock_guard guard(lock_);
  handlers_[path] = std::move(fn);
}

std::vector<FakeRequest> FakeNerve::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::vector<std::string> FakeNerve::targets(const std::string& path) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r.target);
  }
  return out;
}

std::size_t FakeNerve::count(const std::string& path) const { return targets(path).size(); }

void FakeNerve::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard guard(lock_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard inner(lock_);
      // Taken off the list before the close and under the same lock: the number can be reused at
      // once, and the destructor must not shut down a descriptor that now belongs to something
      // else.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
    });
  }
}

bool FakeNerve::pause(std::chrono::milliseconds how_long) {
  std::unique_lock guard(lock_);
  // True when the full time passed, false as soon as the nerve is stopping.
  return !stopping_cv_.wait_for(guard, how_long, [this] { return stopping_; });
}

// A handler wins over scripted answers, and those over the standing one; a used-up script falls
// through to the standing answer.
FakeAnswer FakeNerve::answer_for(const FakeRequest& request) {
  std::function<FakeAnswer(const FakeRequest&)> fn;
  {
    std::lock_guard guard(lock_);
    requests_.push_back(request);
    if (auto h = handlers_.find(request.path); h != handlers_.end()) {
      fn = h->second;
    } else if (auto q = scripted_.find(request.path); q != scripted_.end() && !q->second.empty()) {
      FakeAnswer a = std::move(q->second.front());
      q->second.pop_front();
      return a;
    } else if (auto s = standing_.find(request.path); s != standing_.end()) {
      return s->second;
    } else {
      return FakeAnswer{.status = 404};
    }
  }
  // Called with the lock released, so a handler may use the nerve's own methods without a
  // deadlock.
  return fn(request);
}

void FakeNerve::serve(int fd) {
  std::string data;
  char buf[16384];
  while (data.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = data.find("\r\n\r\n") + 4;
  FakeRequest request;
  const std::size_t sp1 = data.find(' ');
  const std::size_t sp2 = data.find(' ', sp1 + 1);
  request.method = data.substr(0, sp1);
  request.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  std::size_t body_length = 0;
  // The match must lie inside the head, as part of the body may already be in data. With neither
  // spelling present the body counts as empty.
  for (std::string_view name : {"Content-Length:", "content-length:"}) {
    const std::size_t at = data.find(name);
    if (at != std::string::npos && at < head_end) body_length = std::stoul(data.substr(at + name.size()));
  }
  while (data.size() < head_end + body_length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  request.body = data.substr(head_end, body_length);
  const FakeAnswer answer = answer_for(request);
  // Nothing is sent, so the client runs into its own time limit; the long pause ends early when
  // the nerve is destroyed.
  if (answer.stall) {
    (void)pause(std::chrono::hours(1));
    return;
  }
  if (answer.delay.count() > 0 && !pause(answer.delay)) return;
  const std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n",
      answer.status, reason(answer.status), answer.body.size(), answer.headers);
  if (answer.split && answer.body.size() > 1) {
    if (!send_all(fd, head)) return;
    const std::size_t half = answer.body.size() / 2;
    if (!send_all(fd, std::string_view(answer.body).substr(0, half))) return;
    if (!pause(std::chrono::milliseconds(50))) return;
    if (!send_all(fd, std::string_view(answer.body).substr(half))) return;
  } else if (!send_all(fd, head + answer.body)) {
    // One write: a reader that looks at the first segment only sees the whole answer.
    return;
  }
  ::shutdown(fd, SHUT_WR);
  // Reads until the client closes, because closing with unread input can reset the connection and
  // cost the client the end of the answer.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace quorbelle::desktop::nerve::testing
