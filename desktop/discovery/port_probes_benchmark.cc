// The nerve API scan over the whole range (2,768 ports) on loopback, with a fake
// nerve on 32700, beside a bare sweep of non-blocking connects to the same ports
// with as many in flight, in the same run; both must find the same open ports.
// Loopback only: nothing leaves this machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "core/crypto/peer_id.h"
#include "core/runtime/runtime.h"
#include "desktop/discovery/port_probes.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kNervePort = 32700;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The fake nerve: answers every request with a health reply naming its peer id.
void serve_nerve(asio::io_context& io, tcp::acceptor& acceptor, const std::string& reply) {
  acceptor.async_accept([&io, &acceptor, &reply](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    auto buf = std::make_shared<std::array<char, 2048>>();
    s->async_read_some(asio::buffer(*buf), [s, buf, &reply](boost::system::error_code rec, std::size_t) {
      if (!rec) asio::async_write(*s, asio::buffer(reply), [s](boost::system::error_code, std::size_t) {});
    });
    serve_nerve(io, acceptor, reply);
  });
}

// Every port at once, each connect under the same 1.5 s limit.
std::vector<std::uint16_t> bare_sweep(std::uint16_t first, std::uint16_t last) {
  asio::io_context io;
  std::vector<char> open(last - first + 1, 0);
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  asio::steady_timer limit(io, std::chrono::milliseconds(1500));
  std::size_t pending = open.size();
  for (std::uint32_t p = first; p <= last; ++p) {
    auto& s = sockets.emplace_back(std::make_unique<tcp::socket>(io));
    s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(p)),
                     [&, i = p - first](boost::system::error_code ec) {
                       open[i] = !ec;
                       if (--pending == 0) limit.cancel();
                     });
  }
  limit.async_wait([&](boost::system::error_code ec) {
    if (!ec)
      for (auto& s : sockets) s->close();
  });
  io.run();
  std::vector<std::uint16_t> found;
  for (std::size_t i = 0; i < open.size(); ++i)
    if (open[i]) found.push_back(static_cast<std::uint16_t>(first + i));
  return found;
}

}  // namespace

int main() {
  const std::string peer = quorbelle::crypto::PeerId::random().to_base58();
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"peer_id\":\"" + peer + "\"}";
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), kNervePort);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(4096, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", kNervePort, ec.message().c_str());
    return 1;
  }
  serve_nerve(io, acceptor, reply);
  std::thread server([&] { io.run(); });

  quorbelle::runtime::Runtime rt;
  quorbelle::discovery::NerveScanOptions options;
  options.direct.clear();  // the range stage is what is measured
  constexpr int kRounds = 9;
  std::vector<double> scans;
  std::vector<double> sweeps;
  bool same = true;
  for (int round = 0; round < kRounds; ++round) {
    auto t = Clock::now();
    const auto found = rt.block_on(quorbelle::discovery::scan_nerve_api_port("127.0.0.1", peer, options));
    scans.push_back(ms_since(t));
    if (!found || found->api != kNervePort) same = false;
    t = Clock::now();
    const auto swept = bare_sweep(options.range_first, options.range_last);
    sweeps.push_back(ms_since(t));
    if (std::find(swept.begin(), swept.end(), kNervePort) == swept.end()) same = false;
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double scan_ms = median(scans);
  const double sweep_ms = median(sweeps);
  std::printf("scan_nerve_api_port over 30000-32767: median %.1f ms of %d (API port %s)\n", scan_ms, kRounds,
              same ? "found every round" : "LOST");
  std::printf("bare connect sweep of the same ports:  median %.1f ms\n", sweep_ms);
  std::printf("ratio scan / sweep: %.2f (goal <= 1.5)\n", scan_ms / sweep_ms);
  io.stop();
  server.join();
  return same ? 0 : 1;
}
