#include "core/io/memory_pipe.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorbelle::io {

// One direction of a pipe. The reader parks on `waiter` while it is empty; the
// writer cancels the timer to wake it.
struct MemoryStream::Channel {
  Bytes data;             // everything ever written, kept for written()
  std::size_t offset = 0; // first byte not yet read
  bool closed = false;
  std::optional<boost::asio::steady_timer> waiter;

  void wake() {
    if (waiter) waiter->cancel();
  }
};

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> MemoryStream::pipe() {
  auto ab = std::make_shared<Channel>();
  auto ba = std::make_shared<Channel>();
  return {std::make_shared<MemoryStream>(ba, ab), std::make_shared<MemoryStream>(ab, ba)};
}

std::shared_ptr<MemoryStream> MemoryStream::reading(ByteView input) {
  auto in = std::make_shared<Channel>();
  in->data.assign(input.begin(), input.end());
  in->closed = true;
  return std::make_shared<MemoryStream>(in, std::make_shared<Channel>());
}

MemoryStream::MemoryStream(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
    : in_(std::move(in)), out_(std::move(out)) {}

// Dropping an end without closing leaves the peer waiting, as a real stream
// would until a reset; tests close explicitly.
MemoryStream::~MemoryStream() = default;

namespace {

// Parks until the writer cancels the channel's timer (data or close).
Task<void> wait_for_writer(std::optional<boost::asio::steady_timer>& waiter) {
  auto executor = co_await boost::asio::this_coro::executor;
  waiter.emplace(executor, std::chrono::steady_clock::time_point::max());
  co_await waiter->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  waiter.reset();
}

}  // namespace

Task<Result<std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  while (in_->offset == in_->data.size() && !in_->closed) co_await wait_for_writer(in_->waiter);
  const std::size_t available = in_->data.size() - in_->offset;
  const std::size_t n = std::min({buffer.size(), available, read_chunk_});
  if (n > 0) std::memcpy(buffer.data(), in_->data.data() + in_->offset, n);
  in_->offset += n;
  bytes_read_ += n;
  co_return n;
}

Task<Status> MemoryStream::write_all(ByteView data) {
  if (out_->closed) co_return Error(ErrorCode::kClosed, "stream closed for writing");
  const std::size_t room = write_limit_ > out_->data.size() ? write_limit_ - out_->data.size() : 0;
  const std::size_t n = std::min(room, data.size());
  out_->data.insert(out_->data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  out_->wake();
  if (n < data.size()) co_return Error(ErrorCode::kWriteZero, "write zero");
  co_return Status{};
}

Task<Status> MemoryStream::close_write() {
  out_->closed = true;
  out_->wake();
  co_return Status{};
}

const Bytes& MemoryStream::written() const { return out_->data; }
bool MemoryStream::write_closed() const { return out_->closed; }

}  // namespace quorbelle::io
