#pragma once
// A connected TCP socket seen as an AsyncStream, the bottom layer of every libp2p
// connection (pnet, Noise and yamux all sit on top of it).
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/error.h"
#include "core/io/async_stream.h"

namespace p2p::tcp {

using quorbelle::ByteView;
using quorbelle::Result;
using quorbelle::Status;
using quorbelle::io::Task;

// Maps an Asio/system error to our error values ("<what>: <system message>").
quorbelle::Error from_system_error(const boost::system::error_code& ec, const char* what);

class TcpStream final : public quorbelle::io::AsyncStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Status> write_all(ByteView data) override;
  // Shuts down the sending direction; the peer reads end of stream.
  Task<Status> close_write() override;

  // Closes both directions and cancels pending reads and writes. Idempotent.
  void close();
  // Closes with SO_LINGER 0 so the peer sees a reset rather than an orderly end.
  void reset();
  bool is_open() const { return socket_.is_open(); }

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  boost::asio::ip::tcp::endpoint remote_endpoint() const { return remote_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
  bool write_closed_ = false;
  static constexpr std::size_t kReadBufferSize = 64 * 1024;
  quorbelle::Bytes read_buffer_;
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;
};

}  // namespace p2p::tcp
