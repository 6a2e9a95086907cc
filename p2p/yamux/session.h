#pragma once
// A yamux session multiplexes many streams over one secured byte stream.
//
// One reader task parses frames and routes them to streams; one writer task
// drains a queue of encoded frames, coalescing them into large writes. All
// methods, and every Stream of the session, must be used on the executor the
// session was created with (the network loop's); nothing here locks.
//
// Limits enforced against the remote: at most `max_streams` open streams, data
// within the receive window we granted, and payloads no larger than the stream
// buffer. A remote that breaks one is cut off: we send go-away "protocol error",
// drop the transport, and every stream fails.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "p2p/yamux/frame.h"
#include "p2p/yamux/notify.h"

namespace p2p::yamux {

using quorbelle::ByteView;
using quorbelle::Bytes;
using quorbelle::Error;
using quorbelle::Result;
using quorbelle::Status;
using quorbelle::io::Task;

struct Config {
  std::uint32_t max_streams = 1024;
  std::uint32_t receive_window = 256 * 1024;
  std::size_t max_stream_buffer = 1024 * 1024;
  std::size_t max_frame_payload = 16 * 1024;
  // Encoded frames waiting for the writer before writers of data wait; control
  // frames (acks, window updates, pongs) beyond four times this cut the session
  // off, since only a remote that never reads can make them pile up.
  std::size_t write_queue_limit = 1024 * 1024;
};

enum class Mode { kClient, kServer };

class Session;
struct StreamState;

class Stream final : public quorbelle::io::AsyncStream {
 public:
  Stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Returns 0 at the remote's FIN once every buffered byte was read; buffered data
  // stays readable after the remote closed its side.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Splits into frames of at most max_frame_payload bytes and waits for send window.
  Task<Status> write_all(ByteView data) override;
  // Sends FIN.
  Task<Status> close_write() override;
  // Sends RST; both directions fail afterwards. A Stream dropped before both sides
  // closed is reset the same way.
  void reset();

  std::uint32_t id() const;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> state_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `abort_transport` tears the underlying connection down (closing the socket),
  // which also ends a read blocked on it.
  static std::shared_ptr<Session> create(boost::asio::any_io_executor executor,
                                         std::unique_ptr<quorbelle::io::AsyncStream> io, Mode mode,
                                         Config config, std::function<void()> abort_transport);
  ~Session();

  // Starts the reader and writer tasks; call once.
  void start();

  // Opens an outbound stream (the SYN is queued at once). Fails when the session is
  // closed, the remote sent go-away, or the stream limit is reached.
  Result<std::unique_ptr<Stream>> open_stream();
  // Waits for the next stream the remote opened; fails once the session ends.
  Task<Result<std::unique_ptr<Stream>>> accept_stream();

  // Sends go-away (normal), flushes what is queued and closes the transport.
  void close();
  // Ends the session at once with `reason` without a go-away.
  void abort(Error reason);

  bool is_closed() const { return closed_.has_value(); }
  // Why the session ended: the remote closed, an I/O error, a protocol violation.
  const std::optional<Error>& close_reason() const { return closed_; }
  // Completes when the session has ended, with its reason.
  Task<Error> wait_closed();

  std::size_t num_streams() const { return streams_.size(); }
  // Frames and bytes of payload moved, for tests and diagnostics.
  std::uint64_t bytes_received() const { return bytes_received_; }
  const boost::asio::any_io_executor& get_executor() const { return executor_; }

 private:
  friend class Stream;
  Session(boost::asio::any_io_executor executor, std::unique_ptr<quorbelle::io::AsyncStream> io, Mode mode,
          Config config, std::function<void()> abort_transport);

  Task<void> reader_loop();
  Task<void> writer_loop();
  Status handle_frame_flags(const FrameHeader& header, std::shared_ptr<StreamState>& stream);
  Result<std::shared_ptr<StreamState>> accept_new_stream(std::uint32_t id);
  Task<Status> handle_data(const FrameHeader& header);
  Status handle_window_update(const FrameHeader& header);
  void protocol_error(Error error);
  void finish(Error reason);

  void enqueue(const FrameHeader& header, ByteView payload = {});
  bool control_queue_overflow() const;
  void maybe_forget(const std::shared_ptr<StreamState>& stream);
  void reset_stream(const std::shared_ptr<StreamState>& stream);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<quorbelle::io::AsyncStream> io_;
  Mode mode_;
  Config config_;
  std::function<void()> abort_transport_;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> inbound_;
  std::uint32_t next_stream_id_;

  Bytes write_queue_;  // encoded frames not yet handed to the writer
  std::size_t queued_bytes_ = 0;
  bool closing_ = false;       // go-away queued by us; writer flushes then ends
  bool remote_go_away_ = false;
  bool started_ = false;
  std::optional<Error> closed_;
  std::uint64_t bytes_received_ = 0;

  Notify inbound_ready_;
  Notify write_ready_;   // the queue got frames (wakes the writer)
  Notify write_room_;    // the queue shrank (wakes data writers)
  Notify closed_signal_;
};

}  // namespace p2p::yamux
