#pragma once
// A connected TCP socket seen as an AsyncStream, the bottom layer of every libp2p
// connection (pnet, Noise and yamux all sit on top of it).
//
// Writes made in one turn of a task leave in one send. Nagle's algorithm stays on,
// and with it a second small segment waits for the acknowledgement of the first;
// a peer that needs both before it answers holds that acknowledgement back for its
// delayed-ACK time (40 ms). So small writes are held and sent together as soon as
// the writing task yields (a large write takes them along in front of it), and a
// handshake step or a batch of frames is one segment, not several.
//
// Reads of a few bytes (length prefixes, negotiation messages) are served from a
// small read-ahead that exists only while it holds bytes; larger reads go straight
// into the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Returns once the bytes are sent or held for the send at the end of this turn.
  // A failed send of held bytes is reported by the next write.
  Task<Status> write_all(ByteView data) override;
  Task<Status> write_vectored(std::span<const ByteView> pieces) override;
  // Sends what is held, then shuts down the sending direction; the peer reads end
  // of stream.
  Task<Status> close_write() override;
  Task<Status> wait_readable() override;
  bool maybe_readable() override;
  // What the read-ahead holds.
  std::size_t read_ready(std::span<std::uint8_t> buffer) override;

  // Closes both directions and cancels pending reads and writes; held bytes are
  // sent first if the socket takes them without waiting. Idempotent.
  void close();
  // Closes with SO_LINGER 0 so the peer sees a reset rather than an orderly end.
  void reset();
  bool is_open() const { return socket_.is_open(); }

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  boost::asio::ip::tcp::endpoint remote_endpoint() const { return remote_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }

  // Reads below this size go through the read-ahead.
  static constexpr std::size_t kReadAhead = 4096;
  // Writes below this size are held for the end of the turn.
  static constexpr std::size_t kHoldBelow = 64 * 1024;

 private:
  struct Outbox;
  static void start_flush(const std::shared_ptr<Outbox>& out, const boost::asio::any_io_executor& executor);
  Status check_writable() const;
  Task<Status> send_with_held(std::span<const ByteView> pieces);
  void hold(std::span<const ByteView> pieces, const boost::asio::any_io_executor& executor);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
  bool write_closed_ = false;
  std::unique_ptr<std::uint8_t[]> ahead_;  // allocated only while it holds bytes
  std::size_t ahead_pos_ = 0;
  std::size_t ahead_end_ = 0;
  std::shared_ptr<Outbox> out_;
};

}  // namespace p2p::tcp
