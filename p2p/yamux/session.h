#pragma once
// A yamux session multiplexes many streams over one secured byte stream.
//
// One reader task parses frames and routes them to streams; a writer task,
// running while frames wait, takes every queued frame at once and hands the
// batch down as one write. All
// methods, and every Stream of the session, must be used on the executor the
// session was created with (the network loop's); nothing here locks.
//
// Limits enforced against the remote: at most `max_streams` open streams (a
// stream opened past it is refused with a reset, the others carry on), data
// within the receive window we granted, and payloads no larger than the stream
// buffer. A remote that breaks the protocol is cut off: we send go-away
// "protocol error", drop the transport, and every stream fails.
//
// Backpressure the other way: at most `max_ack_backlog` of our streams wait for
// the remote's acknowledgement (opening more waits), an inbound stream is
// acknowledged only once the owner accepts it, and while more than
// `max_connection_buffer` bytes sit unread across all streams, window updates
// wait.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "core/runtime/notify.h"
#include "p2p/yamux/frame.h"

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
  // Our streams the remote has not acknowledged yet; opening another waits.
  std::uint32_t max_ack_backlog = 256;
  // Received bytes not yet read, over all streams; past it, window updates wait
  // until reads bring it below.
  std::size_t max_connection_buffer = 16 * 1024 * 1024;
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
  // Waits, holding no buffer, until a read would not wait.
  Task<Status> wait_readable() override;
  bool maybe_readable() override;
  // Splits into frames of at most max_frame_payload bytes and waits for send
  // window. Large writes are not copied: the call returns once the writer has
  // handed their bytes down.
  Task<Status> write_all(ByteView data) override;
  // Sends FIN.
  Task<Status> close_write() override;
  // Sends RST; both directions fail afterwards. A Stream dropped before both sides
  // closed is reset the same way.
  void reset();

  std::uint32_t id() const;

  // Writes of at least this many bytes are sent from the caller's buffer.
  static constexpr std::size_t kBorrowFrom = 16 * 1024;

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

  // Opens an outbound stream (the SYN is queued at once), first waiting while
  // `max_ack_backlog` streams await the remote's acknowledgement. Fails when the
  // session is closed, the remote sent go-away, or the stream limit is reached.
  Task<Result<std::unique_ptr<Stream>>> open_stream();
  // Waits for the next stream the remote opened and acknowledges it; fails once
  // the session ends.
  Task<Result<std::unique_ptr<Stream>>> accept_stream();

  // Sends go-away (normal), flushes what is queued and closes the transport.
  void close();
  // Ends the session at once with `reason` without a go-away.
  void abort(Error reason);

  bool is_closed() const { return closed_.has_value(); }
  // Why the session ended: the remote closed, an I/O error, a protocol violation.
  const std::optional<Error>& close_reason() const { return closed_; }
  // Completes when the session has ended, with its reason; with kCancelled when
  // the wait is cancelled first.
  Task<Error> wait_closed();

  // Sends a ping behind every frame queued so far and completes once the remote
  // answers it: everything queued before has then reached the remote's session.
  // Fails with the session's end when it ends first.
  Task<Status> ping();

  std::size_t num_streams() const { return streams_.size(); }
  // Payload bytes received, for tests and diagnostics.
  std::uint64_t bytes_received() const { return bytes_received_; }
  // Received bytes not yet read, over all streams.
  std::size_t buffered_bytes() const { return buffered_total_; }
  // Our streams not yet acknowledged by the remote.
  std::uint32_t ack_backlog() const { return ack_backlog_; }
  const boost::asio::any_io_executor& get_executor() const { return executor_; }

 private:
  friend class Stream;
  // A frame waiting for the writer: its header, and its payload either copied
  // into `inline_` or borrowed from a writer that waits until it is sent.
  struct Frame {
    std::array<std::uint8_t, kHeaderSize> header;
    std::uint32_t inline_offset = 0;
    std::uint32_t inline_size = 0;
    ByteView borrowed;
    std::shared_ptr<StreamState> lender;
  };

  Session(boost::asio::any_io_executor executor, std::unique_ptr<quorbelle::io::AsyncStream> io, Mode mode,
          Config config, std::function<void()> abort_transport);

  Task<void> reader_loop(std::shared_ptr<Session> self);
  Task<void> writer_loop(std::shared_ptr<Session> self);
  Status handle_frame_flags(const FrameHeader& header, std::shared_ptr<StreamState>& stream);
  Result<std::shared_ptr<StreamState>> accept_new_stream(std::uint32_t id);
  std::shared_ptr<StreamState> stream_for(const FrameHeader& header, Status& status);
  Task<Status> handle_data(const FrameHeader& header);
  Status handle_window_update(const FrameHeader& header);
  void protocol_error(Error error);
  void fail_streams(const Error& reason);
  void finish(Error reason);

  void enqueue(const FrameHeader& header, ByteView payload = {});
  void enqueue_borrowed(const FrameHeader& header, ByteView payload, const std::shared_ptr<StreamState>& lender);
  void drop_queue(std::vector<Frame>& frames);
  bool control_queue_overflow() const;
  void acknowledged(StreamState& stream);
  void give_window(const std::shared_ptr<StreamState>& stream);
  void release_held_updates();
  void maybe_forget(const std::shared_ptr<StreamState>& stream);
  void reset_stream(const std::shared_ptr<StreamState>& stream);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<quorbelle::io::AsyncStream> io_;
  Mode mode_;
  Config config_;
  std::function<void()> abort_transport_;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  // Lists, not deques: empty, they hold no block (most of a connection's life).
  std::list<std::shared_ptr<StreamState>> inbound_;  // opened by the remote, not yet accepted
  std::uint32_t next_stream_id_;
  std::uint32_t ack_backlog_ = 0;
  std::size_t buffered_total_ = 0;
  std::list<std::weak_ptr<StreamState>> held_updates_;  // window updates waiting for the budget

  std::vector<Frame> frames_;  // not yet taken by the writer
  Bytes inline_;               // copied payloads of `frames_`
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;       // the writer is inside a write to the layer below
  bool closing_ = false;       // go-away queued by us; writer flushes then ends
  bool abort_after_flush_ = false;  // a violation: send the go-away, then drop the transport
  bool remote_go_away_ = false;
  bool started_ = false;
  std::optional<Error> closed_;
  std::uint64_t bytes_received_ = 0;
  // Our pings, numbered from 1, and the latest the remote answered: answers come
  // in order, so one answers every ping sent before it.
  std::uint32_t pings_sent_ = 0;
  std::uint32_t pings_answered_ = 0;

  // The writer runs only while frames wait; the first frame queued starts it.
  void wake_writer();
  bool writer_running_ = false;
  // Waiters re-check their condition after every wake-up.
  quorbelle::runtime::Notify room_;         // the queue shrank, or an outbound stream was acknowledged
  quorbelle::runtime::Notify events_;       // an inbound stream arrived, or the session ended
  quorbelle::runtime::Notify pongs_;        // a ping was answered, or the session ended
};

}  // namespace p2p::yamux
