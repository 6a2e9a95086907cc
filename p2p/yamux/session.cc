#include "p2p/yamux/session.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/runtime/runtime.h"

namespace p2p::yamux {

namespace asio = boost::asio;
using quorbelle::ErrorCode;
using quorbelle::invalid_data;

struct StreamState {
  StreamState(const asio::any_io_executor& executor, std::uint32_t stream_id, std::uint32_t window)
      : id(stream_id), window_target(window), recv_window(window), send_window(kInitialWindow), changed(executor) {}

  static constexpr std::uint64_t kInitialWindow = 256 * 1024;

  std::uint32_t id;
  // Received payloads, each kept whole until read; a payload joins the queue only
  // once all of it has arrived, so the owner never sees a half-filled frame.
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t pos = 0;
  };
  std::deque<Chunk> chunks;
  std::size_t buffered = 0;
  std::uint32_t window_target;  // the window we grant; grows up to the stream buffer
  std::uint32_t recv_window;  // bytes the remote may still send us
  std::uint32_t consumed = 0;  // read by the owner, not yet given back as window
  std::uint64_t send_window;   // bytes we may still send
  bool local_closed = false;
  bool remote_closed = false;
  bool reset = false;
  std::optional<Error> failure;  // the session ended
  Notify changed;

  std::size_t available() const { return buffered; }
};

namespace {
Error closed_error(const char* what) { return Error(ErrorCode::kClosed, what); }
Error reset_error() { return Error(ErrorCode::kReset, "stream reset"); }
}  // namespace

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

Stream::~Stream() {
  const auto& st = *state_;
  if (!st.reset && !st.failure && !(st.local_closed && st.remote_closed)) reset();
}

std::uint32_t Stream::id() const { return state_->id; }

Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  auto state = state_;
  for (;;) {
    auto& st = *state;
    if (st.reset) co_return reset_error();
    if (st.available() > 0) {
      std::size_t n = 0;
      while (n < buffer.size() && !st.chunks.empty()) {
        auto& chunk = st.chunks.front();
        std::size_t take = std::min(buffer.size() - n, chunk.size - chunk.pos);
        std::copy_n(chunk.data.get() + chunk.pos, take, buffer.data() + n);
        chunk.pos += take;
        n += take;
        if (chunk.pos == chunk.size) st.chunks.pop_front();
      }
      st.buffered -= n;
      // Give the window back once half of it was read, so the remote keeps
      // sending while we drain and a window update is not sent per read. Each
      // update also doubles the window, up to the stream buffer, so a fast
      // stream is not held to a round trip per 256 KiB.
      st.consumed += static_cast<std::uint32_t>(n);
      if (!st.remote_closed && !st.failure && st.consumed >= st.window_target / 2) {
        auto limit = static_cast<std::uint32_t>(
            std::min<std::size_t>(session_->config_.max_stream_buffer, std::numeric_limits<std::uint32_t>::max()));
        std::uint32_t growth = st.window_target < limit ? std::min(st.window_target, limit - st.window_target) : 0;
        std::uint32_t delta = st.consumed + growth;
        session_->enqueue({FrameType::kWindowUpdate, 0, st.id, delta});
        st.window_target += growth;
        st.recv_window += delta;
        st.consumed = 0;
      }
      co_return n;
    }
    if (st.remote_closed) co_return std::size_t{0};
    if (st.failure) co_return *st.failure;
    co_await st.changed.wait();
  }
}

Task<Status> Stream::write_all(ByteView data) {
  auto state = state_;
  auto session = session_;
  std::size_t offset = 0;
  while (offset < data.size()) {
    auto& st = *state;
    if (st.reset) co_return reset_error();
    if (st.failure) co_return *st.failure;
    if (st.local_closed) co_return Error(ErrorCode::kInvalidArgument, "stream closed for writing");
    if (st.send_window == 0) {
      co_await st.changed.wait();
      continue;
    }
    if (session->queued_bytes_ >= session->config_.write_queue_limit) {
      co_await session->write_room_.wait();
      continue;
    }
    std::size_t chunk = std::min<std::uint64_t>(
        {data.size() - offset, st.send_window, session->config_.max_frame_payload});
    session->enqueue({FrameType::kData, 0, st.id, static_cast<std::uint32_t>(chunk)}, data.subspan(offset, chunk));
    st.send_window -= chunk;
    offset += chunk;
  }
  co_return Status{};
}

Task<Status> Stream::close_write() {
  auto& st = *state_;
  if (st.reset) co_return reset_error();
  if (st.failure) co_return *st.failure;
  if (st.local_closed) co_return Status{};
  st.local_closed = true;
  session_->enqueue({FrameType::kData, flag::kFin, st.id, 0});
  session_->maybe_forget(state_);
  co_return Status{};
}

void Stream::reset() { session_->reset_stream(state_); }

// ---------------------------------------------------------------- Session

std::shared_ptr<Session> Session::create(asio::any_io_executor executor,
                                         std::unique_ptr<quorbelle::io::AsyncStream> io, Mode mode, Config config,
                                         std::function<void()> abort_transport) {
  return std::shared_ptr<Session>(
      new Session(std::move(executor), std::move(io), mode, config, std::move(abort_transport)));
}

Session::Session(asio::any_io_executor executor, std::unique_ptr<quorbelle::io::AsyncStream> io, Mode mode,
                 Config config, std::function<void()> abort_transport)
    : executor_(executor),
      io_(std::move(io)),
      mode_(mode),
      config_(config),
      abort_transport_(std::move(abort_transport)),
      next_stream_id_(mode == Mode::kClient ? 1 : 2),
      inbound_ready_(executor),
      write_ready_(executor),
      write_room_(executor),
      closed_signal_(executor) {}

Session::~Session() = default;

void Session::start() {
  if (started_) return;
  started_ = true;
  auto self = shared_from_this();
  // Each loop holds the session through its parameter.
  auto reader = [](std::shared_ptr<Session> s) -> Task<void> { co_await s->reader_loop(); };
  auto writer = [](std::shared_ptr<Session> s) -> Task<void> { co_await s->writer_loop(); };
  quorbelle::runtime::spawn_on(executor_, reader(self));
  quorbelle::runtime::spawn_on(executor_, writer(self));
}

Result<std::unique_ptr<Stream>> Session::open_stream() {
  if (closed_) return *closed_;
  if (closing_ || remote_go_away_) return closed_error("yamux: session is closing");
  if (streams_.size() >= config_.max_streams) {
    return Error(ErrorCode::kResourceExhausted,
                 fmt::format("yamux: stream limit reached ({})", config_.max_streams));
  }
  if (next_stream_id_ > std::numeric_limits<std::uint32_t>::max() - 2) {
    return Error(ErrorCode::kResourceExhausted, "yamux: stream ids exhausted");
  }
  std::uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  auto state = std::make_shared<StreamState>(executor_, id, config_.receive_window);
  streams_.emplace(id, state);
  enqueue({FrameType::kWindowUpdate, flag::kSyn, id, 0});
  return std::make_unique<Stream>(shared_from_this(), std::move(state));
}

Task<Result<std::unique_ptr<Stream>>> Session::accept_stream() {
  auto self = shared_from_this();
  while (inbound_.empty()) {
    if (closed_) co_return *closed_;
    co_await inbound_ready_.wait();
  }
  auto state = std::move(inbound_.front());
  inbound_.pop_front();
  co_return std::make_unique<Stream>(self, std::move(state));
}

void Session::close() {
  if (closed_ || closing_) return;
  closing_ = true;
  enqueue({FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kNormal)});
}

void Session::abort(Error reason) { finish(std::move(reason)); }

Task<Error> Session::wait_closed() {
  auto self = shared_from_this();
  while (!closed_) co_await closed_signal_.wait();
  co_return *closed_;
}

void Session::enqueue(const FrameHeader& header, ByteView payload) {
  if (closed_) return;
  auto head = encode_header(header);
  // Frames are appended to one buffer that the writer swaps out whole: no
  // allocation per frame, and one write to the layer below per batch.
  write_queue_.insert(write_queue_.end(), head.begin(), head.end());
  write_queue_.insert(write_queue_.end(), payload.begin(), payload.end());
  queued_bytes_ = write_queue_.size();
  write_ready_.notify_all();
}

bool Session::control_queue_overflow() const { return queued_bytes_ > 4 * config_.write_queue_limit; }

void Session::maybe_forget(const std::shared_ptr<StreamState>& stream) {
  if (stream->reset || (stream->local_closed && stream->remote_closed)) {
    auto it = streams_.find(stream->id);
    if (it != streams_.end() && it->second == stream) streams_.erase(it);
  }
}

void Session::reset_stream(const std::shared_ptr<StreamState>& stream) {
  if (stream->reset || stream->failure) return;
  stream->reset = true;
  enqueue({FrameType::kWindowUpdate, flag::kRst, stream->id, 0});
  stream->changed.notify_all();
  maybe_forget(stream);
}

void Session::protocol_error(Error error) {
  // The remote broke the protocol: no go-away is owed to it, and waiting for a
  // writer it may be stalling would keep its connection open.
  finish(std::move(error));
}

void Session::finish(Error reason) {
  if (closed_) return;
  closed_ = std::move(reason);
  for (auto& [id, stream] : streams_) {
    stream->failure = *closed_;
    stream->changed.notify_all();
  }
  streams_.clear();
  for (auto& stream : inbound_) stream->failure = *closed_;
  inbound_.clear();
  write_queue_.clear();
  queued_bytes_ = 0;
  inbound_ready_.notify_all();
  write_ready_.notify_all();
  write_room_.notify_all();
  closed_signal_.notify_all();
  if (abort_transport_) abort_transport_();
}

Result<std::shared_ptr<StreamState>> Session::accept_new_stream(std::uint32_t id) {
  bool remote_is_client = mode_ == Mode::kServer;
  if (id == 0 || (id % 2 == 1) != remote_is_client) {
    return invalid_data(fmt::format("yamux: invalid stream id {} opened by remote", id));
  }
  if (streams_.count(id) != 0) return invalid_data(fmt::format("yamux: stream {} opened twice", id));
  if (streams_.size() >= config_.max_streams) {
    return Error(ErrorCode::kResourceExhausted,
                 fmt::format("yamux: remote opened more than {} streams", config_.max_streams));
  }
  auto state = std::make_shared<StreamState>(executor_, id, config_.receive_window);
  if (closing_) {
    // We are going away: refuse, but the frame itself is still well-formed.
    enqueue({FrameType::kWindowUpdate, flag::kRst, id, 0});
    state->reset = true;
    return state;
  }
  streams_.emplace(id, state);
  inbound_.push_back(state);
  inbound_ready_.notify_all();
  enqueue({FrameType::kWindowUpdate, flag::kAck, id, 0});
  return state;
}

Status Session::handle_frame_flags(const FrameHeader& header, std::shared_ptr<StreamState>& stream) {
  if (!stream || stream->reset) return Status{};
  if (header.has(flag::kRst)) {
    stream->reset = true;
    stream->changed.notify_all();
    maybe_forget(stream);
    return Status{};
  }
  if (header.has(flag::kFin)) {
    stream->remote_closed = true;
    stream->changed.notify_all();
    maybe_forget(stream);
  }
  return Status{};
}

Task<Status> Session::handle_data(const FrameHeader& header) {
  if (header.length > config_.max_stream_buffer) {
    co_return invalid_data(fmt::format("yamux: data frame of {} bytes exceeds the stream buffer", header.length));
  }
  std::shared_ptr<StreamState> stream;
  if (header.has(flag::kSyn)) {
    auto created = accept_new_stream(header.stream_id);
    if (!created) co_return created.error();
    stream = std::move(*created);
  } else if (auto it = streams_.find(header.stream_id); it != streams_.end()) {
    stream = it->second;
  }
  bool keep = stream && !stream->reset && !stream->remote_closed;
  if (keep && header.length > stream->recv_window) {
    co_return invalid_data(fmt::format("yamux: stream {} sent {} bytes past its window of {}", header.stream_id,
                                       header.length, stream->recv_window));
  }
  if (keep && header.length > 0) {
    auto& st = *stream;
    st.recv_window -= header.length;
    StreamState::Chunk chunk{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[header.length]), header.length, 0};
    auto read = co_await quorbelle::io::read_exact(*io_, std::span(chunk.data.get(), header.length));
    if (!read) co_return read.error();
    st.chunks.push_back(std::move(chunk));
    st.buffered += header.length;
    bytes_received_ += header.length;
    st.changed.notify_all();
  } else if (header.length > 0) {
    // A stream we already reset or forgot: drop its bytes without keeping them.
    std::uint8_t scratch[4096];
    std::size_t left = header.length;
    while (left > 0) {
      std::size_t n = std::min(left, sizeof scratch);
      auto read = co_await quorbelle::io::read_exact(*io_, std::span(scratch, n));
      if (!read) co_return read.error();
      left -= n;
    }
  }
  co_return handle_frame_flags(header, stream);
}

Status Session::handle_window_update(const FrameHeader& header) {
  std::shared_ptr<StreamState> stream;
  if (header.has(flag::kSyn)) {
    auto created = accept_new_stream(header.stream_id);
    if (!created) return created.error();
    stream = std::move(*created);
  } else if (auto it = streams_.find(header.stream_id); it != streams_.end()) {
    stream = it->second;
  }
  if (stream && !stream->reset && header.length > 0) {
    stream->send_window += header.length;
    if (stream->send_window > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_data(fmt::format("yamux: stream {} window grew past 4 GiB", header.stream_id));
    }
    stream->changed.notify_all();
  }
  return handle_frame_flags(header, stream);
}

Task<void> Session::reader_loop() {
  std::uint8_t head[kHeaderSize];
  while (!closed_) {
    auto got = co_await quorbelle::io::read_exact(*io_, head);
    if (closed_) break;
    if (!got) {
      if (got.error().code() == ErrorCode::kUnexpectedEof) {
        finish(closed_error("yamux: connection closed by remote"));
      } else {
        finish(got.error());
      }
      break;
    }
    auto header = parse_header(std::span<const std::uint8_t, kHeaderSize>(head, kHeaderSize));
    if (!header) {
      protocol_error(header.error());
      break;
    }
    Status handled;
    switch (header->type) {
      case FrameType::kData:
        handled = co_await handle_data(*header);
        break;
      case FrameType::kWindowUpdate:
        handled = handle_window_update(*header);
        break;
      case FrameType::kPing:
        if (header->has(flag::kSyn)) enqueue({FrameType::kPing, flag::kAck, 0, header->length});
        break;
      case FrameType::kGoAway:
        remote_go_away_ = true;
        if (header->length != static_cast<std::uint32_t>(GoAwayCode::kNormal)) {
          handled = Error(ErrorCode::kClosed, fmt::format("yamux: remote went away with error code {}", header->length));
        }
        break;
    }
    if (closed_) break;
    if (!handled) {
      if (handled.error().code() == ErrorCode::kInvalidData ||
          handled.error().code() == ErrorCode::kResourceExhausted) {
        protocol_error(handled.error());
      } else {
        finish(handled.error());
      }
      break;
    }
    if (control_queue_overflow()) {
      protocol_error(Error(ErrorCode::kResourceExhausted, "yamux: remote does not read what it asks for"));
      break;
    }
  }
}

Task<void> Session::writer_loop() {
  Bytes batch;
  for (;;) {
    while (write_queue_.empty()) {
      if (closed_) co_return;
      if (closing_) {
        (void)co_await io_->close_write();
        finish(closed_error("yamux: session closed"));
        co_return;
      }
      co_await write_ready_.wait();
    }
    batch.clear();
    std::swap(batch, write_queue_);
    queued_bytes_ = 0;
    write_room_.notify_all();
    Status written = co_await io_->write_all(batch);
    if (!written) {
      finish(written.error());
      co_return;
    }
  }
}

}  // namespace p2p::yamux
