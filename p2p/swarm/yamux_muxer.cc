/*
 * Presents a yamux session and its streams through the swarm's muxed interfaces. Streams opened or
 * accepted on the session come back wrapped in an adapter that owns them, and session errors pass
 * through unchanged. The connection shares ownership of the session, and its coroutines hold a
 * reference of their own while they wait.
 */
#include "p2p/swarm/yamux_muxer.h"

#include <utility>

#include "p2p/yamux/session.h"

namespace p2p {

using quorbelle::io::Task;

namespace {

class YamuxStream final : public MuxedStream {
 public:
  explicit YamuxStream(std::unique_ptr<yamux::Stream> stream) : stream_(std::move(stream)) {}
  // The stream's forwarders are not coroutines: they hand back the inner stream's task, which adds
  // no frame here. The adapter must therefore outlive the task, since it owns the stream.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override { return stream_->read_some(buffer); }
  Task<Status> write_all(ByteView data) override { return stream_->write_all(data); }
  Task<Status> close_write() override { return stream_->close_write(); }
  Task<Status> wait_readable() override { return stream_->wait_readable(); }
  bool maybe_readable() override { return stream_->maybe_readable(); }
  void reset() override { stream_->reset(); }

 private:
  std::unique_ptr<yamux::Stream> stream_;
};

class YamuxConnection final : public MuxedConnection {
 public:
  explicit YamuxConnection(std::shared_ptr<yamux::Session> session) : session_(std::move(session)) {}

  Task<Result<std::unique_ptr<MuxedStream>>> open_stream() override {
    // This copy lives in the coroutine frame, so the session survives the await even if the
    // adapter is destroyed meanwhile; nothing after the await touches `this`.
    auto session = session_;
    auto stream = co_await session->open_stream();
    if (!stream) co_return stream.error();
    co_return std::make_unique<YamuxStream>(std::move(*stream));
  }
  Task<Result<std::unique_ptr<MuxedStream>>> accept_stream() override {
    auto session = session_;
    auto stream = co_await session->accept_stream();
    if (!stream) co_return stream.error();
    co_return std::make_unique<YamuxStream>(std::move(*stream));
  }
  void close() override { session_->close(); }
  void abort(Error reason) override { session_->abort(std::move(reason)); }
  bool is_closed() const override { return session_->is_closed(); }
  // The session's own wait holds the session: no frame of ours around it.
  Task<Error> wait_closed() override { return session_->wait_closed(); }
  std::size_t num_streams() const override { return session_->num_streams(); }
  Task<Status> ping() override {
    // Held for the same reason as in `open_stream`.
    auto session = session_;
    co_return co_await session->ping();
  }

 private:
  std::shared_ptr<yamux::Session> session_;
};

}  // namespace

std::shared_ptr<MuxedConnection> muxed_yamux(std::shared_ptr<yamux::Session> session) {
  return std::make_shared<YamuxConnection>(std::move(session));
}

}  // namespace p2p
