/*
 * Checks a pair of streams over loopback: byte order, end of stream, the holding of small writes,
 * and the close and reset paths. Each test runs one coroutine to completion on its own io_context,
 * so the same task does the writing and the reading. A small write is only held when write_all
 * returns and normally leaves once that task suspends, often in its next read. Checks that nothing
 * has been sent yet must therefore come before the first co_await that suspends.
 */
#include "p2p/tcp/tcp_stream.h"

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/io/async_stream.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/segments_testing.h"

namespace p2p::tcp {
namespace {

namespace asio = boost::asio;
using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::ErrorCode;
using quorbelle::Status;

using testing::loopback_pair;
using testing::run;

TEST(TcpStream, MovesBytesBothWaysAndSeesEndOfStream) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  auto& b = pair.second;
  EXPECT_EQ(a->remote_endpoint(), b->local_endpoint());

  // 300000 bytes is above kHoldBelow (65536), so this write is sent directly instead of being
  // held.
  Bytes payload(300000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);

  auto body = [&]() -> quorbelle::io::Task<Bytes> {
    auto written = co_await a->write_all(payload);
    EXPECT_TRUE(written);
    auto closed = co_await a->close_write();
    EXPECT_TRUE(closed);
    auto got = co_await quorbelle::io::read_to_end(*b, 1 << 20);
    EXPECT_TRUE(got);
    // The reverse direction still works after our half is closed.
    auto answered = co_await b->write_all(quorbelle::as_bytes("pong"));
    EXPECT_TRUE(answered);
    std::uint8_t reply[4];
    auto read = co_await quorbelle::io::read_exact(*a, reply);
    EXPECT_TRUE(read);
    EXPECT_EQ(quorbelle::as_chars(reply), "pong");
    co_return got ? *got : Bytes{};
  };
  EXPECT_EQ(run(io, body()), payload);
}

// A large read must drain the read-ahead left by a small one before it touches the socket. If the
// first read fetches 4096 bytes, the reads of 1, 2 and 7 use 10 of them and the 40000-byte read
// returns just the other 4086.
TEST(TcpStream, SmallAndLargeReadsInterleavedKeepTheByteOrder) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  auto& b = pair.second;
  Bytes payload(200000);
  // i * 31 alone repeats every 256 bytes; the added term changes the pattern from one block to the
  // next, so a lost block shows up.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  auto body = [&]() -> quorbelle::io::Task<Bytes> {
    auto written = co_await a->write_all(payload);
    EXPECT_TRUE(written);
    auto closed = co_await a->close_write();
    EXPECT_TRUE(closed);
    Bytes got;
    const std::size_t sizes[] = {1, 2, 7, 40000, 3, 100000, 12};
    for (std::size_t i = 0;; ++i) {
      Bytes chunk(sizes[i % std::size(sizes)]);
      auto n = co_await b->read_some(chunk);
      EXPECT_TRUE(n);
      // No size in the table is zero, so a count of 0 can only mean end of stream.
      if (!n || *n == 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
  };
  EXPECT_EQ(run(io, body()), payload);
}

std::uint32_t data_segments_sent(TcpStream& s) { return testing::data_segments_sent(s.socket().native_handle()); }

// With Nagle on, a second small segment waits for the peer's acknowledgement of
// the first, which a peer waiting for both delays by 40 ms; so one turn's writes
// must leave as one segment.
TEST(TcpStream, WritesOfOneTurnLeaveAsOneSegment) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  auto& b = pair.second;
  auto body = [&]() -> quorbelle::io::Task<std::pair<std::string, std::uint32_t>> {
    // The kernel's counter runs for the life of the connection, so the test compares differences.
    const auto before = data_segments_sent(*a);
    Status st = co_await a->write_all(quorbelle::as_bytes("nonce-"));
    EXPECT_TRUE(st);
    st = co_await a->write_all(quorbelle::as_bytes("header-"));
    EXPECT_TRUE(st);
    const ByteView pieces[] = {quorbelle::as_bytes("frame"), {}, quorbelle::as_bytes("-payload")};
    st = co_await a->write_vectored(pieces);
    EXPECT_TRUE(st);
    // Nothing has left yet: the bytes go when this task yields.
    EXPECT_EQ(data_segments_sent(*a), before);
    // 6 + 7 + 5 + 8 bytes, the whole turn. Waiting for them suspends this task, which lets the
    // posted flush run.
    std::uint8_t got[26];
    st = co_await quorbelle::io::read_exact(*b, got);
    EXPECT_TRUE(st);
    co_return std::pair{std::string(quorbelle::as_chars(ByteView(got, sizeof got))), data_segments_sent(*a) - before};
  };
  auto [text, segments] = run(io, body());
  EXPECT_EQ(text, "nonce-header-frame-payload");
  EXPECT_EQ(segments, 1u);
}

TEST(TcpStream, HeldBytesGoBeforeALargeWriteAndBeforeTheEndOfStream) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  auto& b = pair.second;
  // 66536 bytes, past the holding limit, so the write goes out with the held "head" as its first
  // buffer.
  Bytes large(TcpStream::kHoldBelow + 1000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13);
  auto body = [&]() -> quorbelle::io::Task<Bytes> {
    Status st = co_await a->write_all(quorbelle::as_bytes("head"));
    EXPECT_TRUE(st);
    st = co_await a->write_all(large);
    EXPECT_TRUE(st);
    st = co_await a->write_all(quorbelle::as_bytes("tail"));
    EXPECT_TRUE(st);
    // "tail" is held again at this point; close_write has to send it before shutting down the
    // sending side.
    st = co_await a->close_write();
    EXPECT_TRUE(st);
    auto got = co_await quorbelle::io::read_to_end(*b, 1 << 20);
    EXPECT_TRUE(got);
    co_return got ? *got : Bytes{};
  };
  Bytes expected = quorbelle::to_bytes("head");
  expected.insert(expected.end(), large.begin(), large.end());
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(run(io, body()), expected);
}

// Nothing suspends between the write and close(), so the posted flush has not run and close() must
// hand the bytes to the socket itself.
TEST(TcpStream, CloseSendsWhatThisTurnWrote) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  auto& b = pair.second;
  auto body = [&]() -> quorbelle::io::Task<Bytes> {
    Status st = co_await a->write_all(quorbelle::as_bytes("last words"));
    EXPECT_TRUE(st);
    a->close();
    auto got = co_await quorbelle::io::read_to_end(*b, 100);
    EXPECT_TRUE(got);
    co_return got ? *got : Bytes{};
  };
  EXPECT_EQ(run(io, body()), quorbelle::to_bytes("last words"));
}

// wait_readable waits on the socket without filling the read-ahead, so all five bytes are still
// there for read_exact.
TEST(TcpStream, WaitReadableTakesNothing) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  auto& b = pair.second;
  auto body = [&]() -> quorbelle::io::Task<std::string> {
    EXPECT_FALSE(b->maybe_readable());
    Status st = co_await a->write_all(quorbelle::as_bytes("ready"));
    EXPECT_TRUE(st);
    st = co_await b->wait_readable();
    EXPECT_TRUE(st);
    EXPECT_TRUE(b->maybe_readable());
    std::uint8_t got[5];
    st = co_await quorbelle::io::read_exact(*b, got);
    EXPECT_TRUE(st);
    co_return std::string(quorbelle::as_chars(ByteView(got, sizeof got)));
  };
  EXPECT_EQ(run(io, body()), "ready");
}

// With nothing held, close_write goes straight to the shutdown; the later write is refused by its
// flag before it reaches the socket.
TEST(TcpStream, WriteAfterCloseWriteFails) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  auto body = [&]() -> quorbelle::io::Task<quorbelle::Status> {
    auto closed = co_await a->close_write();
    EXPECT_TRUE(closed);
    co_return co_await a->write_all(quorbelle::as_bytes("late"));
  };
  auto status = run(io, body());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), ErrorCode::kClosed);
}

// Closing with linger 0 sends a reset, which read_some reports as kClosed. An orderly end would be
// a successful read of 0 bytes.
TEST(TcpStream, ResetIsSeenAsAnErrorNotAsEndOfStream) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  auto& b = pair.second;
  auto body = [&]() -> quorbelle::io::Task<Result<std::size_t>> {
    a->reset();
    std::uint8_t buf[8];
    co_return co_await b->read_some(buf);
  };
  auto n = run(io, body());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), ErrorCode::kClosed);
  EXPECT_FALSE(a->is_open());
}

TEST(TcpStream, ClosedStreamRefusesReadsAndWrites) {
  asio::io_context io;
  auto pair = loopback_pair(io);
  auto& a = pair.first;
  a->close();
  a->close();  // idempotent
  auto body = [&]() -> quorbelle::io::Task<bool> {
    // The buffer must not be empty: read_some answers an empty one with 0 before it looks at the
    // socket.
    std::uint8_t buf[4];
    auto r = co_await a->read_some(buf);
    auto w = co_await a->write_all(quorbelle::as_bytes("x"));
    co_return !r && !w && r.error().code() == ErrorCode::kClosed;
  };
  EXPECT_TRUE(run(io, body()));
}

}  // namespace
}  // namespace p2p::tcp
