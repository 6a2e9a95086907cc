/*
 * Checks yamux sessions over loopback TCP in two arrangements: two real sessions facing each
 * other, and one server-mode session facing a bare socket on which the test writes and reads
 * frames by hand. Each test body is a coroutine run on its fixture's io_context, the same one the
 * session tasks use, because a session takes no locks. Frame-level tests send a ping as a barrier:
 * frames queued earlier reach the remote before the pong, so an empty list up to it shows that
 * nothing was sent. When a test ends, its fixture aborts the sessions first and then polls the
 * context, so that parked coroutines finish while the context still exists.
 */
#include "p2p/yamux/session.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/io/async_stream.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_stream.h"

namespace p2p::yamux {
namespace {

namespace asio = boost::asio;
using quorbelle::ErrorCode;
using p2p::tcp::TcpStream;
using p2p::tcp::testing::loopback_pair;
using p2p::tcp::testing::run;

// Hands the TCP stream to a new session and starts it, so callers must not call start() again. The
// raw pointer has to be taken before the move, which empties `tcp`. The abort callback cannot own
// the stream, since the session does, and it relies on the session keeping the stream while the
// callback may run.
std::shared_ptr<Session> make_session(asio::io_context& io, std::unique_ptr<TcpStream> tcp, Mode mode,
                                      Config config = {}) {
  auto* raw = tcp.get();
  auto session = Session::create(io.get_executor(), std::move(tcp), mode, config, [raw] { raw->close(); });
  session->start();
  return session;
}

// Fills a buffer from a linear congruential generator, so the same size and seed give the same
// bytes again. Bits 16 to 23 are used because the low bits of such a generator repeat quickly.
// With seed 0, x starts at 1, becomes 1103527590, and the first byte is 198.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// Echoes every inbound stream of `session` until the session ends.
Task<void> echo_server(std::shared_ptr<Session> session) {
  for (;;) {
    // accept_stream fails once the session has ended, which is the way out of this loop.
    auto stream = co_await session->accept_stream();
    if (!stream) co_return;
    // Each stream gets its own coroutine, so one that waits for window does not hold up the next
    // accept. The lambda itself is passed, not the result of calling it: co_spawn then keeps the
    // closure, and with it `s`, alive while the coroutine runs.
    asio::co_spawn(
        session->get_executor(),
        [s = std::shared_ptr<Stream>(std::move(*stream))]() -> Task<void> {
          // Larger than kBorrowFrom, so a full read is written straight from this buffer while a
          // short one is copied. With enough window, 20,000 bytes leave as frames of 16,384 and
          // 3,616. The buffer can be reused because write_all returns only after borrowed bytes
          // were handed down.
          std::uint8_t buf[20000];
          for (;;) {
            auto n = co_await s->read_some(buf);
            // 0 is the remote's FIN. A read error leaves the loop the same way, and the result of
            // closing is then ignored.
            if (!n || *n == 0) break;
            auto written = co_await s->write_all(ByteView(buf, *n));
            // Returning without close_write drops the last reference to the stream, which resets
            // it if it is still open.
            if (!written) co_return;
          }
          (void)co_await s->close_write();
        },
        asio::detached);
  }
}

// Sends `payload` on a new stream, closes for writing and returns what came back.
Task<Result<Bytes>> echo_round(std::shared_ptr<Session> session, Bytes payload) {
  auto stream = co_await session->open_stream();
  if (!stream) co_return stream.error();
  std::shared_ptr<Stream> s(std::move(*stream));
  // Write and read at once: the payload may be larger than both windows together.
  auto writer = [s, &payload]() -> Task<void> {
    Status written = co_await s->write_all(payload);
    // FIN goes out only after a complete write, so a failed write cannot look like a shorter
    // payload that ended normally.
    if (written) (void)co_await s->close_write();
  };
  asio::co_spawn(session->get_executor(), writer(), asio::detached);
  // The limit is one more than the size sent, so a correct echo ends with the FIN before reaching
  // it.
  co_return co_await quorbelle::io::read_to_end(*s, payload.size() + 1);
}

// Ends `sessions` and lets their tasks (and the tests' tasks parked on them) run out.
void end_all(asio::io_context& io, std::initializer_list<std::shared_ptr<Session>> sessions) {
  for (const auto& s : sessions) {
    // Aborting comes before polling: it ends the waits in accept, read and wait_closed, so the
    // polls below have coroutines to resume. The null check covers a fixture whose session was not
    // set.
    if (s) s->abort(Error(ErrorCode::kCancelled, "test over"));
  }
  // A context that has stopped ignores poll() until restart(). poll() runs only what is ready and
  // does not block, so several rounds give completions that become ready in between a chance to
  // run.
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.poll();
  }
}

struct Pair {
  // Declared first so that it is destroyed last: the sessions below hold sockets and an executor
  // of this context.
  asio::io_context io;
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
  explicit Pair(Config config = {}) {
    auto ends = loopback_pair(io);
    client = make_session(io, std::move(ends.first), Mode::kClient, config);
    server = make_session(io, std::move(ends.second), Mode::kServer, config);
  }
  // Runs before the members are destroyed, while both sessions and the context are still usable.
  ~Pair() { end_all(io, {client, server}); }
};

TEST(YamuxSession, EchoesLargePayloadAcrossManyWindowUpdates) {
  Pair p;
  asio::co_spawn(p.io, echo_server(p.server), asio::detached);
  // The 17 extra bytes keep the size from being a multiple of the 16 KiB frame or the 256 KiB
  // window, so the tail needs a short frame.
  Bytes payload = pattern(5 * 1024 * 1024 + 17, 1);  // twenty windows' worth
  auto got = run(p.io, echo_round(p.client, payload));
  // ASSERT macros leave through a plain return, which a coroutine may not contain. They therefore
  // appear only out here, and the coroutine bodies use EXPECT. Stopping here also keeps the next
  // line from reading the value of a failed result.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, payload);
}

TEST(YamuxSession, HundredConcurrentStreamsBothWays) {
  Pair p;
  asio::co_spawn(p.io, echo_server(p.server), asio::detached);
  asio::co_spawn(p.io, echo_server(p.client), asio::detached);
  auto body = [&]() -> Task<int> {
    int ok = 0;
    int done = 0;
    // The spawned coroutines refer to this counter pair and the Notify by reference, so this frame
    // has to stay until all 200 have reported. The wait on `done` at the end ensures that.
    quorbelle::runtime::Notify finished;
    for (int i = 0; i < 200; ++i) {
      // Even numbers open from the client and odd ones from the server: 100 streams each way, with
      // both sides opening and accepting at once.
      auto session = i % 2 == 0 ? p.client : p.server;
      asio::co_spawn(
          p.io,
          [&, session, i]() -> Task<void> {
            // Size and seed differ for each stream, so bytes delivered to the wrong one would
            // show. Sizes run from 1,000 to 199,403 bytes (1000 + 199 * 997), which stays below
            // the initial window of 262,144.
            Bytes payload = pattern(1000 + i * 997, static_cast<std::uint8_t>(i));
            auto got = co_await echo_round(session, payload);
            if (got && *got == payload) ++ok;
            // Counted for failures too. Otherwise one failed echo would leave the loop below
            // waiting forever instead of returning an `ok` below 200.
            ++done;
            finished.notify_one();
          },
          asio::detached);
    }
    while (done < 200) (void)co_await finished.notified();
    co_return ok;
  };
  EXPECT_EQ(run(p.io, body()), 200);
  // Each successful echo has seen a FIN in both directions, so neither session should still hold a
  // stream.
  EXPECT_EQ(p.client->num_streams(), 0u);
  EXPECT_EQ(p.server->num_streams(), 0u);
}

TEST(YamuxSession, DataStaysReadableAfterRemoteFin) {
  Pair p;
  auto body = [&]() -> Task<std::string> {
    auto out = co_await p.client->open_stream();
    EXPECT_TRUE(out);
    Status st = co_await (*out)->write_all(quorbelle::as_bytes("hello"));
    EXPECT_TRUE(st);
    // Closes only the client's sending side. The same stream still has to receive the reply
    // further down.
    st = co_await (*out)->close_write();
    EXPECT_TRUE(st);
    // Accepting after data and FIN already arrived: both are still delivered.
    auto in = co_await p.server->accept_stream();
    EXPECT_TRUE(in);
    auto text = co_await quorbelle::io::read_to_end(**in, 100);
    EXPECT_TRUE(text);
    // Our own side stays writable after the remote's FIN.
    st = co_await (*in)->write_all(quorbelle::as_bytes("bye"));
    EXPECT_TRUE(st);
    st = co_await (*in)->close_write();
    EXPECT_TRUE(st);
    // Read after our own FIN went out: closing for writing must not end the reading direction.
    auto reply = co_await quorbelle::io::read_to_end(**out, 100);
    EXPECT_TRUE(reply);
    co_return std::string(quorbelle::as_chars(*text)) + "/" + std::string(quorbelle::as_chars(*reply));
  };
  EXPECT_EQ(run(p.io, body()), "hello/bye");
  EXPECT_EQ(p.client->num_streams(), 0u);
}

TEST(YamuxSession, ResetByRemoteFailsPendingReadAndLaterWrites) {
  Pair p;
  auto body = [&]() -> Task<bool> {
    auto out = co_await p.client->open_stream();
    EXPECT_TRUE(out);
    Status st = co_await (*out)->write_all(quorbelle::as_bytes("abc"));
    EXPECT_TRUE(st);
    auto in = co_await p.server->accept_stream();
    EXPECT_TRUE(in);
    // Exactly the size of "abc", so the first read takes everything and the next one finds nothing
    // buffered and has to wait.
    std::uint8_t buf[3];
    st = co_await quorbelle::io::read_exact(**in, buf);
    EXPECT_TRUE(st);
    (*out)->reset();
    auto r = co_await (*in)->read_some(buf);  // waits for the RST
    EXPECT_FALSE(r);
    if (!r) {
      // The message tells a reset apart from other failures, such as the whole session having
      // ended.
      EXPECT_EQ(r.error().message(), "stream reset");
    }
    // A reset ends both directions, so a write that has window left must fail as well.
    auto w = co_await (*in)->write_all(quorbelle::as_bytes("x"));
    co_return !r && !w;
  };
  EXPECT_TRUE(run(p.io, body()));
}

// A wait for the end of a session that lives on, cancelled (as a close deadline
// that wins its race cancels it), ends with kCancelled and throws nothing; the
// session stays usable and a later wait sees its real end.
TEST(YamuxSession, CancelledWaitForTheEndReturnsCancelledWithoutThrowing) {
  Pair p;
  auto body = [&]() -> Task<bool> {
    // By default a coroutine started with co_spawn lets only terminal cancellation through. `all`
    // contains that bit, so both values reach the wait, the second one with further bits set by
    // the sender.
    for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::all}) {
      asio::cancellation_signal cancel;
      std::optional<Error> reason;
      std::exception_ptr thrown;
      bool done = false;
      auto wait = [&]() -> Task<Error> { co_return co_await p.client->wait_closed(); };
      // The slot ties `cancel` to the spawned coroutine. The handler receives either an exception
      // or a value, and `r` means something only when `e` is null, so it is kept only then.
      asio::co_spawn(p.io, wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Error r) {
                       thrown = e;
                       if (!e) reason = std::move(r);
                       done = true;
                     }));
      // Gives the spawned coroutine turns to reach its wait, so the signal meets a wait in
      // progress. The check below confirms that it has not completed by itself.
      for (int i = 0; i < 5; ++i) co_await asio::post(p.io, asio::use_awaitable);
      EXPECT_FALSE(done);
      cancel.emit(type);
      while (!done) co_await asio::post(p.io, asio::use_awaitable);
      // A cancelled asio operation commonly surfaces as an exception. wait_closed has to turn it
      // into an ordinary kCancelled result instead.
      EXPECT_FALSE(thrown);
      EXPECT_TRUE(reason && reason->code() == ErrorCode::kCancelled);
      // Cancelling concerns the waiter alone. The session must not take it as its own end, and the
      // next pass of the loop waits on the same session.
      EXPECT_FALSE(p.client->is_closed()) << (p.client->close_reason() ? p.client->close_reason()->to_string() : "");
    }
    auto out = co_await p.client->open_stream();
    EXPECT_TRUE(out);
    p.client->close();
    // After two cancelled waits, a new one must report the real reason, kClosed, and not a
    // remembered kCancelled.
    auto reason = co_await p.client->wait_closed();
    EXPECT_EQ(reason.code(), ErrorCode::kClosed);
    co_return true;
  };
  EXPECT_TRUE(run(p.io, body()));
}

TEST(YamuxSession, CloseEndsBothSidesAndFailsOpenStreams) {
  Pair p;
  auto body = [&]() -> Task<bool> {
    auto out = co_await p.client->open_stream();
    EXPECT_TRUE(out);
    // Accepted before the close, so the server holds a live stream whose fate can be observed.
    auto in = co_await p.server->accept_stream();
    EXPECT_TRUE(in);
    p.client->close();
    std::uint8_t buf[4];
    auto r = co_await (*in)->read_some(buf);
    // The end of a session is an error to the reader. A FIN would have given a successful read of
    // 0 bytes, which would make a cut-off stream look complete.
    EXPECT_FALSE(r);
    auto server_reason = co_await p.server->wait_closed();
    // Waiting after the session may already have ended must return the stored reason at once.
    auto client_reason = co_await p.client->wait_closed();
    EXPECT_EQ(server_reason.code(), ErrorCode::kClosed);
    EXPECT_EQ(client_reason.code(), ErrorCode::kClosed);
    auto late = co_await p.client->open_stream();
    EXPECT_FALSE(late);
    co_return true;
  };
  EXPECT_TRUE(run(p.io, body()));
}

// A hand-driven remote: we write raw frames and watch the session's reaction.
struct RawRemote {
  asio::io_context io;
  std::shared_ptr<Session> session;  // ours, in server mode
  std::unique_ptr<TcpStream> remote;
  explicit RawRemote(Config config = {}) {
    auto ends = loopback_pair(io);
    // The remote plays the client, so streams it opens need odd ids, and those the session opens
    // get even ones.
    remote = std::move(ends.first);
    session = make_session(io, std::move(ends.second), Mode::kServer, config);
  }
  ~RawRemote() { end_all(io, {session}); }
  // Writes the header as given, without comparing its length field to the payload. Tests use this
  // to announce more bytes than they send. The payload is only a view, so the caller's bytes must
  // last until the call completes.
  Task<Status> send(FrameHeader h, ByteView payload = {}) {
    auto head = encode_header(h);
    Status s = co_await remote->write_all(head);
    if (s && !payload.empty()) s = co_await remote->write_all(payload);
    co_return s;
  }
  // Reads one header and nothing more. After a data frame the caller must read `length` bytes
  // itself, or the next call would take payload for a header.
  Task<Result<FrameHeader>> receive() {
    std::uint8_t head[kHeaderSize];
    Status s = co_await quorbelle::io::read_exact(*remote, head);
    if (!s) co_return s.error();
    co_return parse_header(std::span<const std::uint8_t, kHeaderSize>(head, kHeaderSize));
  }
  // The next frame that is not a data frame (data payloads are read and dropped).
  Task<Result<FrameHeader>> receive_control() {
    for (;;) {
      auto h = co_await receive();
      // Errors and other frame types return at once. Only data frames have bytes behind the
      // header; in a window update or ping the length field carries a number.
      if (!h || h->type != FrameType::kData) co_return h;
      Bytes payload(h->length);
      Status s = co_await quorbelle::io::read_exact(*remote, payload);
      if (!s) co_return s.error();
      // A data frame with flags is returned too, because a SYN, ACK, FIN or RST on it is a control
      // signal. Its payload has already been read off, so the stream of headers stays aligned.
      if (h->flags != 0) co_return h;
    }
  }
  // A ping round trip: every frame the session queued before the pong comes first.
  Task<std::vector<FrameHeader>> frames_before_pong(std::uint32_t value) {
    // Each call on one connection should use a fresh `value`, since the pong is recognised by it.
    // If the connection ends first, the list holds what came until then.
    std::vector<FrameHeader> seen;
    (void)co_await send({FrameType::kPing, flag::kSyn, 0, value});
    for (;;) {
      auto h = co_await receive_control();
      if (!h) break;
      if (*h == FrameHeader{FrameType::kPing, flag::kAck, 0, value}) break;
      seen.push_back(*h);
    }
    co_return seen;
  }
};

TEST(YamuxSession, RemoteViolationsGetAGoAwayAndCutTheSessionOff) {
  struct Case {
    const char* name;
    std::vector<std::pair<FrameHeader, std::size_t>> frames;  // header, payload size
    const char* error;
  };
  // The first case opens stream 1 and sends 262,145 bytes, one more than the window. The second
  // uses up 200,000 bytes with the SYN, leaving 262,144 - 200,000 = 62,144, so 70,000 more do not
  // fit. The oversized frame sends no payload at all: its 2 MiB length exceeds the 1 MiB stream
  // buffer, and the header alone must be enough to refuse it. An empty frame list selects the raw
  // header written below.
  const Case cases[] = {
      {"past window",
       {{{FrameType::kWindowUpdate, flag::kSyn, 1, 0}, 0}, {{FrameType::kData, 0, 1, 256 * 1024 + 1}, 256 * 1024 + 1}},
       "yamux: stream 1 sent 262145 bytes past its window of 262144"},
      {"past window in two frames",
       {{{FrameType::kData, flag::kSyn, 1, 200000}, 200000}, {{FrameType::kData, 0, 1, 70000}, 70000}},
       "yamux: stream 1 sent 70000 bytes past its window of 62144"},
      {"even id from a client", {{{FrameType::kWindowUpdate, flag::kSyn, 2, 0}, 0}},
       "yamux: invalid stream id 2 opened by remote"},
      {"opened twice",
       {{{FrameType::kWindowUpdate, flag::kSyn, 1, 0}, 0}, {{FrameType::kData, flag::kSyn, 1, 0}, 0}},
       "yamux: stream 1 opened twice"},
      {"oversized frame", {{{FrameType::kData, 0, 9, 2 * 1024 * 1024}, 0}},
       "yamux: data frame of 2097152 bytes exceeds the stream buffer"},
      {"unknown type", {}, "yamux: unknown frame type 7"},
  };
  for (const auto& c : cases) {
    // A violation ends the session, so each case needs a new connection.
    RawRemote r;
    auto body = [&]() -> Task<std::pair<Error, std::vector<FrameHeader>>> {
      if (c.frames.empty()) {
        // Version 0, type 7, no flags, stream 1, length 0. Only the type is wrong, so the error
        // cannot come from another field.
        const std::uint8_t bad[kHeaderSize] = {0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
        (void)co_await r.remote->write_all(ByteView(bad, sizeof bad));
      }
      for (const auto& [h, size] : c.frames) {
        Bytes payload(size, 0xAB);
        (void)co_await r.send(h, payload);
      }
      Error reason = co_await r.session->wait_closed();
      // What the remote sees before the connection ends.
      std::vector<FrameHeader> seen;
      // Uses receive() and not receive_control(), so that any frame is recorded. The loop ends
      // when the session's side of the connection closes.
      for (;;) {
        auto h = co_await r.receive();
        if (!h) break;
        seen.push_back(*h);
      }
      co_return std::pair{reason, seen};
    };
    auto [reason, seen] = run(r.io, body());
    EXPECT_EQ(reason.message(), c.error) << c.name;
    // Two codes are accepted across the table; the exact message above is what identifies the
    // violation.
    EXPECT_TRUE(reason.code() == ErrorCode::kInvalidData || reason.code() == ErrorCode::kResourceExhausted)
        << c.name;
    // Go-away belongs to the session, hence stream 0, and carries its code in the length field.
    const FrameHeader go_away{FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kProtocolError)};
    // Comparing the whole list also shows that no acknowledgement, reset or second go-away was
    // sent. The opened streams were not accepted here, so no acknowledgement is due.
    EXPECT_EQ(seen, std::vector<FrameHeader>{go_away}) << c.name;
  }
}

TEST(YamuxSession, StreamPastTheLimitIsRefusedWithAResetAndTheSessionCarriesOn) {
  Config small;
  small.max_streams = 2;
  RawRemote r(small);
  auto body = [&]() -> Task<std::string> {
    (void)co_await r.send({FrameType::kWindowUpdate, flag::kSyn, 1, 0});
    (void)co_await r.send({FrameType::kWindowUpdate, flag::kSyn, 3, 0});
    // The third carries data with its SYN: refused, and the bytes are dropped.
    (void)co_await r.send({FrameType::kData, flag::kSyn, 5, 5}, quorbelle::as_bytes("extra"));
    (void)co_await r.send({FrameType::kData, 0, 5, 4}, quorbelle::as_bytes("more"));
    auto seen = co_await r.frames_before_pong(7);
    // One reset answers both frames for stream 5: the later "more" is dropped without another.
    // Streams 1 and 3 are missing from the list because nothing has accepted them yet.
    EXPECT_EQ(seen, std::vector<FrameHeader>({{FrameType::kWindowUpdate, flag::kRst, 5, 0}}));
    EXPECT_FALSE(r.session->is_closed());
    EXPECT_EQ(r.session->num_streams(), 2u);
    // The two accepted streams work.
    (void)co_await r.send({FrameType::kData, 0, 3, 2}, quorbelle::as_bytes("ok"));
    (void)co_await r.send({FrameType::kData, flag::kFin, 3, 0});
    auto first = co_await r.session->accept_stream();
    auto second = co_await r.session->accept_stream();
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return "";
    // Streams are accepted in the order the remote opened them, so the second is 3, the one that
    // was sent "ok".
    EXPECT_EQ((*second)->id(), 3u);
    auto text = co_await quorbelle::io::read_to_end(**second, 100);
    co_return text ? std::string(quorbelle::as_chars(*text)) : "";
  };
  EXPECT_EQ(run(r.io, body()), "ok");
  // Only "ok" counts. The 9 bytes of "extra" and "more" were discarded with the refused stream.
  EXPECT_EQ(r.session->bytes_received(), 2u);
}

TEST(YamuxSession, InboundStreamIsAcknowledgedOnlyWhenAccepted) {
  RawRemote r;
  auto body = [&]() -> Task<bool> {
    (void)co_await r.send({FrameType::kData, flag::kSyn, 1, 3}, quorbelle::as_bytes("abc"));
    auto before = co_await r.frames_before_pong(1);
    // The pong proves that the session has already processed the SYN and its data, so an empty
    // list means the acknowledgement is being held back and is not merely late.
    EXPECT_TRUE(before.empty());
    auto stream = co_await r.session->accept_stream();
    EXPECT_TRUE(stream);
    auto after = co_await r.frames_before_pong(2);
    // The acknowledgement is a window update that adds 0 bytes: accepting grants nothing beyond
    // the initial window.
    EXPECT_EQ(after, std::vector<FrameHeader>({{FrameType::kWindowUpdate, flag::kAck, 1, 0}}));
    co_return stream.has_value();
  };
  EXPECT_TRUE(run(r.io, body()));
}

TEST(YamuxSession, OpeningWaitsWhileTheAckBacklogIsFull) {
  RawRemote r;
  auto body = [&]() -> Task<std::vector<std::uint32_t>> {
    // Keeps the streams alive. A dropped Stream is reset, which would add frames the loop below
    // does not expect.
    std::vector<std::unique_ptr<Stream>> open;
    // 256 is the default max_ack_backlog, so each of these opens completes without waiting.
    for (int i = 0; i < 256; ++i) {
      auto s = co_await r.session->open_stream();
      EXPECT_TRUE(s);
      if (s) open.push_back(std::move(*s));
    }
    EXPECT_EQ(r.session->ack_backlog(), 256u);
    std::optional<std::uint32_t> late;
    asio::co_spawn(
        r.io,
        [&]() -> Task<void> {
          auto s = co_await r.session->open_stream();
          // `late` and the push into `open` happen with no suspension in between, so whoever sees
          // `late` set also finds 257 streams in `open`.
          if (s) late = (*s)->id();
          if (s) open.push_back(std::move(*s));
        },
        asio::detached);
    // Every SYN reaches the remote; the 257th stream is not opened yet.
    std::vector<std::uint32_t> syns;
    for (int i = 0; i < 256; ++i) {
      auto h = co_await r.receive();
      if (!h) break;
      // Opening queues the SYN immediately, so with no data written the first 256 frames are one
      // SYN per stream.
      EXPECT_TRUE(h->has(flag::kSyn));
      syns.push_back(h->stream_id);
    }
    (void)co_await r.frames_before_pong(9);
    // The pong came after everything queued earlier, so the 257th open is really waiting and its
    // SYN is not just on the way.
    EXPECT_FALSE(late.has_value());
    // One acknowledgement frees one place.
    (void)co_await r.send({FrameType::kWindowUpdate, flag::kAck, syns[10], 0});
    while (!late) co_await asio::post(r.io, asio::use_awaitable);
    // The acknowledgement lowered the backlog to 255 and the waiting open raised it to 256 again.
    EXPECT_EQ(r.session->ack_backlog(), 256u);
    co_return std::vector<std::uint32_t>{*late, static_cast<std::uint32_t>(open.size())};
  };
  // A server-mode session numbers its streams 2, 4, 6 and so on. The first 256 end at 512, so the
  // one that waited gets 514.
  EXPECT_EQ(run(r.io, body()), (std::vector<std::uint32_t>{2 * 256 + 2, 257}));
}

TEST(YamuxSession, WindowUpdatesWaitWhileTooMuchIsUnreadOnTheConnection) {
  Config budget;
  // Two full windows. Three streams may each fill their own window legally and together still go
  // past it.
  budget.max_connection_buffer = 512 * 1024;
  RawRemote r(budget);
  auto body = [&]() -> Task<std::vector<FrameHeader>> {
    const Bytes full(256 * 1024, 0x5a);
    // Each stream uses its whole 256 KiB window, 768 KiB in all. The budget delays window updates;
    // it does not make data within a granted window a violation.
    for (std::uint32_t id : {1u, 3u, 5u}) (void)co_await r.send({FrameType::kData, flag::kSyn, id, 256 * 1024}, full);
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await r.session->accept_stream();
      EXPECT_TRUE(s);
      if (s) streams.push_back(std::move(*s));
    }
    (void)co_await r.frames_before_pong(1);  // the three acknowledgements
    EXPECT_EQ(r.session->buffered_bytes(), 768u * 1024);
    // Stream 1 read empty: 512 KiB stay unread, so its window update waits.
    Bytes sink(256 * 1024);
    // Leaves 768 - 256 = 512 KiB unread, exactly the budget. Reaching it is not enough: the count
    // has to fall below before updates go out.
    Status st = co_await quorbelle::io::read_exact(*streams[0], sink);
    EXPECT_TRUE(st);
    auto held = co_await r.frames_before_pong(2);
    EXPECT_TRUE(held.empty());
    // Reading part of stream 3 brings the connection under the budget.
    st = co_await quorbelle::io::read_exact(*streams[1], std::span(sink).first(1000));
    EXPECT_TRUE(st);
    // The 1,000 bytes bring the total to 523,288, under 524,288. That read was on stream 3, yet it
    // must release the update held for stream 1.
    co_return co_await r.frames_before_pong(3);
  };
  auto released = run(r.io, body());
  // 256 KiB replace what was read and another 256 KiB double the window. No update for stream 3 is
  // expected after only 1,000 bytes.
  EXPECT_EQ(released, std::vector<FrameHeader>({{FrameType::kWindowUpdate, 0, 1, 256 * 1024 + 256 * 1024}}));
}

TEST(YamuxSession, PayloadArrivingInPiecesIsNotVisibleBeforeItIsComplete) {
  RawRemote r;
  auto body = [&]() -> Task<Bytes> {
    (void)co_await r.send({FrameType::kData, flag::kSyn, 1, 100}, Bytes(100, 0xAA));
    // Frame B: header and half its payload now, the rest later.
    (void)co_await r.send({FrameType::kData, 0, 1, 1000}, Bytes(500, 0xBB));
    auto stream = co_await r.session->accept_stream();
    EXPECT_TRUE(stream);
    // Has room for both frames together, so a read that returns less does so because of what is
    // visible, not because the buffer is full.
    std::uint8_t buf[2000];
    auto first = co_await (*stream)->read_some(buf);
    EXPECT_TRUE(first);
    if (first) {
      // Only the first frame is complete. Returning more would expose bytes of the second one that
      // have not arrived.
      EXPECT_EQ(*first, 100u);
    }
    Bytes second;
    bool done = false;
    asio::co_spawn(
        r.io,
        [&]() -> Task<void> {
          auto n = co_await (*stream)->read_some(buf);
          if (n) second.assign(buf, buf + *n);
          done = true;
        },
        asio::detached);
    // Let the second read run: it must wait, not return the unfilled half.
    for (int i = 0; i < 20; ++i) co_await asio::post(r.io, asio::use_awaitable);
    // Half of the second payload was sent before this read started. Such bytes stay hidden until
    // their frame is complete, unlike those that arrive for a read already waiting, which the next
    // test covers.
    EXPECT_FALSE(done);
    (void)co_await r.remote->write_all(Bytes(500, 0xBB));
    while (!done) co_await asio::post(r.io, asio::use_awaitable);
    co_return second;
  };
  auto second = run(r.io, body());
  EXPECT_EQ(second, Bytes(1000, 0xBB));
}

// A read that waits is filled from the frames that arrive while it waits, in
// order, across frames and up to the middle of one; what does not fit stays
// buffered (and counted) for the next read. Of a payload still arriving it gets
// the bytes that came, never the ones that did not.
TEST(YamuxSession, WaitingReadIsFilledInOrderFromArrivingFrames) {
  RawRemote r;
  auto body = [&]() -> Task<void> {
    (void)co_await r.send({FrameType::kWindowUpdate, flag::kSyn, 1, 0});
    auto accepted = co_await r.session->accept_stream();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    std::shared_ptr<Stream> stream(std::move(*accepted));
    // Smaller than the 1,300 bytes sent first, so the read has to stop inside the third frame.
    std::uint8_t buf[1000];
    // Empty while a read is pending. It must be reset before each new read, or wait_read would
    // return at once with the old result.
    std::optional<Result<std::size_t>> got;
    auto read_once = [&]() -> Task<void> { got = co_await stream->read_some(buf); };
    // Yields to the other tasks twenty times. This makes it likely that pending work has run, so
    // it is used before checks of a settled state, while completion itself is awaited with
    // wait_read.
    auto settle = [&]() -> Task<void> {
      for (int i = 0; i < 20; ++i) co_await asio::post(r.io, asio::use_awaitable);
    };
    auto wait_read = [&]() -> Task<void> {
      while (!got) co_await asio::post(r.io, asio::use_awaitable);
    };

    // Three frames at once (one segment) for a read of 1,000 bytes.
    const Bytes data = pattern(1300, 7);
    asio::co_spawn(r.io, read_once(), asio::detached);
    co_await settle();
    EXPECT_FALSE(got);
    (void)co_await r.send({FrameType::kData, 0, 1, 300}, ByteView(data).first(300));
    (void)co_await r.send({FrameType::kData, 0, 1, 400}, ByteView(data).subspan(300, 400));
    (void)co_await r.send({FrameType::kData, 0, 1, 600}, ByteView(data).subspan(700));
    co_await wait_read();
    EXPECT_TRUE(*got);
    if (*got) {
      // The first two frames give 700 bytes and the third supplies 300 of its 600, which leaves
      // 300.
      EXPECT_EQ(**got, 1000u);
      EXPECT_EQ(Bytes(buf, buf + 1000), Bytes(data.begin(), data.begin() + 1000));
    }
    co_await settle();
    // Bytes copied directly into the waiting buffer are not unread, so only the rest of the third
    // frame counts.
    EXPECT_EQ(r.session->buffered_bytes(), 300u);
    got.reset();
    co_await read_once();
    EXPECT_TRUE(*got);
    if (*got) {
      EXPECT_EQ(**got, 300u);
      EXPECT_EQ(Bytes(buf, buf + 300), Bytes(data.begin() + 1000, data.end()));
    }
    EXPECT_EQ(r.session->buffered_bytes(), 0u);

    // Half of a payload, then the other half.
    const Bytes more = pattern(800, 9);
    got.reset();
    asio::co_spawn(r.io, read_once(), asio::detached);
    co_await settle();
    (void)co_await r.send({FrameType::kData, 0, 1, 800}, ByteView(more).first(300));
    co_await wait_read();
    EXPECT_TRUE(*got);
    if (*got) {
      // The frame announced 800 bytes but only 300 have come. The waiting read gets those instead
      // of waiting for the remainder.
      EXPECT_EQ(**got, 300u);
      EXPECT_EQ(Bytes(buf, buf + 300), Bytes(more.begin(), more.begin() + 300));
    }
    (void)co_await r.remote->write_all(ByteView(more).subspan(300));
    co_await settle();
    got.reset();
    co_await read_once();
    EXPECT_TRUE(*got);
    if (*got) {
      // Only the second part is left. Seeing 800 here would mean that the 300 bytes already
      // delivered were delivered twice.
      EXPECT_EQ(**got, 500u);
      EXPECT_EQ(Bytes(buf, buf + 500), Bytes(more.begin() + 300, more.end()));
    }
  };
  run(r.io, body());
}

// A waiting read that is cancelled as data arrives for it (a timeout or a
// selection gave up on it) loses none of that data: the next read gets all of
// it, whichever came first.
TEST(YamuxSession, CancelledWaitingReadLosesNoData) {
  RawRemote r;
  auto body = [&]() -> Task<void> {
    (void)co_await r.send({FrameType::kWindowUpdate, flag::kSyn, 1, 0});
    auto accepted = co_await r.session->accept_stream();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    std::shared_ptr<Stream> stream(std::move(*accepted));
    const Bytes data = pattern(3000, 3);
    Bytes received;
    // Three rounds of 1,000 bytes on one stream, so bytes lost, repeated or misplaced in one round
    // still show in the final comparison.
    for (int round = 0; round < 3; ++round) {
      std::uint8_t buf[4096];
      std::optional<Result<std::size_t>> got;
      asio::cancellation_signal cancel;
      // The wait for `got` below depends on a cancelled read_some ending with a result. An
      // exception would leave `got` empty and the loop would not end.
      auto read_once = [&]() -> Task<void> { got = co_await stream->read_some(buf); };
      asio::co_spawn(r.io, read_once(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      for (int i = 0; i < 20; ++i) co_await asio::post(r.io, asio::use_awaitable);
      // The counter covers the whole session, so each round compares against its own starting
      // value.
      const std::uint64_t before = r.session->bytes_received();
      (void)co_await r.send({FrameType::kData, 0, 1, 1000}, ByteView(data).subspan(1000 * round, 1000));
      // Cancelled as soon as the session has the frame, before or after the read
      // resumed with it.
      while (r.session->bytes_received() < before + 1000) co_await asio::post(r.io, asio::use_awaitable);
      cancel.emit(asio::cancellation_type::all);
      while (!got) co_await asio::post(r.io, asio::use_awaitable);
      // If the read won against the cancellation, its bytes are in `buf` and are no longer in the
      // stream.
      if (*got) received.insert(received.end(), buf, buf + **got);
      // If the cancellation won, the bytes must still be buffered. Draining to zero also makes the
      // next round's read wait again, and not find old data.
      while (r.session->buffered_bytes() > 0) {
        auto n = co_await stream->read_some(buf);
        EXPECT_TRUE(n);
        if (!n) break;
        received.insert(received.end(), buf, buf + *n);
      }
    }
    EXPECT_EQ(received, data);
  };
  run(r.io, body());
}

TEST(YamuxSession, GarbageHeaderCutsOff) {
  RawRemote r;
  auto body = [&]() -> Task<Error> {
    (void)co_await r.remote->write_all(quorbelle::as_bytes("GET / HTTP/1.1\r\n\r\n"));
    co_return co_await r.session->wait_closed();
  };
  auto reason = run(r.io, body());
  EXPECT_EQ(reason.code(), ErrorCode::kInvalidData);
  // The first header byte is the version, and "G" is 71 in ASCII. The 18 bytes sent cover the
  // 12-byte header, so the session does not wait for more.
  EXPECT_EQ(reason.message(), "yamux: unsupported version 71");
}

TEST(YamuxSession, AnswersPingsAcksAcceptedStreamsAndGivesWindowBackOnRead) {
  RawRemote r;
  auto body = [&]() -> Task<std::vector<FrameHeader>> {
    std::vector<FrameHeader> seen;
    (void)co_await r.send({FrameType::kPing, flag::kSyn, 0, 42});
    auto pong = co_await r.receive();
    EXPECT_TRUE(pong);
    if (pong) seen.push_back(*pong);
    Bytes payload(200000, 1);
    (void)co_await r.send({FrameType::kData, flag::kSyn, 1, 200000}, payload);
    auto stream = co_await r.session->accept_stream();
    EXPECT_TRUE(stream);
    // Read before any payload is consumed, so the acknowledgement and the later window update are
    // seen as separate frames.
    auto ack = co_await r.receive();
    EXPECT_TRUE(ack);
    if (ack) seen.push_back(*ack);
    Bytes sink(200000);
    Status st = co_await quorbelle::io::read_exact(**stream, sink);
    EXPECT_TRUE(st);
    auto update = co_await r.receive();
    EXPECT_TRUE(update);
    if (update) seen.push_back(*update);
    co_return seen;
  };
  auto seen = run(r.io, body());
  // Guards the indexing below, since a failed receive leaves the list short.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (FrameHeader{FrameType::kPing, flag::kAck, 0, 42}));
  EXPECT_EQ(seen[1], (FrameHeader{FrameType::kWindowUpdate, flag::kAck, 1, 0}));
  // What was read comes back, and the window doubles (256 KiB -> 512 KiB).
  EXPECT_EQ(seen[2], (FrameHeader{FrameType::kWindowUpdate, 0, 1, 200000 + 256 * 1024}));
}

// Our pings: each goes behind what was queued before it and completes with the
// remote's answer to it or to a later one; an answer to no ping of ours counts
// for none; the session's end fails a ping still waiting.
TEST(YamuxSession, APingCompletesWithTheAnswerToItOrALaterOne) {
  RawRemote r;
  // Held by shared_ptr in both the body and the ping coroutine, so a ping that completes late
  // still has somewhere to write.
  struct Outcome {
    bool done = false;
    Status status;
  };
  auto ping = [&](std::shared_ptr<Outcome> out) -> Task<void> {
    out->status = co_await r.session->ping();
    out->done = true;
  };
  auto settle = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  auto body = [&]() -> Task<void> {
    auto stream = co_await r.session->open_stream();
    // ADD_FAILURE yields void, which lets a void coroutine record the failure and leave in one
    // statement.
    if (!stream) co_return ADD_FAILURE() << stream.error().message();
    EXPECT_TRUE(co_await (*stream)->write_all(Bytes(100, 3)));
    auto first = std::make_shared<Outcome>();
    asio::co_spawn(r.io, ping(first), asio::detached);
    // The stream's opening and its data go first, then the ping.
    std::size_t data_before = 0;
    // Result needs an initial state. An error serves as one until the first receive replaces it.
    Result<FrameHeader> sent = Error(ErrorCode::kClosed, "nothing");
    for (;;) {
      sent = co_await r.receive();
      if (!sent || sent->type == FrameType::kPing) break;
      if (sent->type == FrameType::kData) {
        Bytes payload(sent->length);
        (void)co_await quorbelle::io::read_exact(*r.remote, payload);
        data_before += payload.size();
      }
    }
    EXPECT_EQ(data_before, 100u);
    // The ping comes after all 100 bytes of data and carries the session's first number, 1.
    EXPECT_EQ(sent.value(), (FrameHeader{FrameType::kPing, flag::kSyn, 0, 1}));
    (void)co_await r.send({FrameType::kPing, flag::kAck, 0, 9});  // answers nothing we sent
    co_await settle();
    // Only ping 1 has been sent, so an answer numbered 9 must complete nothing.
    EXPECT_FALSE(first->done);
    (void)co_await r.send({FrameType::kPing, flag::kAck, 0, 1});
    // Bounded, so a ping that never completes fails the expectation below and does not hang the
    // test.
    for (int i = 0; i < 100 && !first->done; ++i) co_await settle();
    EXPECT_TRUE(first->done && first->status);

    auto second = std::make_shared<Outcome>(), third = std::make_shared<Outcome>();
    asio::co_spawn(r.io, ping(second), asio::detached);
    asio::co_spawn(r.io, ping(third), asio::detached);
    (void)co_await r.receive();
    (void)co_await r.receive();
    (void)co_await r.send({FrameType::kPing, flag::kAck, 0, 3});
    for (int i = 0; i < 100 && !(second->done && third->done); ++i) co_await settle();
    // Both pings were read off the wire before the answer went out, so 3 was a number already
    // sent. That one answer completes ping 2 as well as ping 3.
    EXPECT_TRUE(second->done && second->status && third->done && third->status);

    auto last = std::make_shared<Outcome>();
    asio::co_spawn(r.io, ping(last), asio::detached);
    (void)co_await r.receive();
    // Ping 4 is on the wire but unanswered, so only the session's end can complete it, and it has
    // to do so with a failure.
    r.session->abort(Error(ErrorCode::kClosed, "gone"));
    for (int i = 0; i < 100 && !last->done; ++i) co_await settle();
    EXPECT_TRUE(last->done);
    EXPECT_FALSE(last->status);
  };
  run(r.io, body());
}

TEST(YamuxSession, WriterWaitsForWindowInsteadOfOverrunningIt) {
  RawRemote r;
  auto body = [&]() -> Task<std::uint64_t> {
    (void)co_await r.send({FrameType::kWindowUpdate, flag::kSyn, 1, 0});
    auto stream = co_await r.session->accept_stream();
    EXPECT_TRUE(stream);
    std::shared_ptr<Stream> s(std::move(*stream));
    bool finished = false;
    // 44 KiB more than the initial window of 256 KiB, so the write cannot finish before an update
    // arrives.
    Bytes big(300 * 1024, 7);
    asio::co_spawn(
        r.io,
        [s, &big, &finished]() -> Task<void> {
          (void)co_await s->write_all(big);
          finished = true;
        },
        asio::detached);
    // Drain frames until the initial 256 KiB are in; the writer must then stop.
    std::uint64_t data = 0;
    while (data < 256 * 1024) {
      auto h = co_await r.receive();
      if (!h) break;
      // The acknowledgement from accept_stream arrives first. It has no payload, so skipping its
      // header is enough.
      if (h->type != FrameType::kData) continue;
      EXPECT_LE(h->length, 16u * 1024);
      Bytes payload(h->length);
      (void)co_await quorbelle::io::read_exact(*r.remote, payload);
      data += h->length;
    }
    // The remaining 45,056 bytes have no window, so write_all must still be waiting. The 64 KiB
    // granted next is enough for all of them.
    EXPECT_FALSE(finished);
    (void)co_await r.send({FrameType::kWindowUpdate, 0, 1, 64 * 1024});
    // The acknowledgement was consumed by the first loop, so each frame here is taken to be data
    // and its length is read as payload.
    while (data < big.size()) {
      auto h = co_await r.receive();
      if (!h) break;
      Bytes payload(h->length);
      (void)co_await quorbelle::io::read_exact(*r.remote, payload);
      data += h->length;
    }
    co_return data;
  };
  // Exactly 307,200 bytes: the part held back is sent once, with nothing lost at the point where
  // the window ran out.
  EXPECT_EQ(run(r.io, body()), 300u * 1024);
}

}  // namespace
}  // namespace p2p::yamux
