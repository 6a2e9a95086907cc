#include "core/media/server/media_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "core/io/block_cache.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/server/routes.h"
#include "core/runtime/lanes.h"
#include "core/runtime/notify.h"
#include "core/runtime/thread_name.h"

namespace quorbelle::media::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using runtime::Task;

namespace {

// The socket of one connection as the routes see it.
class SocketStream final : public ResponseStream {
 public:
  explicit SocketStream(tcp::socket& socket) : socket_(socket) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error(ErrorCode::kIo, "read: " + ec.message());
    co_return n;
  }
  Task<Status> write_all(ByteView data) override {
    const ByteView one[] = {data};
    co_return co_await send_now_or_wait(std::span<const ByteView>(one));
  }
  Task<Status> write_vectored(std::span<const ByteView> pieces) override {
    co_return co_await send_now_or_wait(pieces);
  }
  Task<Status> close_write() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return Status{};
  }
  // The body in pieces read from the open file and written to the socket. This
  // server answers only on loopback, and there plain copies measured as fast as
  // sendfile, which also needs SIGPIPE held off around every call.
  Task<FileSent> send_file(int fd, std::uint64_t offset, std::uint64_t count) override {
    FileSent sent;
    // Sized for this body (a small image needs no whole piece) and never
    // cleared: every byte sent was read into it first.
    const auto want_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(kMediaServerFilePiece, count));
    if (copy_size_ < want_buffer) {
      copy_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(want_buffer);
      copy_size_ = want_buffer;
    }
    while (sent.bytes < count) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(copy_size_, count - sent.bytes));
      const ssize_t n = ::pread(fd, copy_buffer_.get(), want, static_cast<off_t>(offset + sent.bytes));
      if (n <= 0) {
        sent.read_short = true;
        break;
      }
      const ByteView piece[] = {ByteView(copy_buffer_.get(), static_cast<std::size_t>(n))};
      Status st = co_await send_now_or_wait(std::span<const ByteView>(piece));
      if (!st) {
        sent.write_failed = true;
        break;
      }
      sent.bytes += static_cast<std::uint64_t>(n);
    }
    co_return sent;
  }

 private:
  // Sends all of `pieces`, as much as the socket takes at once straight away,
  // and waits for room only when it is full. An Asio write completes through
  // the event loop's queue even when the kernel took every byte at once, so a
  // large body paid a trip through the queue (on shared threads, often the
  // wake-up of another thread) for every part of every piece; here a piece
  // costs its send calls alone unless the reader is behind.
  Task<Status> send_now_or_wait(std::span<const ByteView> pieces) {
    constexpr std::size_t kMaxPieces = 8;
    std::array<iovec, kMaxPieces> iov{};
    std::size_t first = 0;       // the first piece not yet sent whole
    std::size_t first_done = 0;  // bytes of it already sent
    while (first < pieces.size()) {
      std::size_t count = 0;
      for (std::size_t i = first; i < pieces.size() && count < kMaxPieces; ++i, ++count) {
        const std::size_t skip = i == first ? first_done : 0;
        iov[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data() + skip);
        iov[count].iov_len = pieces[i].size() - skip;
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
          co_return Error(ErrorCode::kClosed, fmt::format("write: {}", std::strerror(err)));
        }
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error(ErrorCode::kClosed, "write: " + ec.message());
        unyielded_ = 0;
        continue;
      }
      auto left = static_cast<std::size_t>(n);
      unyielded_ += left;
      if (left == 0 && pieces[first].size() > first_done) co_return Error(ErrorCode::kClosed, "write: no progress");
      while (first < pieces.size() && left >= pieces[first].size() - first_done) {
        left -= pieces[first].size() - first_done;
        first_done = 0;
        ++first;
      }
      first_done += left;
      // A reader that keeps up never lets the socket fill, and the body would
      // then hold its thread to the end; the other connections there get a
      // turn after every few pieces.
      if (unyielded_ >= kYieldAfterBytes) {
        unyielded_ = 0;
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      }
    }
    co_return Status{};
  }

  static constexpr std::size_t kYieldAfterBytes = 1 << 20;

  tcp::socket& socket_;
  std::size_t unyielded_ = 0;  // bytes sent since the connection last waited or gave way
  std::unique_ptr<std::uint8_t[]> copy_buffer_;
  std::size_t copy_size_ = 0;
};

struct Connection {
  Connection(tcp::socket s, runtime::TimePoint at, runtime::TimePoint deadline)
      : socket(std::move(s)), accepted_at(at), head_deadline(deadline) {}
  tcp::socket socket;
  runtime::TimePoint accepted_at;  // on the context's clock, for the log lines
  // Real time by which the head must be read whole.
  runtime::TimePoint head_deadline;
  // Set on the connection's strand once the head has been read whole; until
  // then the connection may be pushed out by a newer one or timed out.
  std::atomic<bool> head_done{false};
  // Set once the head sweeper has closed the connection for its time limit.
  std::atomic<bool> timed_out{false};
  // Its entry in the server's list while `listed` (both under the server's lock).
  std::list<std::shared_ptr<Connection>>::iterator place;
  bool listed = false;
  std::size_t lane = 0;  // of the server's lanes, when it has any
};

// Room for the first read of a head; grown to the head limit only when needed.
constexpr std::size_t kFirstHeadRoom = 1024;

// Now plus `limit`, saturating, so a limit of "for ever" cannot wrap around.
runtime::TimePoint deadline_after(runtime::Duration limit) {
  const auto now = runtime::SteadyClock::now();
  if (limit >= runtime::TimePoint::max() - now) return runtime::TimePoint::max();
  return now + limit;
}

// The request as the routes need it.
struct RequestHead {
  std::string method;
  std::string path;
  std::optional<ByteRange> range;
  std::string range_text;
};

enum class HeadFailure { kClosed, kTooLarge, kMalformed };

// The first line's first token, and whether a second one follows, from the raw
// bytes: enough to tell a request of another method (405) from a malformed one.
bool looks_like_get(std::string_view raw) {
  const std::string_view line = raw.substr(0, raw.find('\n'));
  const auto first_end = line.find_first_of(" \t\r");
  if (first_end == std::string_view::npos || line.substr(0, first_end) != "GET") return false;
  return line.find_first_not_of(" \t\r", first_end) != std::string_view::npos;
}

bool host_names_us(std::string_view host, std::uint16_t port) {
  const std::string p = fmt::format(":{}", port);
  if (host.size() <= p.size() || host.substr(host.size() - p.size()) != p) return false;
  std::string name(host.substr(0, host.size() - p.size()));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "127.0.0.1" || name == "localhost";
}

std::string describe_range(const std::optional<ByteRange>& r) {
  if (!r) return "none";
  if (r->suffix) return fmt::format("-{}", *r->suffix);
  if (r->end) return fmt::format("{}-{}", r->start, *r->end);
  return fmt::format("{}-", r->start);
}

}  // namespace

Task<fs::path> RouteRequest::media_root() const {
  if (!cached_media_root) {
    auto job = [store = ctx.store] { return read_custom_media_path_job(store); };
    auto custom = co_await run_media_job(std::move(job));
    cached_media_root = media_root_dir(ctx.data_dir, custom ? *custom : std::nullopt);
  }
  co_return *cached_media_root;
}

bool is_hex_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

struct MediaServer::Impl : std::enable_shared_from_this<MediaServer::Impl> {
  Impl(runtime::Runtime& rt, MediaServerContext c, MediaServerLimits l)
      : runtime(rt), strand(asio::make_strand(rt.executor())), acceptor(strand), context(std::move(c)), limits(l) {}

  Task<void> accept_loop();
  // Closes every connection whose head has not come whole by its deadline. One
  // timer for the whole server instead of one per connection: a small answer
  // then costs no timer at all, and the sweeper sleeps without one while no
  // connection waits for its head.
  Task<void> head_sweeper();
  // The deadline of the connection that has waited longest for its head.
  std::optional<runtime::TimePoint> oldest_head_deadline();
  void drop_overdue_heads(runtime::TimePoint now);
  Task<void> serve(std::shared_ptr<Connection> conn);
  Task<std::variant<RequestHead, HeadFailure>> read_head(Connection& conn, std::string& raw);
  Task<void> answer(SocketStream& out, Connection& conn, RequestHead head);
  void forget(const std::shared_ptr<Connection>& conn);
  // Takes the connection out of the list (under `lock`).
  void unlist(Connection& conn);
  // The lane with the fewest open connections (under `lock`).
  std::size_t quietest_lane() const;
  // At the limit: the connection that has waited longest for its head makes
  // room; nothing when every connection is serving.
  bool push_out_oldest_waiting();

  runtime::Runtime& runtime;
  runtime::Executor strand;
  tcp::acceptor acceptor;
  MediaServerContext context;
  MediaServerLimits limits;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  runtime::Notify slot_freed;
  FlightTable hls_flights;
  HoldSlots holds{limits.max_held_requests};
  // The head sweeper's: its timer (on `strand`), and the wake-up an accept
  // sends when the sweeper is idle.
  asio::steady_timer sweep_timer{strand};
  std::atomic<bool> sweeper_idle{false};
  runtime::Notify sweeper_wake;

  // The connections' event loops: a socket's completions and the task that
  // awaits them stay on one thread, where on the shared threads every step of a
  // body or of a small answer could wake another one. Empty when the runtime
  // could not start them; the connections then run on strands of the shared
  // threads.
  std::vector<runtime::Executor> lanes;

  mutable std::mutex lock;
  std::list<std::shared_ptr<Connection>> connections;  // oldest first
  std::vector<std::size_t> lane_load;                  // open connections per lane
};

Task<void> MediaServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (!stopped.load()) {
    bool full = false;
    bool room = true;
    {
      std::lock_guard guard(lock);
      full = connections.size() >= limits.max_connections;
    }
    if (full) {
      room = push_out_oldest_waiting();
      if (!room) {
        // Every slot is serving: accepting waits until one ends.
        Status woke = co_await slot_freed.notified();
        if (!woke) co_return;
        continue;
      }
    }
    runtime::Executor home;
    std::size_t lane = 0;
    if (lanes.empty()) {
      home = asio::make_strand(runtime.executor());
    } else {
      std::lock_guard guard(lock);
      lane = quietest_lane();
      home = lanes[lane];
    }
    auto [ec, socket] = co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
    if (stopped.load()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      log::warn(kServerLogTarget, "Media server accept error: {}", ec.message());
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), context.clock->now(), deadline_after(limits.head_timeout));
    conn->lane = lane;
    {
      std::lock_guard guard(lock);
      conn->place = connections.insert(connections.end(), conn);
      conn->listed = true;
      if (!lanes.empty()) ++lane_load[lane];
    }
    if (sweeper_idle.exchange(false)) sweeper_wake.notify_one();
    runtime::spawn_on(home, serve(conn));
  }
}

std::optional<runtime::TimePoint> MediaServer::Impl::oldest_head_deadline() {
  // Connections are kept in the order they were accepted, so the first one
  // still waiting has the earliest deadline.
  std::lock_guard guard(lock);
  for (const auto& c : connections) {
    if (!c->head_done.load() && !c->timed_out.load()) return c->head_deadline;
  }
  return std::nullopt;
}

void MediaServer::Impl::drop_overdue_heads(runtime::TimePoint now) {
  std::vector<std::shared_ptr<Connection>> overdue;
  {
    std::lock_guard guard(lock);
    for (const auto& c : connections) {
      if (c->head_deadline > now) break;
      if (!c->head_done.load() && !c->timed_out.exchange(true)) overdue.push_back(c);
    }
  }
  // Closed on the connection's own strand; its read then fails and the
  // connection ends without an answer.
  for (auto& c : overdue) {
    asio::post(c->socket.get_executor(), [c] {
      if (c->head_done.load()) return;
      boost::system::error_code ec;
      c->socket.close(ec);
    });
  }
}

Task<void> MediaServer::Impl::head_sweeper() {
  auto self = shared_from_this();
  while (!stopped.load()) {
    // Idle is announced before the look, so an accept that comes after the look
    // always wakes the sweeper (a wake-up that finds it busy is kept as a permit).
    sweeper_idle.store(true);
    const auto oldest = oldest_head_deadline();
    if (!oldest) {
      Status woke = co_await sweeper_wake.notified();
      if (!woke) co_return;
      continue;
    }
    sweeper_idle.store(false);
    const auto now = runtime::SteadyClock::now();
    if (*oldest <= now) {
      drop_overdue_heads(now);
      continue;
    }
    sweep_timer.expires_at(*oldest);
    auto [ec] = co_await sweep_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled only by stop(), which the loop's condition sees
  }
}

bool MediaServer::Impl::push_out_oldest_waiting() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard guard(lock);
    for (auto& c : connections) {
      if (!c->head_done.load()) {
        victim = c;
        break;
      }
    }
    if (victim) unlist(*victim);
  }
  if (!victim) return false;
  asio::post(victim->socket.get_executor(), [victim] {
    if (victim->head_done.load()) return;
    boost::system::error_code ec;
    victim->socket.close(ec);
  });
  return true;
}

void MediaServer::Impl::forget(const std::shared_ptr<Connection>& conn) {
  // What the answer read and sent is free again.
  io::note_memory_churn();
  {
    std::lock_guard guard(lock);
    if (!conn->listed) return;  // pushed out, and its slot given away then
    unlist(*conn);
  }
  slot_freed.notify_one();
}

void MediaServer::Impl::unlist(Connection& conn) {
  connections.erase(conn.place);
  conn.listed = false;
  if (!lanes.empty()) --lane_load[conn.lane];
}

std::size_t MediaServer::Impl::quietest_lane() const {
  return static_cast<std::size_t>(std::min_element(lane_load.begin(), lane_load.end()) - lane_load.begin());
}

Task<std::variant<RequestHead, HeadFailure>> MediaServer::Impl::read_head(Connection& conn, std::string& raw) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  parser.eager(false);
  // Room for a usual head first (a page's are a few hundred bytes), grown up to
  // the limit only for a head that needs it.
  raw.resize(std::min(kFirstHeadRoom, limits.max_head_bytes));
  std::size_t used = 0;
  std::size_t consumed = 0;
  while (!parser.is_header_done()) {
    if (used == raw.size()) {
      if (used >= limits.max_head_bytes) co_return HeadFailure::kTooLarge;
      raw.resize(std::min(used * 2, limits.max_head_bytes));
    }
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(raw.data() + used, raw.size() - used),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return HeadFailure::kClosed;
    used += n;
    boost::system::error_code perr;
    consumed += parser.put(asio::buffer(raw.data() + consumed, used - consumed), perr);
    if (perr == http::error::need_more) continue;
    raw.resize(used);
    if (perr == http::error::header_limit) co_return HeadFailure::kTooLarge;
    if (perr) co_return HeadFailure::kMalformed;
  }
  raw.resize(used);
  const auto& req = parser.get();
  RequestHead head;
  head.method = std::string(req.method_string());
  const std::string_view target = req.target();
  head.path = std::string(target.substr(0, target.find('?')));
  // Who may read: the Host must be ours, and an Origin, when one is sent, the page's.
  std::size_t hosts = 0;
  bool host_ok = false;
  for (auto it = req.find(http::field::host); it != req.end() && it->name() == http::field::host; ++it) {
    ++hosts;
    host_ok = host_names_us(it->value(), port);
  }
  std::size_t origins = 0;
  bool origin_ok = true;
  for (auto [it, last] = req.equal_range(http::field::origin); it != last; ++it) {
    ++origins;
    origin_ok = !context.page_origin.empty() && it->value() == context.page_origin;
  }
  if (hosts != 1 || !host_ok || origins > 1 || !origin_ok) head.method = "\x01forbidden";
  // The page loads every object with its Origin (CORS). A browser's load without
  // one, made for another site's page (an <img> or <video>, a frame, a script),
  // is refused before anything is looked up, so the page learns nothing, not
  // even from the time the answer takes; browsers that do not say where a load
  // comes from are kept out by the answers' Cross-Origin-Resource-Policy. Only
  // opening the address itself (typed, or a link followed) is let through: the
  // page that links it cannot read the result.
  if (origins == 0) {
    auto field = [&](std::string_view name) {
      auto it = req.find(name);
      return it == req.end() ? std::string_view() : std::string_view(it->value());
    };
    const std::string_view site = field("Sec-Fetch-Site");
    const bool from_elsewhere = !site.empty() && site != "same-origin" && site != "none";
    const bool opened = field("Sec-Fetch-Mode") == "navigate" && field("Sec-Fetch-Dest") == "document";
    if (from_elsewhere && !opened) head.method = "\x01forbidden";
  }
  // Several Range fields are no valid request for a range: the whole file.
  auto [first, last] = req.equal_range(http::field::range);
  if (first != last && std::next(first) == last) {
    head.range_text = std::string(first->value());
    head.range = parse_range_header(first->value());
  }
  co_return head;
}

Task<void> MediaServer::Impl::serve(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  SocketStream out(conn->socket);
  std::string raw;
  // A head that does not come whole in time is cut off by the head sweeper,
  // which closes the socket: the read fails and nothing is answered.
  auto head = co_await read_head(*conn, raw);
  conn->head_done.store(true);
  if (auto* failure = std::get_if<HeadFailure>(&head)) {
    if (*failure == HeadFailure::kTooLarge) {
      (void)co_await write_text(out, looks_like_get(raw) ? kHeadTooLarge : kHeadMethodNotAllowed);
    } else if (*failure == HeadFailure::kMalformed) {
      (void)co_await write_text(out, looks_like_get(raw) ? kHeadBadRequest : kHeadMethodNotAllowed);
    }
  } else {
    co_await answer(out, *conn, std::move(std::get<RequestHead>(head)));
  }
  // The close alone ends the connection as a shutdown would (our side's FIN
  // after the last byte written), one system call fewer for every request.
  boost::system::error_code ec;
  conn->socket.close(ec);
  forget(conn);
}

Task<void> MediaServer::Impl::answer(SocketStream& out, Connection& conn, RequestHead head) {
  const std::string& origin = context.page_origin;
  if (head.method == "\x01forbidden") {
    (void)co_await write_text(out, kHeadForbidden);
    co_return;
  }
  if (head.method != "GET") {
    (void)co_await write_text(out, kHeadMethodNotAllowed);
    co_return;
  }
  const std::string& path = head.path;
  log::info(kServerLogTarget, "[MEDIA-SERVER] {} {} range={} (after_accept={}ms)", head.method, path,
            describe_range(head.range),
            std::chrono::duration_cast<std::chrono::milliseconds>(context.clock->now() - conn.accepted_at).count());
  constexpr std::string_view kDebug = "/debug/fetch/";
  if (context.debug_fetch_enabled && path.starts_with(kDebug)) {
    const std::string id = path.substr(kDebug.size());
    if (is_hex_id(id) && context.debug_fetch_tx) {
      auto tx = *context.debug_fetch_tx;
      (void)tx.send(id);
    }
    (void)co_await write_text(out, head_debug_fetch_accepted(origin));
    co_return;
  }
  RouteRequest req{context, conn.accepted_at, head.range, &hls_flights, &holds};
  struct IdRoute {
    std::string_view prefix;
    int kind;
  };
  constexpr IdRoute kIdRoutes[] = {{"/thumb_hq/", 1}, {"/thumb/", 2}, {"/media/", 3}};
  if (path.size() < 5) {
    (void)co_await write_text(out, head_not_found(origin));
    co_return;
  }
  if (path.starts_with("/hls/")) {
    co_await serve_hls_route(out, req, path.substr(5));
    co_return;
  }
  for (const auto& route : kIdRoutes) {
    if (!path.starts_with(route.prefix)) continue;
    std::string id = path.substr(route.prefix.size());
    if (!is_hex_id(id)) {
      (void)co_await write_text(out, kHeadBadRequest);
      co_return;
    }
    if (route.kind == 3) {
      co_await serve_media_route(out, req, std::move(id));
    } else {
      co_await serve_thumbnail_route(out, req, std::move(id),
                                     route.kind == 1 ? ThumbnailSize::kLarge : ThumbnailSize::kSmall);
    }
    co_return;
  }
  (void)co_await write_text(out, head_not_found(origin));
}

Result<MediaListener> MediaListener::bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(ErrorCode::kIo, fmt::format("media listener socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(ErrorCode::kIo, fmt::format("media listener bind 127.0.0.1:0: {}", std::strerror(err)));
  }
  return MediaListener(fd, ntohs(addr.sin_port));
}

MediaListener::MediaListener(MediaListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

MediaListener& MediaListener::operator=(MediaListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

MediaListener::~MediaListener() {
  if (fd_ >= 0) ::close(fd_);
}

int MediaListener::release() { return std::exchange(fd_, -1); }

Result<std::shared_ptr<MediaServer>> MediaServer::start(runtime::Runtime& runtime, MediaListener listener,
                                                        MediaServerContext context, MediaServerLimits limits) {
  if (!context.page_origin.empty() && !is_valid_origin(context.page_origin)) {
    return Error(ErrorCode::kInvalidArgument, "invalid page origin");
  }
  if (!context.clock) context.clock = &runtime::system_clock();
  if (limits.max_connections == 0) limits.max_connections = 1;
  auto impl = std::make_shared<Impl>(runtime, std::move(context), limits);
  impl->lanes =
      runtime::start_lanes(runtime, media_server_lanes(runtime::processor_count()), kMediaServerLaneName);
  impl->lane_load.assign(impl->lanes.size(), 0);
  impl->port = listener.port();
  boost::system::error_code ec;
  impl->acceptor.assign(tcp::v4(), listener.release(), ec);
  if (ec) return Error(ErrorCode::kIo, "convert media listener to async: " + ec.message());
  log::info(kServerLogTarget, "Media HTTP server running on 127.0.0.1:{} (disk concurrency cap: {})", impl->port,
            impl->context.disk_concurrency_cap);
  runtime::spawn_on(impl->strand, impl->accept_loop());
  runtime::spawn_on(impl->strand, impl->head_sweeper());
  return std::shared_ptr<MediaServer>(new MediaServer(impl));
}

MediaServer::~MediaServer() { stop(); }

std::uint16_t MediaServer::port() const { return impl_->port; }

std::size_t MediaServer::connection_count() const {
  std::lock_guard guard(impl_->lock);
  return impl_->connections.size();
}

void MediaServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(impl_->strand, [impl = impl_, &closed] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->slot_freed.notify_waiters();
    impl->sweep_timer.cancel();
    impl->sweeper_wake.notify_one();
    closed.set_value();
  });
  done.wait();
  std::list<std::shared_ptr<Connection>> open;
  {
    std::lock_guard guard(impl_->lock);
    open = impl_->connections;
  }
  for (auto& c : open) {
    asio::post(c->socket.get_executor(), [c] {
      boost::system::error_code ec;
      c->socket.close(ec);
    });
  }
}

std::size_t media_server_worker_threads(std::size_t processors) {
  return processors <= 2 ? 1 : kMediaServerWorkerThreads;
}

std::size_t media_server_lanes(std::size_t processors) {
  return std::clamp<std::size_t>(processors / 3, 2, kMediaServerLanes);
}

void run_media_server_thread(MediaListener listener, MediaServerContext context) {
  runtime::name_this_thread("media-server-runtime");
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>(
        runtime::RuntimeOptions{.threads = media_server_worker_threads(runtime::processor_count()),
                                .blocking_threads = kMediaServerBlockingThreads,
                                .thread_name = kMediaServerWorkerName,
                                .blocking_thread_name = kMediaServerBlockingName});
  } catch (const std::exception& e) {
    log::error(kServerLogTarget, "build media-server runtime: {}", e.what());
    return;
  }
  auto server = MediaServer::start(*rt, std::move(listener), std::move(context));
  if (!server) {
    log::error(kServerLogTarget, "{}", server.error().message());
    return;
  }
  // The server lives as long as the process.
  std::promise<void>().get_future().wait();
}

}  // namespace quorbelle::media::server
