/*
 * Checks the pipe's flow control and its reset, with both ends driven by coroutines on one Runner.
 */
#include "p2p/multistream/duplex_pipe.h"

#include <gtest/gtest.h>

#include "p2p/multistream/test_util.h"

namespace p2p::testing {
namespace {

using quorbelle::Bytes;
using quorbelle::Result;
using quorbelle::io::Task;

// The 100000 bytes are a hundred times the capacity, so the writer has to wait for the reader
// repeatedly.
TEST(DuplexPipe, BoundedBufferStillDeliversEverythingInOrder) {
  Runner r;
  auto pipe = duplex_pipe(r.executor(), 1000);
  auto& a = pipe.first;
  auto& b = pipe.second;
  Bytes data(100000);
  // The pattern repeats every 256 bytes, which does not divide 1000, so a lost or repeated full
  // buffer would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  quorbelle::Status sent;
  Result<Bytes> got = Bytes{};
  r.spawn([&]() -> Task<quorbelle::Status> {
    auto st = co_await a->write_all(data);
    if (!st) co_return st;
    co_return co_await a->close_write();
  }, &sent);
  r.spawn(quorbelle::io::read_to_end(*b, 1 << 20), &got);
  r.run();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

// Nothing is ever written, so only the reset can end the read.
TEST(DuplexPipe, ResetFailsTheWaitingPeer) {
  Runner r;
  auto pipe = duplex_pipe(r.executor(), 16);
  auto& a = pipe.first;
  auto& b = pipe.second;
  Result<std::size_t> read = std::size_t{0};
  std::uint8_t buf[4];
  r.spawn(b->read_some(buf), &read);
  r.spawn([&]() -> Task<void> {
    a->reset();
    co_return;
  });
  r.run();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), quorbelle::ErrorCode::kClosed);
}

}  // namespace
}  // namespace p2p::testing
