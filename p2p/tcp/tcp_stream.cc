#include "p2p/tcp/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace p2p::tcp {

namespace asio = boost::asio;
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

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
}

TcpStream::~TcpStream() { close(); }

Task<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  if (read_pos_ < read_end_) {
    std::size_t n = std::min(buffer.size(), read_end_ - read_pos_);
    std::copy_n(read_buffer_.data() + read_pos_, n, buffer.data());
    read_pos_ += n;
    co_return n;
  }
  if (!socket_.is_open()) co_return Error(ErrorCode::kClosed, "read: connection closed");
  // Small reads (a length prefix, a frame header) go through our own buffer, so
  // the layers above do not cost a system call per field.
  bool small = buffer.size() < kReadBufferSize / 4;
  if (small && read_buffer_.empty()) read_buffer_.resize(kReadBufferSize);
  auto target = small ? asio::buffer(read_buffer_.data(), read_buffer_.size()) : asio::buffer(buffer.data(), buffer.size());
  auto [ec, n] = co_await socket_.async_read_some(target, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return from_system_error(ec, "read");
  // Nagle stays on, so a small frame the peer sends waits for our ACK; without
  // delayed ACKs a handshake or window update is not held back 40 ms for one.
  int quick = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
  if (!small) co_return n;
  read_pos_ = 0;
  read_end_ = n;
  std::size_t give = std::min(buffer.size(), n);
  std::copy_n(read_buffer_.data(), give, buffer.data());
  read_pos_ = give;
  co_return give;
}

Task<Status> TcpStream::write_all(ByteView data) {
  if (write_closed_) co_return Error(ErrorCode::kClosed, "write: writing half closed");
  if (!socket_.is_open()) co_return Error(ErrorCode::kClosed, "write: connection closed");
  if (data.empty()) co_return Status{};
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return from_system_error(ec, "write");
  if (n != data.size()) co_return Error(ErrorCode::kWriteZero, "write: short write");
  co_return Status{};
}

Task<Status> TcpStream::close_write() {
  if (write_closed_) co_return Status{};
  write_closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return from_system_error(ec, "shutdown");
  co_return Status{};
}

void TcpStream::close() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void TcpStream::reset() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

}  // namespace p2p::tcp
