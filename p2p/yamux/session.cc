#include "p2p/yamux/session.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "core/io/block_cache.h"

namespace p2p::yamux {

namespace asio = boost::asio;
using quorbelle::ErrorCode;
using quorbelle::invalid_data;

namespace {
// Blocks that hold received payloads: one frame of ours, and a few streams at full
// speed, cached per thread.
using SegmentBlocks = quorbelle::io::BlockCache<16 * 1024, 64>;
}  // namespace

struct StreamState {
  StreamState(std::uint32_t stream_id, std::uint32_t window)
      : id(stream_id), window_target(window), recv_window(window), send_window(kInitialWindow) {}

  static constexpr std::uint64_t kInitialWindow = 256 * 1024;

  std::uint32_t id;
  // Received payloads, packed into blocks one after another, so that many small
  // frames cost no more memory than their bytes. A payload kept here becomes
  // readable (`buffered`) only once all of it has arrived, so the owner never
  // reads bytes that have not; the bytes of one still arriving are at the tail.
  struct Segment {
    std::unique_ptr<std::uint8_t[]> block;
    std::size_t begin = 0;
    std::size_t end = 0;
    Segment() : block(SegmentBlocks::take()) {}
    Segment(Segment&&) noexcept = default;
    Segment& operator=(Segment&&) noexcept = default;
    ~Segment() { SegmentBlocks::give(block); }
  };
  // A vector, not a deque: an idle stream then holds no block of its own.
  std::vector<Segment> segments;
  std::size_t buffered = 0;
  bool receiving = false;  // a payload is being read into the tail
  std::uint32_t window_target;  // the window we grant; grows up to the stream buffer
  std::uint32_t recv_window;  // bytes the remote may still send us
  std::uint32_t consumed = 0;  // read by the owner, not yet given back as window
  std::uint64_t send_window;   // bytes we may still send
  std::size_t borrowed = 0;    // queued frames that send from the owner's buffer
  bool local_closed = false;
  bool remote_closed = false;
  bool reset = false;
  bool awaiting_ack = false;  // ours, not yet acknowledged by the remote
  // The buffer of a read waiting while nothing is buffered: payload that arrives
  // then, and is ready below without waiting, is put straight into it instead of
  // into a block and copied again. `direct_filled` bytes of it hold data.
  std::span<std::uint8_t> direct;
  std::size_t direct_filled = 0;
  bool update_held = false;   // a window update waits for the connection budget
  std::optional<Error> failure;  // the session ended
  quorbelle::runtime::Notify changed;

  std::size_t available() const { return buffered; }
  // Puts `bytes` back in front of what is buffered, as if they had not been read.
  void put_back(ByteView bytes) {
    for (std::size_t end = bytes.size(); end > 0;) {
      const std::size_t begin = end > SegmentBlocks::kSize ? end - SegmentBlocks::kSize : 0;
      Segment segment;
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end),
                segment.block.get());
      segment.end = end - begin;
      segments.insert(segments.begin(), std::move(segment));
      end = begin;
    }
    buffered += bytes.size();
  }
  // Drops what was received and not read; the tail a payload is being read into
  // goes once that read is over.
  std::size_t discard() {
    const std::size_t dropped = buffered;
    buffered = 0;
    if (!receiving) segments.clear();
    return dropped;
  }
};

namespace {
Error closed_error(const char* what) { return Error(ErrorCode::kClosed, what); }
Error reset_error() { return Error(ErrorCode::kReset, "stream reset"); }
// Copy buffers keep at most this much capacity between batches, so an idle
// session does not keep the size of its largest burst.
constexpr std::size_t kKeepInline = 1024;
constexpr std::size_t kKeepFrames = 16;
}  // namespace

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

Stream::~Stream() {
  auto& st = *state_;
  if (!st.reset && !st.failure && !(st.local_closed && st.remote_closed)) {
    reset();
  } else if (st.buffered > 0 && !st.failure) {
    // Closed both ways with bytes nobody will read: they leave the budget too.
    session_->buffered_total_ -= st.discard();
    session_->release_held_updates();
  }
}

std::uint32_t Stream::id() const { return state_->id; }

Task<Status> Stream::wait_readable() {
  auto state = state_;
  while (!maybe_readable()) {
    Status woken = co_await state->changed.notified();
    if (!woken) co_return woken;
  }
  co_return quorbelle::Status{};
}

bool Stream::maybe_readable() {
  const auto& st = *state_;
  return st.reset || st.available() > 0 || st.remote_closed || st.failure.has_value();
}

Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  auto state = state_;
  for (;;) {
    auto& st = *state;
    if (st.reset) co_return reset_error();
    if (st.available() > 0) {
      const std::size_t want = std::min(buffer.size(), st.buffered);
      std::size_t n = 0;
      while (n < want) {
        auto& segment = st.segments.front();
        std::size_t take = std::min(want - n, segment.end - segment.begin);
        std::copy_n(segment.block.get() + segment.begin, take, buffer.data() + n);
        segment.begin += take;
        n += take;
        // Never the tail a payload is arriving into: its bytes are not read yet.
        if (segment.begin == segment.end) st.segments.erase(st.segments.begin());
      }
      st.buffered -= n;
      session_->buffered_total_ -= n;
      st.consumed += static_cast<std::uint32_t>(n);
      session_->give_window(state);
      session_->release_held_updates();
      co_return n;
    }
    if (st.remote_closed) co_return std::size_t{0};
    if (st.failure) co_return *st.failure;
    std::size_t direct = 0;
    {
      // The session writes into `buffer` only while this read waits: a read that
      // ends in any way (its frame destroyed too) takes it back.
      struct Lend {
        StreamState& st;
        explicit Lend(StreamState& s, std::span<std::uint8_t> into) : st(s) {
          st.direct = into;
          st.direct_filled = 0;
        }
        ~Lend() {
          st.direct = {};
          st.direct_filled = 0;
        }
        Lend(const Lend&) = delete;
        Lend& operator=(const Lend&) = delete;
      } lend(st, buffer);
      Status woken = co_await st.changed.notified();
      direct = st.direct_filled;
      if (!woken) {
        // Cancelled (a timeout or a selection gave up on this read): what was put
        // into the buffer goes back in front, for the next read to take.
        if (direct > 0 && !st.reset && !st.failure) {
          st.put_back(ByteView(buffer.data(), direct));
          session_->buffered_total_ += direct;
        }
        co_return woken.error();
      }
    }
    if (direct > 0 && !st.reset) {
      st.consumed += static_cast<std::uint32_t>(direct);
      session_->give_window(state);
      co_return direct;
    }
  }
}

Task<Status> Stream::write_all(ByteView data) {
  auto state = state_;
  auto session = session_;
  const bool borrow = data.size() >= kBorrowFrom;
  Status result;
  std::size_t offset = 0;
  while (offset < data.size()) {
    auto& st = *state;
    if (st.reset) {
      result = reset_error();
      break;
    }
    if (st.failure) {
      result = *st.failure;
      break;
    }
    if (st.local_closed) {
      result = Error(ErrorCode::kInvalidArgument, "stream closed for writing");
      break;
    }
    if (st.send_window == 0) {
      (void)co_await st.changed.notified();
      continue;
    }
    if (session->queued_bytes_ >= session->config_.write_queue_limit) {
      (void)co_await session->room_.notified();
      continue;
    }
    std::size_t chunk = std::min<std::uint64_t>(
        {data.size() - offset, st.send_window, session->config_.max_frame_payload});
    FrameHeader header{FrameType::kData, 0, st.id, static_cast<std::uint32_t>(chunk)};
    if (borrow) {
      session->enqueue_borrowed(header, data.subspan(offset, chunk), state);
    } else {
      session->enqueue(header, data.subspan(offset, chunk));
    }
    st.send_window -= chunk;
    offset += chunk;
  }
  // The writer reads borrowed bytes until it has handed them down, failed or not.
  while (state->borrowed > 0) (void)co_await state->changed.notified();
  co_return result;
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
      next_stream_id_(mode == Mode::kClient ? 1 : 2) {}

Session::~Session() = default;

void Session::start() {
  if (started_) return;
  started_ = true;
  // Each task holds the session until it ends.
  quorbelle::runtime::spawn_on(executor_, reader_loop(shared_from_this()));
  if (!frames_.empty() || closing_) wake_writer();
}

void Session::wake_writer() {
  // A running writer takes what was queued before it looks for more.
  if (writer_running_ || !started_) return;
  writer_running_ = true;
  quorbelle::runtime::spawn_on(executor_, writer_loop(shared_from_this()));
}

Task<Result<std::unique_ptr<Stream>>> Session::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return *closed_;
    if (closing_ || remote_go_away_) co_return closed_error("yamux: session is closing");
    if (ack_backlog_ < config_.max_ack_backlog) break;
    (void)co_await room_.notified();
  }
  if (streams_.size() >= config_.max_streams) {
    co_return Error(ErrorCode::kResourceExhausted, fmt::format("yamux: stream limit reached ({})", config_.max_streams));
  }
  if (next_stream_id_ > std::numeric_limits<std::uint32_t>::max() - 2) {
    co_return Error(ErrorCode::kResourceExhausted, "yamux: stream ids exhausted");
  }
  std::uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  auto state = std::make_shared<StreamState>(id, config_.receive_window);
  state->awaiting_ack = true;
  ++ack_backlog_;
  streams_.emplace(id, state);
  enqueue({FrameType::kWindowUpdate, flag::kSyn, id, 0});
  co_return std::make_unique<Stream>(self, std::move(state));
}

Task<Result<std::unique_ptr<Stream>>> Session::accept_stream() {
  auto self = shared_from_this();
  while (inbound_.empty()) {
    if (closed_) co_return *closed_;
    (void)co_await events_.notified();
  }
  auto state = std::move(inbound_.front());
  inbound_.pop_front();
  // Acknowledged only now: a remote that opens streams faster than we take them
  // sees its backlog of unacknowledged streams grow and holds back.
  if (!state->reset && !state->failure) enqueue({FrameType::kWindowUpdate, flag::kAck, state->id, 0});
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
  while (!closed_) {
    // A cancelled wait (a close deadline that won its race) ends here, not by
    // the exception the next co_await would throw: a node's first throw pages in
    // hundreds of KiB of unwind tables that then stay resident.
    Status woke = co_await events_.notified();
    if (!woke) co_return woke.error();
  }
  co_return *closed_;
}

Task<Status> Session::ping() {
  auto self = shared_from_this();
  if (closed_) co_return *closed_;
  const std::uint32_t id = ++pings_sent_;
  enqueue({FrameType::kPing, flag::kSyn, 0, id});
  // Answered once it is no longer among those open: after the latest answer, up
  // to the latest sent.
  auto answered = [&] {
    return static_cast<std::uint32_t>(id - pings_answered_ - 1) >= static_cast<std::uint32_t>(pings_sent_ - pings_answered_);
  };
  while (!answered()) {
    if (closed_) co_return *closed_;
    Status woke = co_await pongs_.notified();
    if (!woke) co_return woke;
  }
  co_return quorbelle::Status{};
}

void Session::enqueue(const FrameHeader& header, ByteView payload) {
  if (closed_) return;
  // Small payloads are copied into one buffer that the writer swaps out whole
  // with the frame list: no allocation per frame, one write per batch.
  Frame frame{encode_header(header), static_cast<std::uint32_t>(inline_.size()),
              static_cast<std::uint32_t>(payload.size()), {}, nullptr};
  inline_.insert(inline_.end(), payload.begin(), payload.end());
  frames_.push_back(std::move(frame));
  queued_bytes_ += kHeaderSize + payload.size();
  wake_writer();
}

void Session::enqueue_borrowed(const FrameHeader& header, ByteView payload,
                               const std::shared_ptr<StreamState>& lender) {
  if (closed_) return;
  frames_.push_back(Frame{encode_header(header), 0, 0, payload, lender});
  ++lender->borrowed;
  queued_bytes_ += kHeaderSize + payload.size();
  wake_writer();
}

void Session::drop_queue(std::vector<Frame>& frames) {
  for (auto& frame : frames) {
    if (frame.lender && --frame.lender->borrowed == 0) frame.lender->changed.notify_waiters();
  }
  frames.clear();
  if (frames.capacity() > kKeepFrames) std::vector<Frame>().swap(frames);
}

bool Session::control_queue_overflow() const { return queued_bytes_ > 4 * config_.write_queue_limit; }

void Session::acknowledged(StreamState& stream) {
  if (!stream.awaiting_ack) return;
  stream.awaiting_ack = false;
  --ack_backlog_;
  room_.notify_waiters();
}

void Session::give_window(const std::shared_ptr<StreamState>& stream) {
  auto& st = *stream;
  // Give the window back once half of it was read, so the remote keeps sending
  // while we drain and a window update is not sent per read. Each update also
  // doubles the window, up to the stream buffer, so a fast stream is not held to
  // a round trip per 256 KiB.
  if (st.remote_closed || st.failure || st.reset || st.consumed < st.window_target / 2) return;
  if (buffered_total_ >= config_.max_connection_buffer) {
    // Too much unread on this connection: the update waits until reads catch up.
    if (!st.update_held) {
      st.update_held = true;
      held_updates_.push_back(stream);
    }
    return;
  }
  auto limit = static_cast<std::uint32_t>(
      std::min<std::size_t>(config_.max_stream_buffer, std::numeric_limits<std::uint32_t>::max()));
  std::uint32_t growth = st.window_target < limit ? std::min(st.window_target, limit - st.window_target) : 0;
  std::uint32_t delta = st.consumed + growth;
  enqueue({FrameType::kWindowUpdate, 0, st.id, delta});
  st.window_target += growth;
  st.recv_window += delta;
  st.consumed = 0;
}

void Session::release_held_updates() {
  while (!held_updates_.empty() && buffered_total_ < config_.max_connection_buffer) {
    auto stream = held_updates_.front().lock();
    held_updates_.pop_front();
    if (!stream) continue;
    stream->update_held = false;
    give_window(stream);
  }
}

void Session::maybe_forget(const std::shared_ptr<StreamState>& stream) {
  if (stream->reset || (stream->local_closed && stream->remote_closed)) {
    acknowledged(*stream);
    auto it = streams_.find(stream->id);
    if (it != streams_.end() && it->second == stream) streams_.erase(it);
  }
}

void Session::reset_stream(const std::shared_ptr<StreamState>& stream) {
  if (stream->reset || stream->failure) return;
  stream->reset = true;
  buffered_total_ -= stream->discard();
  enqueue({FrameType::kWindowUpdate, flag::kRst, stream->id, 0});
  stream->changed.notify_waiters();
  room_.notify_waiters();  // its write that waits for room in the queue ends too
  maybe_forget(stream);
  release_held_updates();
}

void Session::fail_streams(const Error& reason) {
  for (auto& [id, stream] : streams_) {
    stream->failure = reason;
    stream->changed.notify_waiters();
  }
  streams_.clear();
  for (auto& stream : inbound_) stream->failure = reason;
  inbound_.clear();
  held_updates_.clear();
  drop_queue(frames_);
  inline_.clear();
  queued_bytes_ = 0;
  events_.notify_waiters();
  pongs_.notify_waiters();
  room_.notify_waiters();
}

void Session::protocol_error(Error error) {
  if (closed_) return;
  closed_ = std::move(error);
  fail_streams(*closed_);
  // The remote is told why before it is cut off, if the go-away can go at once.
  // A writer still busy with an earlier batch may be stalled by this very remote,
  // and waiting for it would keep the connection open: then the transport goes
  // without a word.
  if (started_ && !writing_) {
    frames_.push_back(
        Frame{encode_header({FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kProtocolError)}), 0, 0,
              {}, nullptr});
    abort_after_flush_ = true;
    wake_writer();
    return;
  }
  if (abort_transport_) abort_transport_();
}

void Session::finish(Error reason) {
  if (closed_) return;
  closed_ = std::move(reason);
  fail_streams(*closed_);
  if (abort_transport_) abort_transport_();
}

Result<std::shared_ptr<StreamState>> Session::accept_new_stream(std::uint32_t id) {
  bool remote_is_client = mode_ == Mode::kServer;
  if (id == 0 || (id % 2 == 1) != remote_is_client) {
    return invalid_data(fmt::format("yamux: invalid stream id {} opened by remote", id));
  }
  if (streams_.count(id) != 0) return invalid_data(fmt::format("yamux: stream {} opened twice", id));
  auto state = std::make_shared<StreamState>(id, config_.receive_window);
  if (closing_ || streams_.size() >= config_.max_streams) {
    // Refused with a reset, as yamux refuses a stream; the session and its other
    // streams carry on, and whatever the refused stream carries is dropped.
    enqueue({FrameType::kWindowUpdate, flag::kRst, id, 0});
    state->reset = true;
    return state;
  }
  streams_.emplace(id, state);
  inbound_.push_back(state);
  events_.notify_waiters();
  return state;
}

std::shared_ptr<StreamState> Session::stream_for(const FrameHeader& header, Status& status) {
  if (header.has(flag::kSyn)) {
    auto created = accept_new_stream(header.stream_id);
    if (!created) {
      status = created.error();
      return nullptr;
    }
    return std::move(*created);
  }
  auto it = streams_.find(header.stream_id);
  if (it == streams_.end()) return nullptr;
  // Any frame of the remote on our stream shows that it knows the stream.
  acknowledged(*it->second);
  return it->second;
}

Status Session::handle_frame_flags(const FrameHeader& header, std::shared_ptr<StreamState>& stream) {
  if (!stream || stream->reset) return Status{};
  if (header.has(flag::kRst)) {
    stream->reset = true;
    buffered_total_ -= stream->discard();
    stream->changed.notify_waiters();
    maybe_forget(stream);
    release_held_updates();
    return Status{};
  }
  if (header.has(flag::kFin)) {
    stream->remote_closed = true;
    stream->changed.notify_waiters();
    maybe_forget(stream);
  }
  return Status{};
}

Task<Status> Session::handle_data(const FrameHeader& header) {
  if (header.length > config_.max_stream_buffer) {
    co_return invalid_data(fmt::format("yamux: data frame of {} bytes exceeds the stream buffer", header.length));
  }
  Status opened;
  std::shared_ptr<StreamState> stream = stream_for(header, opened);
  if (!opened) co_return opened;
  bool keep = stream && !stream->reset && !stream->remote_closed;
  if (keep && header.length > stream->recv_window) {
    co_return invalid_data(fmt::format("yamux: stream {} sent {} bytes past its window of {}", header.stream_id,
                                       header.length, stream->recv_window));
  }
  if (keep && header.length > 0) {
    auto& st = *stream;
    st.recv_window -= header.length;
    std::size_t left = header.length;
    if (st.direct.size() > st.direct_filled && st.buffered == 0 && st.segments.empty()) {
      // Its owner waits with nothing buffered before this: what is ready below
      // goes into the owner's buffer at once.
      auto room = st.direct.subspan(st.direct_filled);
      const std::size_t n = io_->read_ready(room.first(std::min(left, room.size())));
      if (n > 0) {
        st.direct_filled += n;
        left -= n;
        st.changed.notify_waiters();
      }
    }
    if (left > 0) {
      st.receiving = true;
      Status read;
      const std::size_t stored = left;
      while (left > 0 && read) {
        if (st.segments.empty() || st.segments.back().end == SegmentBlocks::kSize) st.segments.emplace_back();
        auto& tail = st.segments.back();
        const std::size_t n = std::min(left, SegmentBlocks::kSize - tail.end);
        std::uint8_t* into = tail.block.get() + tail.end;
        tail.end += n;
        left -= n;
        // Most of a payload is usually in the buffer below already.
        const std::size_t ready = io_->read_ready(std::span(into, n));
        if (ready < n) read = co_await quorbelle::io::read_exact(*io_, std::span(into + ready, n - ready));
      }
      st.receiving = false;
      if (!read) co_return read;
      if (st.reset || st.failure) {
        // Reset by its owner while the payload arrived.
        st.segments.clear();
      } else {
        st.buffered += stored;
        buffered_total_ += stored;
        st.changed.notify_waiters();
      }
    }
    bytes_received_ += header.length;
  } else if (header.length > 0) {
    // A stream we already reset, refused or forgot: drop its bytes without keeping them.
    std::uint8_t scratch[4096];
    std::size_t left = header.length;
    while (left > 0) {
      std::size_t n = std::min(left, sizeof scratch);
      Status read = co_await quorbelle::io::read_exact(*io_, std::span(scratch, n));
      if (!read) co_return read;
      left -= n;
    }
  }
  co_return handle_frame_flags(header, stream);
}

Status Session::handle_window_update(const FrameHeader& header) {
  Status opened;
  std::shared_ptr<StreamState> stream = stream_for(header, opened);
  if (!opened) return opened;
  if (stream && !stream->reset && header.length > 0) {
    stream->send_window += header.length;
    if (stream->send_window > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_data(fmt::format("yamux: stream {} window grew past 4 GiB", header.stream_id));
    }
    stream->changed.notify_waiters();
  }
  return handle_frame_flags(header, stream);
}

Task<void> Session::reader_loop(std::shared_ptr<Session> self) {
  (void)self;  // kept alive by the frame
  std::uint8_t head[kHeaderSize];
  while (!closed_) {
    // An idle connection waits here, with no read (and no read buffer below) pending.
    if (!io_->maybe_readable()) {
      Status ready = co_await io_->wait_readable();
      if (closed_) break;
      if (!ready) {
        finish(ready.error());
        break;
      }
    }
    // A header is usually in the buffer below already: no read task for it then.
    const std::size_t have = io_->read_ready(head);
    Status got;
    if (have < kHeaderSize) got = co_await quorbelle::io::read_exact(*io_, std::span(head + have, kHeaderSize - have));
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
        if (header->has(flag::kSyn)) {
          enqueue({FrameType::kPing, flag::kAck, 0, header->length});
        } else if (header->has(flag::kAck) && static_cast<std::uint32_t>(header->length - pings_answered_ - 1) <
                                                  static_cast<std::uint32_t>(pings_sent_ - pings_answered_)) {
          // An answer to one of ours still open (counted round the wrap); any
          // other is ignored.
          pings_answered_ = header->length;
          pongs_.notify_waiters();
        }
        break;
      case FrameType::kGoAway:
        remote_go_away_ = true;
        room_.notify_waiters();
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

Task<void> Session::writer_loop(std::shared_ptr<Session> self) {
  (void)self;
  // However it ends, the next frame queued starts another.
  struct Running {
    bool& running;
    ~Running() { running = false; }
  } running{writer_running_};
  std::vector<Frame> batch;
  Bytes batch_inline;
  std::vector<ByteView> pieces;
  for (;;) {
    while (frames_.empty()) {
      if (closed_) {
        if (abort_after_flush_) {
          abort_after_flush_ = false;
          if (abort_transport_) abort_transport_();
        }
        co_return;
      }
      if (closing_) {
        (void)co_await io_->close_write();
        finish(closed_error("yamux: session closed"));
        co_return;
      }
      // Nothing to write: the writer rests, and gives back what the batches
      // left cached.
      if (inline_.capacity() > 0 && inline_.empty()) Bytes().swap(inline_);
      if (frames_.capacity() > 0) std::vector<Frame>().swap(frames_);
      co_return;
    }
    std::swap(batch, frames_);
    std::swap(batch_inline, inline_);
    queued_bytes_ = 0;
    room_.notify_waiters();
    pieces.clear();
    for (const auto& frame : batch) {
      pieces.emplace_back(frame.header);
      if (frame.lender) {
        pieces.push_back(frame.borrowed);
      } else if (frame.inline_size > 0) {
        pieces.push_back(ByteView(batch_inline).subspan(frame.inline_offset, frame.inline_size));
      }
    }
    writing_ = true;
    Status written = co_await io_->write_vectored(pieces);
    writing_ = false;
    drop_queue(batch);
    batch_inline.clear();
    if (batch_inline.capacity() > kKeepInline) Bytes().swap(batch_inline);
    if (pieces.capacity() > 2 * kKeepFrames) std::vector<ByteView>().swap(pieces);
    if (!written) {
      if (!closed_) {
        finish(written.error());
      } else if (abort_after_flush_) {
        abort_after_flush_ = false;
        if (abort_transport_) abort_transport_();
      }
      co_return;
    }
  }
}

}  // namespace p2p::yamux
