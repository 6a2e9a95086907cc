// Start-up speed of the real quorbelle executable, as the page sees it:
//   1. the time from starting the process to its first answered invoke (POST
//      /invoke/get_app_version on the browser bridge it prints), median of a few
//      starts, each with a fresh data folder;
//   2. the round trip of that trivial invoke on the running node (median of 1,000
//      on one keep-alive connection) beside a bare Beast HTTP echo in this process,
//      in the same run, and their ratio.
//
// A whole node may talk to the network (mDNS, LAN broadcast, address lookups), so
// every instance runs inside a network namespace that this benchmark makes and
// removes: it has only a loopback and a veth pair of its own, no route out. Without
// root and the ip tool it refuses to run rather than start a node outside one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "core/testing/temp_dir.h"
#include "p2p/transport/netns_testing.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStarts = 5;
constexpr int kRounds = 1000;
constexpr int kWarmUp = 50;
constexpr auto kGiveUp = std::chrono::seconds(60);

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// One quorbelle process with --no-window, its standard output on a pipe.
class Instance {
 public:
  Instance(const std::filesystem::path& home, const std::filesystem::path& data) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    read_fd_ = out[0];
    std::vector<std::string> args = {QB_QUORBELLE_EXE, "--no-window", "--data-dir", data.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No display, no inherited settings: only the temporary home.
    std::string home_var = "HOME=" + home.string();
    char* envp[] = {home_var.data(), nullptr};
    const std::string err = (home / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    started_at_ = Clock::now();
    spawned_ = posix_spawn(&pid_, QB_QUORBELLE_EXE, &actions, nullptr, argv.data(), envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
  }
  ~Instance() {
    if (spawned_) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (read_fd_ >= 0) close(read_fd_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Clock::time_point started_at() const { return started_at_; }

  // The printed page address, split into port and token; nullopt after kGiveUp.
  std::optional<std::pair<std::uint16_t, std::string>> page_address() {
    const std::string prefix = "http://127.0.0.1:";
    const auto deadline = Clock::now() + kGiveUp;
    std::string buffer;
    while (spawned_ && Clock::now() < deadline) {
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
        const std::string line = buffer.substr(0, nl);
        const auto token_at = line.find("/?token=");
        if (!line.starts_with(prefix) || token_at == std::string::npos) continue;
        const int port = std::stoi(line.substr(prefix.size(), token_at - prefix.size()));
        return std::pair{static_cast<std::uint16_t>(port), line.substr(token_at + 8)};
      }
      pollfd p{read_fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;  // the process ended before printing it
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool spawned_ = false;
  int read_fd_ = -1;
  Clock::time_point started_at_;
};

// Trivial POSTs on one keep-alive connection, as the page makes them.
class Client {
 public:
  Client(std::uint16_t port, std::string token) : stream_(io_), port_(port), token_(std::move(token)) {}

  bool connect() {
    beast::error_code ec;
    stream_.socket().close(ec);
    stream_.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    return !ec;
  }

  // One request and its whole answer; the body, or nullopt on any failure.
  std::optional<std::string> post(const std::string& target) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::content_type, "application/json");
    if (!token_.empty()) req.set("X-Quorbelle-Token", token_);
    req.body() = "{}";
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return std::nullopt;
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res, ec);
    if (ec || res.result() != http::status::ok) return std::nullopt;
    return res.body();
  }

  // Median round trip of `target` in microseconds.
  std::optional<double> median_us(const std::string& target) {
    std::vector<double> times;
    for (int i = 0; i < kRounds + kWarmUp; ++i) {
      const auto t0 = Clock::now();
      if (!post(target)) return std::nullopt;
      const auto t1 = Clock::now();
      if (i >= kWarmUp) times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return median(std::move(times));
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::uint16_t port_;
  std::string token_;
};

// The bare echo: a Beast HTTP server that answers each request with its body,
// nothing else, on `threads` threads of its own. One thread is the plainest
// server; as many as the node's shared runtime has shows what its thread
// hand-offs cost apart from the bridge and the dispatcher.
class EchoServer {
 public:
  explicit EchoServer(unsigned threads)
      : io_(static_cast<int>(threads)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : stream(asio::make_strand(s.get_executor())) {
      stream.socket() = std::move(s);
    }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    void read() {
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->answer();
      });
    }
    void answer() {
      res = {http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = req.body();
      res.keep_alive(true);
      res.prepare_payload();
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->read();
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket))->read();
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct Figures {
  std::vector<double> to_address_ms, to_invoke_ms;
  std::optional<double> invoke_us, echo_us, echo_again_us, echo_pool_us;
  unsigned pool_threads = 0;
};

// Everything that touches a socket runs here, inside the namespace.
bool measure(Figures& out) {
  for (int i = 0; i < kStarts; ++i) {
    quorbelle::testing::TempDir home;
    Instance node(home.path(), home / "data");
    auto address = node.page_address();
    if (!address) {
      std::fprintf(stderr, "start %d: no page address within %llds\n", i + 1,
                   static_cast<long long>(kGiveUp.count()));
      return false;
    }
    const auto printed = Clock::now();
    Client client(address->first, address->second);
    std::optional<std::string> answer;
    while (!answer && Clock::now() < printed + kGiveUp) {
      if (client.connect()) answer = client.post("/invoke/get_app_version");
    }
    const auto answered = Clock::now();
    if (!answer || !answer->starts_with("{\"ok\":\"")) {
      std::fprintf(stderr, "start %d: get_app_version did not answer\n", i + 1);
      return false;
    }
    out.to_address_ms.push_back(ms_between(node.started_at(), printed));
    out.to_invoke_ms.push_back(ms_between(node.started_at(), answered));
    std::printf("start %d: page address after %.1f ms, first invoke answered after %.1f ms\n", i + 1,
                out.to_address_ms.back(), out.to_invoke_ms.back());

    if (i + 1 == kStarts) {
      // The last node stays up for the round-trip comparison.
      EchoServer echo(1);
      Client echo_client(echo.port(), "");
      if (!echo_client.connect()) return false;
      // The node's runtime has one thread per core.
      out.pool_threads = std::max(1u, std::thread::hardware_concurrency());
      EchoServer pool(out.pool_threads);
      Client pool_client(pool.port(), "");
      if (!pool_client.connect()) return false;
      out.echo_us = echo_client.median_us("/echo");
      out.invoke_us = client.median_us("/invoke/get_app_version");
      out.echo_pool_us = pool_client.median_us("/echo");
      out.echo_again_us = echo_client.median_us("/echo");
    }
  }
  return out.invoke_us && out.echo_us && out.echo_again_us && out.echo_pool_us;
}

}  // namespace

int main() {
  if (!p2p::testing::NetNamespace::available()) {
    std::fprintf(stderr, "needs root and the ip tool: a whole node runs only inside a network namespace\n");
    return 1;
  }
  p2p::testing::NetNamespace ns("qbstart" + std::to_string(getpid()), "10.77.41.1/24");
  if (!ns.ok()) {
    std::fprintf(stderr, "the network namespace could not be made\n");
    return 1;
  }
  Figures figures;
  bool ok = false;
  ns.start([&] { ok = measure(figures); }).join();
  if (!ok) return 1;
  std::printf("start to first answered invoke: median %.1f ms of %d starts (page address printed: median %.1f ms)\n",
              median(figures.to_invoke_ms), kStarts, median(figures.to_address_ms));
  const double echo = std::min(*figures.echo_us, *figures.echo_again_us);
  std::printf("bare Beast echo, 1 thread: median %.1f us (second pass %.1f us)\n", *figures.echo_us,
              *figures.echo_again_us);
  std::printf("bare Beast echo, %u threads: median %.1f us\n", figures.pool_threads, *figures.echo_pool_us);
  std::printf("quorbelle invoke get_app_version: median %.1f us\n", *figures.invoke_us);
  std::printf("ratio invoke / echo: %.2f (goal <= 2); against the echo on %u threads: %.2f\n",
              *figures.invoke_us / echo, figures.pool_threads, *figures.invoke_us / *figures.echo_pool_us);
  return 0;
}
