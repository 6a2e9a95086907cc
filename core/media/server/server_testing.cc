/*
 * Runs a whole media server on the loopback interface and talks to it over blocking sockets. The
 * fixture opens a real store, hands the server the sending ends of three channels and keeps the
 * receiving ends, so a test can read what the server asked for. Requests go out as raw bytes, and
 * everything read back comes as one string. When the server waits on the manual clock, the request
 * runs on a second thread while the caller's thread moves the clock. The server is stopped before
 * the runtime it runs on is destroyed.
 */
#include "core/media/server/server_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace quorbelle::media::server::testing {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_request(std::uint16_t port, std::string_view request, std::chrono::seconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "connect failed";
  timeval tv{};
  tv.tv_sec = limit.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t off = 0;
  // send may take only part of the request, so the loop goes on from `off`. MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that would end the process, and what the server
  // answered before closing is still read below.
  while (off < request.size()) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string get_request(std::uint16_t port, std::string_view target, std::string_view extra) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port, extra);
}

ServerFixture::ServerFixture(Options options) {
  auto opened = store::Store::open(dir_.path() / "db", store::Store::Options{.processors = 2});
  if (!opened) throw std::runtime_error(opened.error().message());
  store_ = std::shared_ptr<store::Store>(std::move(*opened));
  cache_ = std::make_shared<SharedHlsCache>(kHlsCacheCapacity, clock_);
  auto [seek_tx, seek_rx] = runtime::unbounded_channel<SeekRequest>();
  auto [hls_tx, hls_rx] = runtime::unbounded_channel<std::string>();
  auto [debug_tx, debug_rx] = runtime::unbounded_channel<std::string>();
  seek_rx_ = std::move(seek_rx);
  hls_rx_ = std::move(hls_rx);
  debug_rx_ = std::move(debug_rx);
  MediaServerContext ctx;
  ctx.store = store_;
  ctx.data_dir = dir_.path();
  ctx.seek_tx = std::move(seek_tx);
  ctx.hls_fetch_tx = std::move(hls_tx);
  ctx.hls_cache = cache_;
  ctx.debug_fetch_tx = std::move(debug_tx);
  ctx.page_origin = std::string(kPageOrigin);
  ctx.debug_fetch_enabled = options.debug_fetch;
  // Only the context's clock follows the option; the HLS cache above is built on the manual clock
  // either way.
  ctx.clock = options.manual_clock ? static_cast<runtime::Clock*>(&clock_) : &runtime::system_clock();
  runtime_ = std::make_unique<runtime::Runtime>(options.threads, options.threads * 2);
  auto listener = MediaListener::bind_loopback();
  if (!listener) throw std::runtime_error(listener.error().message());
  auto started = MediaServer::start(*runtime_, std::move(*listener), std::move(ctx), options.limits);
  if (!started) throw std::runtime_error(started.error().message());
  server_ = std::move(*started);
}

ServerFixture::~ServerFixture() {
  server_->stop();
  server_.reset();
  runtime_.reset();
}

std::string ServerFixture::request_driven(std::string_view request) {
  // The thread gets its own copy of the request, and this thread stays free to advance the clock;
  // a direct call would block here with nobody moving it.
  auto work = std::async(std::launch::async, [port = port(), r = std::string(request)] { return raw_request(port, r); });
  return drive(work);
}

}  // namespace quorbelle::media::server::testing
