// The media server beside simpler ways to move the same bytes, ratios from one
// run:
//   /media/ throughput of one large file beside plain reads of that file;
//   small-thumbnail requests per second, 64 clients, beside a minimal Beast
//   server answering the same bytes;
//   HLS cache hits per second, 64 clients.
// QB_BENCH_MEDIA_MIB sets the large file's size (default 1024). Loopback only.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/base/file_io.h"
#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/media/media_store.h"
#include "core/media/server/server_testing.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace quorbelle;
using namespace quorbelle::media;
using namespace quorbelle::media::server;
namespace fixture = quorbelle::media::server::testing;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads a whole response; the number of bytes.
std::size_t fetch(std::uint16_t port, const std::string& request) {
  const int fd = fixture::connect_loopback(port);
  if (fd < 0) return 0;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // One buffer per client thread: clearing a fresh one per request would cost
  // the clients more than the servers they measure.
  thread_local std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// Requests per second of `clients` threads sending `per_client` requests each.
double rate(std::uint16_t port, const std::string& request, int clients, int per_client, std::size_t expect) {
  std::atomic<int> wrong{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_client; ++i) wrong += fetch(port, request) != expect;
    });
  }
  for (auto& t : threads) t.join();
  const double s = seconds_since(t0);
  if (wrong) std::printf("  (%d answers of the wrong size)\n", wrong.load());
  return clients * per_client / s;
}

// The least a server can do: Beast reads the request, writes fixed bytes, closes.
class MinimalBeastServer {
 public:
  explicit MinimalBeastServer(std::string body) : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~MinimalBeastServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(s.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    http::response<http::string_body> res(http::status::ok, 11);
    res.set(http::field::content_type, "image/jpeg");
    res.body() = body_;
    res.prepare_payload();
    co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  std::string body_;
  asio::io_context io_{8};
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// What loopback TCP itself allows: one blocking sendfile of the whole file per
// connection, no HTTP. The media server cannot beat it.
class RawSendfileServer {
 public:
  RawSendfileServer(fs::path file, int rounds) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, file = std::move(file), rounds] {
      for (int i = 0; i < rounds; ++i) {
        boost::system::error_code ec;
        auto socket = acceptor_.accept(ec);
        if (ec) return;
        const int fd = ::open(file.c_str(), O_RDONLY);
        off_t at = 0;
        struct stat st {};
        ::fstat(fd, &st);
        while (at < st.st_size && ::sendfile(socket.native_handle(), fd, &at, static_cast<std::size_t>(st.st_size - at)) > 0) {
        }
        ::close(fd);
      }
    });
  }
  ~RawSendfileServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The same bytes without sendfile: plain 64 KiB reads of the file, each written
// to the connection, one connection at a time. This is what a server that does
// not hand the file to the kernel gets over the same loopback.
class PlainCopyServer {
 public:
  PlainCopyServer(fs::path file, int rounds) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, file = std::move(file), rounds] {
      std::vector<char> buf(65536);
      for (int i = 0; i < rounds; ++i) {
        boost::system::error_code ec;
        auto socket = acceptor_.accept(ec);
        if (ec) return;
        const int fd = ::open(file.c_str(), O_RDONLY);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
          if (::send(socket.native_handle(), buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(fd);
      }
    });
  }
  ~PlainCopyServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

void bench_large_file(fixture::ServerFixture& fx) {
  const char* env = std::getenv("QB_BENCH_MEDIA_MIB");
  const std::size_t mib = env ? static_cast<std::size_t>(std::atoll(env)) : 1024;
  std::printf("/media/ throughput, %zu MiB file:\n", mib);
  const std::string cid(64, 'b');
  const fs::path file = fx.data_dir() / "media" / cid;
  (void)create_media_dir(file.parent_path());
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < mib; ++i) (void)::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  }
  const std::size_t size = mib << 20;
  auto plain = [&] {
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(65536);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
  };
  plain();  // warm the page cache for both
  constexpr int kRounds = 3;
  RawSendfileServer raw(file, kRounds);
  PlainCopyServer copy(file, kRounds);
  double t_plain = 1e9, t_server = 1e9, t_raw = 1e9, t_copy = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    plain();
    t_plain = std::min(t_plain, seconds_since(t0));
    t0 = Clock::now();
    (void)fetch(raw.port(), "");
    t_raw = std::min(t_raw, seconds_since(t0));
    t0 = Clock::now();
    (void)fetch(copy.port(), "");
    t_copy = std::min(t_copy, seconds_since(t0));
    t0 = Clock::now();
    const std::size_t got = fetch(fx.port(), fixture::get_request(fx.port(), "/media/" + cid));
    t_server = std::min(t_server, seconds_since(t0));
    if (got < size) std::printf("  short answer: %zu bytes\n", got);
  }
  const double mb = static_cast<double>(size) / 1048576.0;
  std::printf("  plain reads of the file (64 KiB), no network  %8.0f MiB/s\n", mb / t_plain);
  std::printf("  plain reads written to loopback, no sendfile %8.0f MiB/s\n", mb / t_copy);
  std::printf("  raw loopback sendfile                        %8.0f MiB/s\n", mb / t_raw);
  std::printf("  server over loopback                         %8.0f MiB/s\n", mb / t_server);
  std::printf("  ratio server / plain reads over loopback: %.2f (goal >= 0.8)\n", t_copy / t_server);
  std::printf("  ratio server / plain reads without network: %.2f\n", t_plain / t_server);
  std::printf("  ratio server / raw loopback sendfile: %.2f\n\n", t_raw / t_server);
  fs::remove(file);
}

void bench_thumbnails(fixture::ServerFixture& fx) {
  Image img;
  img.width = 200;
  img.height = 150;
  img.format = PixelFormat::kRgb8;
  img.pixels.assign(200 * 150 * 3, 120);
  const Bytes jpeg = encode_jpeg(img, 75).value();
  const std::string cid(64, 'c');
  (void)create_media_dir(fx.data_dir() / "thumbs");
  (void)write_file_atomic(fx.data_dir() / "thumbs" / cid, jpeg);
  const std::string body(jpeg.begin(), jpeg.end());
  const std::string request = fixture::get_request(fx.port(), "/thumb/" + cid);
  const std::size_t expect = fetch(fx.port(), request);
  MinimalBeastServer beast(body);
  const std::string beast_request = fixture::get_request(beast.port(), "/thumb/" + cid);
  const std::size_t beast_expect = fetch(beast.port(), beast_request);
  std::printf("Small thumbnails (%zu bytes), 64 clients:\n", jpeg.size());
  const double ours = rate(fx.port(), request, 64, 200, expect);
  const double theirs = rate(beast.port(), beast_request, 64, 200, beast_expect);
  std::printf("  media server           %8.0f requests/s\n", ours);
  std::printf("  minimal Beast server   %8.0f requests/s\n", theirs);
  std::printf("  ratio: %.2f (goal >= 1.0)\n\n", ours / theirs);
}

void bench_hls_hits(fixture::ServerFixture& fx) {
  const std::string key(64, 'd');
  {
    auto locked = fx.hls_cache()->mutex.try_lock();
    fx.hls_cache()->cache.insert(key, Bytes(256 * 1024, 7));
  }
  const std::string request = fixture::get_request(fx.port(), "/hls/" + std::string(64, 'e') + "/seg_" + key + ".m4s");
  const std::size_t expect = fetch(fx.port(), request);
  std::printf("HLS cache hits (256 KiB segment), 64 clients:\n");
  std::printf("  %8.0f hits/s\n\n", rate(fx.port(), request, 64, 100, expect));
}

}  // namespace

int main() {
  // The runtime the server ships with.
  fixture::ServerFixture fx({.manual_clock = false, .threads = kMediaServerWorkerThreads});
  bench_large_file(fx);
  bench_thumbnails(fx);
  bench_hls_hits(fx);
  return 0;
}
