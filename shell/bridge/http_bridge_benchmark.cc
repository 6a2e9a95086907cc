// Round trip of a trivial invoke over the page bridge (POST /invoke on one
// keep-alive connection) beside a bare Beast HTTP echo server on the same
// machine in the same run: median of 1,000 each, and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "core/runtime/lanes.h"
#include "core/runtime/runtime.h"
#include "shell/bridge/http_bridge.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace quorbelle;

namespace {

// Timed round trips per pass; median_us runs 50 more ahead of them that it does not record.
constexpr int kRounds = 1000;

// Serves one connection until a read or write fails. as_tuple delivers the error as a value, so a
// client that hangs up ends the loop through co_return and not through an exception.
runtime::Task<void> echo_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Outlives the loop because a read may take in bytes past the end of one request; they stay here
  // for the next.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = req.body();
    res.keep_alive(true);
    // Must follow the body: it derives Content-Length from it, which tells the client where the
    // answer ends on a connection that stays open.
    res.prepare_payload();
    auto [wec, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Holds the acceptor by reference, so main keeps it alive; closing it makes the pending accept
// fail, which ends the loop.
runtime::Task<void> echo_accept(tcp::acceptor& acceptor, runtime::Executor ex) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    runtime::spawn(ex, echo_session(std::move(socket)));
  }
}

// Uses blocking calls on one connection, so a request leaves only after the previous answer is in:
// this times latency, not throughput.
double median_us(std::uint16_t port, const std::string& target, const std::string& token) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::vector<double> times;
  beast::flat_buffer buf;
  for (int i = 0; i < kRounds + 50; ++i) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!token.empty()) req.set(shell::kTokenHeader, token);
    req.body() = "{}";
    req.prepare_payload();
    // The clock starts once the request is built, so only writing, serving and reading count.
    auto t0 = std::chrono::steady_clock::now();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    auto t1 = std::chrono::steady_clock::now();
    if (res.result_int() != 200) std::fprintf(stderr, "unexpected status %u\n", res.result_int());
    // Rounds 0 to 49 warm up the connection and the server; rounds 50 to 1049 give the 1,000
    // samples.
    if (i >= 50) times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Only the middle element needs its sorted place: with 1,000 samples that is index 500, the
  // upper of the two middle values.
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  runtime::Runtime rt(2, 2);
  shell::EventHub hub;
  auto trivial = [](std::string, std::string) -> runtime::Task<shell::CommandReply> {
    co_return shell::CommandReply::value("null");
  };
  auto bridge = shell::HttpBridge::start(rt.executor(), trivial, hub, {});
  if (!bridge) return 1;
  // The same bridge with its connections on lanes, as the application serves them.
  shell::HttpBridgeOptions on_lanes;
  on_lanes.lanes = runtime::start_lanes(rt, 2);
  auto laned = shell::HttpBridge::start(rt.executor(), trivial, hub, on_lanes);
  if (!laned) return 1;

  // Port 0 lets the system choose a free port, read back below. The strand serializes the accept
  // loop with the close at the end.
  tcp::acceptor acceptor(asio::make_strand(rt.executor()), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t echo_port = acceptor.local_endpoint().port();
  runtime::spawn_on(acceptor.get_executor(), echo_accept(acceptor, rt.executor()));

  double echo = median_us(echo_port, "/echo", "");
  double invoke = median_us((*bridge)->port(), "/invoke/get_app_version", (*bridge)->token());
  double invoke_lanes = median_us((*laned)->port(), "/invoke/get_app_version", (*laned)->token());
  // A second echo pass after the bridge passes shows drift during the run. The ratios divide by
  // the faster pass: echo 40 and 50 with invoke 60 gives 1.50.
  double echo2 = median_us(echo_port, "/echo", "");
  std::printf("bare Beast echo: median %.1f us (second pass %.1f us)\n", echo, echo2);
  std::printf("bridge invoke:   median %.1f us (connections on lanes: %.1f us)\n", invoke, invoke_lanes);
  std::printf("ratio invoke / echo: %.2f (goal <= 2); on lanes: %.2f\n", invoke / std::min(echo, echo2),
              invoke_lanes / std::min(echo, echo2));
  // Closed on its strand, and waited for: the acceptor goes before the runtime.
  std::promise<void> closed;
  // The captured references stay valid because main blocks on the future until this handler has
  // set it.
  asio::post(acceptor.get_executor(), [&] {
    beast::error_code ec;
    acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  (*bridge)->stop();
  (*laned)->stop();
  return 0;
}
