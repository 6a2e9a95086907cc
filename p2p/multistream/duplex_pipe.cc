/*
 * Connects two in-memory stream ends through two shared Direction objects, one for each way the
 * bytes flow. An end reads from one direction and writes to the other, and its peer holds the same
 * two swapped. Readers and writers that cannot proceed sleep on a timer, and the other side
 * cancels it after changing the state. Sleepers recheck the state when they wake, so an extra
 * wake-up does no harm. There are no locks: the checks and the waits rely on both ends sharing one
 * single-threaded executor.
 */
#include "p2p/multistream/duplex_pipe.h"

#include <algorithm>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::testing {

using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::Result;
using quorbelle::Status;
using quorbelle::io::Task;

// Held by shared_ptr from both ends, from suspended operations and from reset handles, so it
// outlives whichever of them goes first.
struct DuplexPipeEnd::Direction {
  Direction(boost::asio::any_io_executor ex, std::size_t cap) : readable(ex), writable(ex), capacity(cap) {
  }
  std::deque<std::uint8_t> data;
  // Timers that never fire on their own: cancel() is the wake-up signal.
  boost::asio::steady_timer readable;
  boost::asio::steady_timer writable;
  std::size_t capacity;
  bool closed = false;   // writer closed: end of stream after the data
  bool broken = false;   // reset: every operation fails
};

namespace {
Task<void> wait(boost::asio::steady_timer& t) {
  // A far deadline rather than time_point::max(), whose distance from now overflows.
  t.expires_after(std::chrono::hours(24 * 365));
  // as_tuple hands the cancellation back as a value; without it each wake-up would throw.
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}
}  // namespace

DuplexPipeEnd::DuplexPipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
    : in_(std::move(in)), out_(std::move(out)) {}

DuplexPipeEnd::~DuplexPipeEnd() {
  // The peer sees end of stream on reads and a closed pipe on writes.
  out_->closed = true;
  out_->readable.cancel();
  // Broken rather than closed, so that a peer waiting for space gets an error instead of waiting
  // for a reader that is gone.
  in_->broken = true;
  in_->writable.cancel();
}

// Returns as soon as some bytes are there, up to the buffer size. Zero for a non-empty buffer
// means end of stream: the writer has closed and the queue is drained.
Task<Result<std::size_t>> DuplexPipeEnd::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  // The local copy keeps the direction alive if this end is destroyed while the read is suspended.
  auto in = in_;
  while (in->data.empty() && !in->closed && !in->broken) co_await wait(in->readable);
  // Tested before the data is copied, so a reset discards unread bytes, whereas a plain close lets
  // them be read first.
  if (in->broken) co_return Error(ErrorCode::kClosed, "connection reset");
  std::size_t n = std::min(buffer.size(), in->data.size());
  std::copy_n(in->data.begin(), n, buffer.begin());
  in->data.erase(in->data.begin(), in->data.begin() + static_cast<std::ptrdiff_t>(n));
  in->writable.cancel();
  co_return n;
}

// Copies in as much as fits, then waits for the reader to make room. With a capacity of 1000, a
// write of 2500 bytes goes in as 1000, 1000 and 500 if the reader drains the queue each time. The
// view is not copied up front, so the caller's bytes must stay valid until the write completes.
Task<Status> DuplexPipeEnd::write_all(quorbelle::ByteView data) {
  auto out = out_;
  while (!data.empty()) {
    if (out->broken) co_return Error(ErrorCode::kClosed, "connection reset");
    if (out->closed) co_return Error(ErrorCode::kClosed, "write after close");
    if (out->data.size() >= out->capacity) {
      co_await wait(out->writable);
      // Goes back to the top so that a reset or close during the wait is noticed before more is
      // written.
      continue;
    }
    std::size_t n = std::min(data.size(), out->capacity - out->data.size());
    out->data.insert(out->data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    out->readable.cancel();
  }
  co_return Status{};
}

Task<Status> DuplexPipeEnd::close_write() {
  out_->closed = true;
  out_->readable.cancel();
  co_return Status{};
}

namespace {
void break_direction(DuplexPipeEnd::Direction& d) {
  d.broken = true;
  d.readable.cancel();
  d.writable.cancel();
}
}  // namespace

void DuplexPipeEnd::reset() {
  break_direction(*in_);
  break_direction(*out_);
}

// Captures the directions, not this, which is why it still works after the end is destroyed.
std::function<void()> DuplexPipeEnd::reset_handle() {
  return [in = in_, out = out_] {
    break_direction(*in);
    break_direction(*out);
  };
}

std::pair<std::unique_ptr<DuplexPipeEnd>, std::unique_ptr<DuplexPipeEnd>> duplex_pipe(
    boost::asio::any_io_executor executor, std::size_t capacity) {
  auto a_to_b = std::make_shared<DuplexPipeEnd::Direction>(executor, capacity);
  auto b_to_a = std::make_shared<DuplexPipeEnd::Direction>(executor, capacity);
  // The same two directions are passed in swapped order: what one end writes is what the other
  // reads.
  return {std::make_unique<DuplexPipeEnd>(b_to_a, a_to_b), std::make_unique<DuplexPipeEnd>(a_to_b, b_to_a)};
}

}  // namespace p2p::testing
