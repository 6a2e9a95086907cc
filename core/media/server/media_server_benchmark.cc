// The media server beside simpler ways to move the same bytes, ratios from one
// run:
//   /media/ throughput of one large file beside a minimal server that delivers
//   the same file by plain read() and write() (no sendfile) over the same
//   loopback to the same client; the page-cache read rate and a bare sendfile
//   are printed beside them for information;
//   small-thumbnail requests per second, 64 clients, beside a minimal Beast
//   server answering the same bytes;
//   HLS cache hits per second, 64 clients.
// Each comparison alternates its sides over several rounds and keeps each
// side's best round, so a burst of load from elsewhere on the machine does not
// fall on one side only.
// QB_BENCH_MEDIA_MIB sets the large file's size (default 1024);
// QB_BENCH_MEDIA_ONLY names the parts to run ("media", "thumbs", "hls", comma
// separated; default all), and QB_BENCH_MEDIA_SIDE=ours|theirs runs only one
// side of each comparison (for a profiler). Loopback only.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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

bool part_wanted(const char* name) {
  const char* only = std::getenv("QB_BENCH_MEDIA_ONLY");
  if (!only || !*only) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

// Which sides of a comparison run: both unless QB_BENCH_MEDIA_SIDE names one.
bool side_wanted(const char* side) {
  const char* only = std::getenv("QB_BENCH_MEDIA_SIDE");
  return !only || !*only || std::strcmp(only, side) == 0;
}

// Reads a whole response; the number of bytes.
std::size_t fetch(std::uint16_t port, const std::string& request) {
  const int fd = fixture::connect_loopback(port);
  if (fd < 0) return 0;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // One buffer per client thread, never cleared: clearing (and faulting in) a
  // fresh megabyte per client would cost the clients more than the small
  // answers they measure. 1 MiB reads for the large file, the same for every
  // server.
  constexpr std::size_t kRead = 1 << 20;
  thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kRead);
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf.get(), kRead, 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// The whole process's CPU time (clients and servers), in seconds.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rate {
  double per_second = 0;
  // CPU time of the whole process per request. The clients cost the same
  // whichever server they ask, so a difference between two servers is theirs;
  // unlike the rate it hardly moves with the machine's load.
  double cpu_us_per_request = 0;
};

// Requests per second of `clients` threads sending `per_client` requests each.
Rate rate(std::uint16_t port, const std::string& request, int clients, int per_client, std::size_t expect) {
  std::atomic<int> wrong{0};
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_client; ++i) wrong += fetch(port, request) != expect;
    });
  }
  for (auto& t : threads) t.join();
  const double s = seconds_since(t0);
  const double cpu = process_cpu_seconds() - cpu0;
  if (wrong) std::printf("  (%d answers of the wrong size)\n", wrong.load());
  const double n = static_cast<double>(clients) * per_client;
  return {n / s, cpu * 1e6 / n};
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

// The same bytes without sendfile: plain reads of the file in pieces of
// `piece` bytes, each written whole to the connection with a blocking send, one
// connection at a time. This is what a server that does not hand the file to
// the kernel gets over the same loopback.
class PlainCopyServer {
 public:
  PlainCopyServer(fs::path file, int rounds, std::size_t piece)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, file = std::move(file), rounds, piece] {
      std::vector<char> buf(piece);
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
  plain();  // warm the page cache for all
  constexpr int kRounds = 7;
  const bool ours = side_wanted("ours");
  const bool theirs = side_wanted("theirs");
  const int their_rounds = theirs ? kRounds : 0;
  RawSendfileServer raw(file, their_rounds);
  // The plain server with 64 KiB pieces and with 256 KiB pieces, so the goal is
  // measured against the better of the two whatever the media server's own
  // piece (kMediaServerFilePiece) is.
  constexpr std::size_t kLargePiece = 256 * 1024;
  PlainCopyServer copy64(file, their_rounds, 64 * 1024);
  PlainCopyServer copy256(file, their_rounds, kLargePiece);
  constexpr double kNever = 1e9;
  double t_plain = kNever, t_server = kNever, t_raw = kNever, t_copy64 = kNever, t_copy256 = kNever;
  auto timed = [](double& best, auto&& fn) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  };
  for (int round = 0; round < kRounds; ++round) {
    // The order turns each round, so no side always runs right after another.
    for (int step = 0; step < 5; ++step) {
      switch ((round + step) % 5) {
        case 0:
          if (theirs) timed(t_plain, plain);
          break;
        case 1:
          if (theirs) timed(t_raw, [&] { (void)fetch(raw.port(), ""); });
          break;
        case 2:
          if (theirs) timed(t_copy64, [&] { (void)fetch(copy64.port(), ""); });
          break;
        case 3:
          if (theirs) timed(t_copy256, [&] { (void)fetch(copy256.port(), ""); });
          break;
        default:
          if (ours) {
            timed(t_server, [&] {
              const std::size_t got = fetch(fx.port(), fixture::get_request(fx.port(), "/media/" + cid));
              if (got < size) std::printf("  short answer: %zu bytes\n", got);
            });
          }
      }
    }
  }
  const double mb = static_cast<double>(size) / 1048576.0;
  const double t_copy = std::min(t_copy64, t_copy256);
  std::printf("  plain reads of the file (64 KiB), no network   %8.0f MiB/s\n", mb / t_plain);
  std::printf("  raw loopback sendfile, no HTTP                 %8.0f MiB/s\n", mb / t_raw);
  std::printf("  plain read()+write() server, 64 KiB pieces     %8.0f MiB/s\n", mb / t_copy64);
  std::printf("  plain read()+write() server, %3zu KiB pieces    %8.0f MiB/s\n", kLargePiece / 1024, mb / t_copy256);
  std::printf("  media server, %3zu KiB pieces                   %8.0f MiB/s\n", kMediaServerFilePiece / 1024,
              mb / t_server);
  std::printf("  ratio media server / plain read()+write() server (the better one): %.2f (goal >= 0.8)\n",
              t_copy / t_server);
  if constexpr (kMediaServerFilePiece == 64 * 1024 || kMediaServerFilePiece == kLargePiece) {
    std::printf("  ratio media server / plain read()+write() server of the same %zu KiB pieces: %.2f\n",
                kMediaServerFilePiece / 1024, (kMediaServerFilePiece == kLargePiece ? t_copy256 : t_copy64) / t_server);
  }
  std::printf("  ratio media server / page-cache reads without network: %.2f\n", t_plain / t_server);
  std::printf("  ratio media server / raw loopback sendfile: %.2f\n\n", t_raw / t_server);
  fs::remove(file);
}

struct Best {
  double per_second = 0;
  double cpu_us_per_request = 1e18;
  void add(const Rate& r) {
    per_second = std::max(per_second, r.per_second);
    cpu_us_per_request = std::min(cpu_us_per_request, r.cpu_us_per_request);
  }
};

// Alternates `ours` and `theirs` over `rounds` and keeps each one's best rate
// and least CPU per request.
std::pair<Best, Best> best_rates(int rounds, const std::function<Rate()>& ours, const std::function<Rate()>& theirs) {
  Best best_ours, best_theirs;
  for (int round = 0; round < rounds; ++round) {
    const bool ours_first = round % 2 == 0;
    if (ours_first && side_wanted("ours")) best_ours.add(ours());
    if (side_wanted("theirs")) best_theirs.add(theirs());
    if (!ours_first && side_wanted("ours")) best_ours.add(ours());
  }
  return {best_ours, best_theirs};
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
  constexpr int kRounds = 8;
  std::printf("Small thumbnails (%zu bytes), 64 clients, best of %d alternating rounds:\n", jpeg.size(), kRounds);
  auto [ours, theirs] = best_rates(
      kRounds, [&] { return rate(fx.port(), request, 64, 50, expect); },
      [&] { return rate(beast.port(), beast_request, 64, 50, beast_expect); });
  std::printf("  media server           %8.0f requests/s  %6.1f us CPU per request (clients included)\n", ours.per_second,
              ours.cpu_us_per_request);
  std::printf("  minimal Beast server   %8.0f requests/s  %6.1f us CPU per request (clients included)\n",
              theirs.per_second, theirs.cpu_us_per_request);
  std::printf("  ratio: %.2f (goal >= 1.0); CPU per request beside the Beast server's: %.2f\n\n",
              ours.per_second / theirs.per_second, ours.cpu_us_per_request / theirs.cpu_us_per_request);
}

void bench_hls_hits(fixture::ServerFixture& fx) {
  const std::string key(64, 'd');
  {
    auto locked = fx.hls_cache()->mutex.try_lock();
    fx.hls_cache()->cache.insert(key, Bytes(256 * 1024, 7));
  }
  const std::string request = fixture::get_request(fx.port(), "/hls/" + std::string(64, 'e') + "/seg_" + key + ".m4s");
  const std::size_t expect = fetch(fx.port(), request);
  std::printf("HLS cache hits (256 KiB segment), 64 clients, best of 3 rounds:\n");
  double best = 0;
  for (int round = 0; round < 3; ++round) best = std::max(best, rate(fx.port(), request, 64, 100, expect).per_second);
  std::printf("  %8.0f hits/s\n\n", best);
}

}  // namespace

int main() {
  // The runtime the server ships with.
  fixture::ServerFixture fx(
      {.manual_clock = false, .threads = media_server_worker_threads(runtime::processor_count())});
  if (part_wanted("media")) bench_large_file(fx);
  if (part_wanted("thumbs")) bench_thumbnails(fx);
  if (part_wanted("hls")) bench_hls_hits(fx);
  return 0;
}
