/*
 * Serves canned HTTP answers from one background thread, so connections are handled strictly one
 * after another. The constructor binds and listens before that thread starts; run() then waits for
 * either a connection or the stop byte, and serve() reads one request, records it and sends the
 * answer. The caller's thread and the server thread share the routes, the stalled paths and the
 * recorded requests under lock_. A path is looked up once its request has been read, so a route
 * must be set before the client asks for it.
 */
#include "desktop/state/testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace quorbelle::desktop::state::testing {

LoopbackHttpServer::LoopbackHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
  // addr for base_url().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses listen_fd_ and stop_pipe_ from its first poll.
  thread_ = std::thread([this] { run(); });
}

// The stop byte is never read, so it stays visible to both polls: a stalled serve() returns on it,
// then run() does too. The descriptors are closed only after the join, when the thread no longer
// uses them.
LoopbackHttpServer::~LoopbackHttpServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string LoopbackHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void LoopbackHttpServer::route(const std::string& path, std::string raw) {
  std::lock_guard guard(lock_);
  routes_[path] = std::move(raw);
}

void LoopbackHttpServer::serve_body(const std::string& path, const std::string& body) {
  route(path, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                          "Connection: close\r\n\r\n{}",
                          body.size(), body));
}

// A stall wins over a route for the same path. It also occupies the only server thread, so later
// connections wait behind it.
void LoopbackHttpServer::stall(const std::string& path) {
  std::lock_guard guard(lock_);
  stalled_[path] = true;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::vector<std::string> LoopbackHttpServer::bodies() const {
  std::lock_guard guard(lock_);
  return bodies_;
}

void LoopbackHttpServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /a HTTP/1.1" the first space is at 3, so start is 4, the next space is at 6 and the
  // path is "/a".
  const std::size_t start = request.find(' ') + 1;
  const std::string path = request.substr(start, request.find(' ', start) - start);
  // A request body (a POST) is read whole by its Content-Length and kept.
  const std::size_t head_end = request.find("\r\n\r\n") + 4;
  std::size_t body_length = 0;
  for (std::string_view name : {"Content-Length:", "content-length:"}) {
    const std::size_t at = request.find(name);
    if (at != std::string::npos && at < head_end) body_length = std::stoul(request.substr(at + name.size()));
  }
  while (request.size() < head_end + body_length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const std::string body = request.substr(head_end, body_length);
  std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  bool stall = false;
  {
    // Recorded before anything is sent, so a client that has its answer already finds its request
    // in requests(). The answer is copied out and sent without the lock.
    std::lock_guard guard(lock_);
    requests_.push_back(path);
    bodies_.push_back(body);
    if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
    stall = stalled_.count(path) > 0;
  }
  if (stall) {
    // Hold the connection until the client gives up or the server stops.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      if (fds[1].revents != 0) return;
      if (::read(fd, buf, sizeof buf) <= 0) return;
    }
    return;
  }
  std::size_t done = 0;
  while (done < answer.size()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return; a SIGPIPE would end the
    // whole test process.
    const ssize_t n = ::send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace quorbelle::desktop::state::testing
