/*
 * Serves each inbound stream with its own task, which writes every chunk back before reading the
 * next, and provides the client side that sends a payload and gathers the reply.
 */
#include "p2p/swarm/echo_behaviour.h"

#include <boost/asio/this_coro.hpp>

#include "core/runtime/runtime.h"
#include "p2p/swarm/swarm.h"

namespace p2p {

namespace asio = boost::asio;
using quorbelle::io::Task;

namespace {

Task<void> echo(std::shared_ptr<quorbelle::io::AsyncStream> stream) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await stream->read_some(buf);
    // A read error ends the loop as end of stream does, so the write side is still closed.
    if (!n || *n == 0) break;
    auto written = co_await stream->write_all(ByteView(buf.data(), *n));
    if (!written) co_return;
  }
  auto closed = co_await stream->close_write();
  (void)closed;
}

Task<void> send_all(std::shared_ptr<quorbelle::io::AsyncStream> stream, std::shared_ptr<const Bytes> data) {
  auto written = co_await stream->write_all(*data);
  if (!written) co_return;
  auto closed = co_await stream->close_write();
  (void)closed;
}

}  // namespace

void EchoBehaviour::on_inbound_stream(InboundStream in) {
  auto swarm = this->swarm();
  if (!swarm) return;
  ++served_;
  swarm->spawn(echo(std::shared_ptr<quorbelle::io::AsyncStream>(std::move(in.stream))));
}

Task<Result<Bytes>> send_and_collect(std::shared_ptr<quorbelle::io::AsyncStream> stream,
                                     std::shared_ptr<const Bytes> data, std::size_t limit) {
  auto executor = co_await asio::this_coro::executor;
  // Sending must overlap reading: echo stops reading while its own write is blocked, so a large
  // payload sent first could stall both ends.
  quorbelle::runtime::spawn_on(executor, send_all(stream, data));
  co_return co_await quorbelle::io::read_to_end(*stream, limit);
}

}  // namespace p2p
