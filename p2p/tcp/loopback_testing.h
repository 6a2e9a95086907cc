#pragma once
// Test helpers: a connected pair of TCP streams on 127.0.0.1, a runner that
// drives an io_context until one coroutine finishes, and an io_context on a
// thread of its own (benchmarks put each node on one).
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/tcp/tcp_stream.h"

namespace p2p::tcp::testing {

inline std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> loopback_pair(
    boost::asio::io_context& io) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  return {std::make_unique<TcpStream>(std::move(client)), std::make_unique<TcpStream>(std::move(server))};
}

// Runs `task` on `io` until it completes and returns its value. Other work left
// on the context (reader tasks and the like) stays queued for the next run.
// A task still unfinished after `limit` is a hang: it throws, failing the test
// instead of blocking the whole suite.
template <class T>
T run(boost::asio::io_context& io, quorbelle::io::Task<T> task,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
  namespace asio = boost::asio;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not finish in time");
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

// An io_context that runs on its own thread until the loop is destroyed.
struct ThreadLoop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~ThreadLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// Runs `task` on the loop's thread and waits for its value.
template <class T>
T run_on(ThreadLoop& loop, quorbelle::io::Task<T> task) {
  return boost::asio::co_spawn(loop.io, std::move(task), boost::asio::use_future).get();
}

// Calls `f` on the loop's thread and waits for its value.
template <class F>
auto call_on(ThreadLoop& loop, F f) {
  std::promise<decltype(f())> p;
  boost::asio::post(loop.io, [&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      p.set_value();
    } else {
      p.set_value(f());
    }
  });
  return p.get_future().get();
}

}  // namespace p2p::tcp::testing
