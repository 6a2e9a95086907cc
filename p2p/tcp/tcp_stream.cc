#include "p2p/tcp/tcp_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/notify.h"

namespace p2p::tcp {

namespace asio = boost::asio;
using quorbelle::Bytes;
using quorbelle::Error;
using quorbelle::ErrorCode;

Error from_system_error(const boost::system::error_code& ec, const char* what) {
  ErrorCode code = ErrorCode::kIo;
  if (ec == asio::error::operation_aborted) {
    code = ErrorCode::kCancelled;
  } else if (ec == asio::error::eof || ec == asio::error::connection_reset ||
             ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
             ec == asio::error::bad_descriptor) {
    code = ErrorCode::kClosed;
  } else if (ec == asio::error::timed_out) {
    code = ErrorCode::kTimeout;
  } else if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
             ec == asio::error::network_unreachable) {
    code = ErrorCode::kUnavailable;
  }
  return Error(code, std::string(what) + ": " + ec.message());
}

namespace {
// Held bytes past this are sent at once instead of waiting for the end of the turn.
constexpr std::size_t kHoldMax = 256 * 1024;
// Send buffers keep at most this much capacity between sends, so an idle
// connection does not keep the size of its largest burst.
constexpr std::size_t kKeepCapacity = 256;

void trim(Bytes& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeepCapacity) Bytes().swap(buffer);
}
}  // namespace

// Shared with the sends that run after the writing task moved on; a send that
// completes after the stream is gone finds `socket` null.
struct TcpStream::Outbox {
  Bytes held;     // writes of this turn, not yet handed to the socket
  Bytes sending;  // what a send started at the end of a turn is writing
  bool flush_posted = false;
  bool busy = false;  // a send is in progress; the next one waits for it
  std::optional<Error> error;
  asio::ip::tcp::socket* socket = nullptr;
  quorbelle::runtime::Notify idle;  // busy went false
};

void TcpStream::start_flush(const std::shared_ptr<Outbox>& out, const asio::any_io_executor& executor) {
  if (out->busy || out->held.empty() || out->error || !out->socket) return;
  out->busy = true;
  std::swap(out->sending, out->held);
  asio::async_write(*out->socket, asio::buffer(out->sending),
                    asio::bind_executor(executor, [out, executor](boost::system::error_code ec, std::size_t) {
                      out->busy = false;
                      if (ec && !out->error) out->error = from_system_error(ec, "write");
                      trim(out->sending);
                      if (!out->held.empty() && !out->error) {
                        start_flush(out, executor);
                      } else {
                        out->idle.notify_waiters();
                      }
                    }));
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)), out_(std::make_shared<Outbox>()) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
  out_->socket = &socket_;
}

TcpStream::~TcpStream() {
  close();
  out_->socket = nullptr;
}

Task<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  if (ahead_pos_ < ahead_end_) {
    std::size_t n = std::min(buffer.size(), ahead_end_ - ahead_pos_);
    std::copy_n(ahead_.get() + ahead_pos_, n, buffer.data());
    ahead_pos_ += n;
    if (ahead_pos_ == ahead_end_) ahead_.reset();
    co_return n;
  }
  if (!socket_.is_open()) co_return Error(ErrorCode::kClosed, "read: connection closed");
  if (buffer.size() >= kReadAhead) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return from_system_error(ec, "read");
    co_return n;
  }
  // A few bytes (a length prefix, a frame header): read what is there, so the
  // layers above do not cost a system call per field.
  if (!ahead_) ahead_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(ahead_.get(), kReadAhead),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) {
    ahead_.reset();
    if (ec == asio::error::eof) co_return std::size_t{0};
    co_return from_system_error(ec, "read");
  }
  std::size_t give = std::min(buffer.size(), n);
  std::copy_n(ahead_.get(), give, buffer.data());
  if (give < n) {
    ahead_pos_ = give;
    ahead_end_ = n;
  } else {
    ahead_.reset();
  }
  co_return give;
}

std::size_t TcpStream::read_ready(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), ahead_end_ - ahead_pos_);
  if (n == 0) return 0;
  std::copy_n(ahead_.get() + ahead_pos_, n, buffer.data());
  ahead_pos_ += n;
  if (ahead_pos_ == ahead_end_) {
    ahead_.reset();
    ahead_pos_ = ahead_end_ = 0;
  }
  return n;
}

Task<Status> TcpStream::wait_readable() {
  if (ahead_pos_ < ahead_end_ || !socket_.is_open()) co_return Status{};
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  // Other errors are the next read's to report.
  if (ec == asio::error::operation_aborted) co_return from_system_error(ec, "read");
  co_return Status{};
}

bool TcpStream::maybe_readable() {
  if (ahead_pos_ < ahead_end_ || !socket_.is_open()) return true;
  boost::system::error_code ec;
  std::size_t n = socket_.available(ec);
  return ec || n > 0;
}

Status TcpStream::check_writable() const {
  if (write_closed_) return Error(ErrorCode::kClosed, "write: writing half closed");
  if (!socket_.is_open()) return Error(ErrorCode::kClosed, "write: connection closed");
  if (out_->error) return *out_->error;
  return Status{};
}

Task<Status> TcpStream::write_all(ByteView data) {
  const ByteView pieces[] = {data};
  co_return co_await write_vectored(pieces);
}

Task<Status> TcpStream::write_vectored(std::span<const ByteView> pieces) {
  if (Status st = check_writable(); !st) co_return st;
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  if (total == 0) co_return Status{};
  if (total < kHoldBelow && out_->held.size() + total <= kHoldMax) {
    auto executor = co_await asio::this_coro::executor;
    hold(pieces, executor);
    co_return Status{};
  }
  co_return co_await send_with_held(pieces);
}

void TcpStream::hold(std::span<const ByteView> pieces, const asio::any_io_executor& executor) {
  for (const auto& piece : pieces) out_->held.insert(out_->held.end(), piece.begin(), piece.end());
  if (out_->busy || out_->flush_posted) return;  // the running send takes them next
  out_->flush_posted = true;
  asio::post(executor, [out = out_, executor] {
    out->flush_posted = false;
    start_flush(out, executor);
  });
}

Task<Status> TcpStream::send_with_held(std::span<const ByteView> pieces) {
  auto out = out_;
  while (out->busy) {
    Status woken = co_await out->idle.notified();
    if (!woken) co_return woken;
  }
  if (Status st = check_writable(); !st) co_return st;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size() + 1);
  if (!out->held.empty()) buffers.emplace_back(out->held.data(), out->held.size());
  for (const auto& piece : pieces) {
    if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
  }
  if (buffers.empty()) co_return Status{};
  out->busy = true;
  auto [ec, n] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
  out->busy = false;
  trim(out->held);
  out->idle.notify_waiters();
  if (ec) {
    if (!out->error) out->error = from_system_error(ec, "write");
    co_return *out->error;
  }
  co_return Status{};
}

Task<Status> TcpStream::close_write() {
  if (write_closed_) co_return Status{};
  if (socket_.is_open() && !out_->error && (out_->busy || !out_->held.empty())) {
    Status sent = co_await send_with_held({});
    if (!sent) co_return sent;
  }
  write_closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return from_system_error(ec, "shutdown");
  co_return Status{};
}

void TcpStream::close() {
  if (!socket_.is_open()) return;
  // What this turn wrote (a go-away before an abort, say) goes out if the socket
  // takes it at once; a send already under way keeps the order, so then nothing.
  if (!out_->busy && !out_->held.empty() && !out_->error) {
    (void)::send(socket_.native_handle(), out_->held.data(), out_->held.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  trim(out_->held);
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void TcpStream::reset() {
  if (!socket_.is_open()) return;
  trim(out_->held);
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

}  // namespace p2p::tcp
