/*
 * Checks the multistream framing, both dialer forms and the listener by running coroutines against
 * each other over the two ends of a duplex pipe. A test that does I/O creates a Runner, builds the
 * pipe on its executor, spawns a coroutine per end with a slot for its result, and calls run(),
 * which returns once no work is left. The slots may be read only after that. The Runner is
 * declared before the pipe so that its io_context outlives the streams. The bounds tests replace
 * one end with prepared bytes, to reach input that a correct peer would not send.
 */
#include "p2p/multistream/multistream.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "p2p/multistream/duplex_pipe.h"
#include "p2p/multistream/test_util.h"

namespace p2p::multistream {
namespace {

using p2p::testing::duplex_pipe;
using p2p::testing::Runner;
using quorbelle::Bytes;
using quorbelle::ErrorCode;
using quorbelle::to_hex;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads `n` bytes or everything up to end of stream.
Task<Result<Bytes>> read_n(AsyncStream& s, std::size_t n) {
  Bytes out(n);
  auto st = co_await quorbelle::io::read_exact(s, out);
  // On failure the partly filled buffer is dropped and the caller gets the error alone.
  if (!st) co_return st.error();
  co_return out;
}

TEST(Multistream, MessageEncoding) {
  // Two characters and the newline make a length of 3, then come 'n', 'a' and '\n'.
  EXPECT_EQ(to_hex(encode_message("na")), "036e610a");
  auto header = encode_message(kHeader);
  // The header text has 18 characters; with the newline that is 19, which fits a one-byte varint,
  // so 1 + 19 = 20.
  EXPECT_EQ(header.size(), 20u);
  EXPECT_EQ(header[0], 19);
  EXPECT_EQ(header.back(), '\n');
}

TEST(Multistream, EagerDialerFallsBackAndLeavesFollowingBytesIntact) {
  Runner r;
  auto pipe = duplex_pipe(r.executor());
  auto& dialer = *pipe.first;
  auto& listener = *pipe.second;
  // The first proposal is not served and draws "na", so the dialer has to go on to the second on
  // the same stream.
  const std::vector<std::string> proposals = {"/tls/1.0.0", "/noise"};
  const std::vector<std::string> served = {"/noise", "/yamux/1.0.0"};
  // Both slots start as successes holding an empty string, so the comparisons with "/noise" are
  // what show that the coroutines finished.
  Result<std::string> d = std::string(), l = std::string();
  Result<Bytes> dialer_got = Bytes{}, listener_got = Bytes{};
  r.spawn([&]() -> Task<Result<std::string>> {
    auto chosen = co_await dialer_select(dialer, proposals);
    if (chosen) (void)co_await dialer.write_all(quorbelle::as_bytes("ping"));
    dialer_got = co_await read_n(dialer, 4);
    co_return chosen;
  }, &d);
  r.spawn([&]() -> Task<Result<std::string>> {
    auto chosen = co_await listener_select(listener, served);
    // "pong" directly follows the echoed protocol, so a negotiation that read too far would
    // swallow part of it and the dialer's four-byte read would not match.
    if (chosen) (void)co_await listener.write_all(quorbelle::as_bytes("pong"));
    listener_got = co_await read_n(listener, 4);
    co_return chosen;
  }, &l);
  r.run();
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(*d, "/noise");
  EXPECT_EQ(*l, "/noise");
  ASSERT_TRUE(dialer_got && listener_got);
  EXPECT_EQ(quorbelle::as_chars(*dialer_got), "pong");
  EXPECT_EQ(quorbelle::as_chars(*listener_got), "ping");
}

TEST(Multistream, LazyDialerSendsDataBeforeTheAnswer) {
  Runner r;
  auto pipe = duplex_pipe(r.executor());
  auto listener = std::move(pipe.second);
  // Starts as an error, so ASSERT_TRUE(neg) holds only if the dialer finished during the first
  // run().
  Result<Negotiated> neg = quorbelle::invalid_argument("unset");
  // Nothing runs on the listener side yet: the lazy dialer must not wait for it.
  r.spawn(dialer_select(std::move(pipe.first), std::vector<std::string>{"/echo/1"}, true), &neg);
  r.run();
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->protocol, "/echo/1");
  Result<Bytes> wire = Bytes{};
  // The header takes 20 bytes and the proposal 1 + 7 + 1 = 9, so 29 bytes are read back.
  auto expected = concat({encode_message(kHeader), encode_message("/echo/1")});
  r.spawn(read_n(*listener, expected.size()), &wire);
  r.run();
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, expected);
}

TEST(Multistream, LazyStreamRoundTripAndRefusal) {
  struct Case {
    std::vector<std::string> served;
    bool accepted;
  } cases[] = {{std::vector<std::string>{"/echo/1"}, true}, {std::vector<std::string>{"/other/1"}, false}};
  for (const auto& c : cases) {
    Runner r;
    auto pipe = duplex_pipe(r.executor());
    auto listener = std::move(pipe.second);
    Result<Bytes> dialer_read = Bytes{};
    Result<std::string> l = std::string();
    std::vector<std::string> proposal = {"/echo/1"};
    r.spawn([&]() -> Task<Result<Bytes>> {
      auto neg = co_await dialer_select(std::move(pipe.first), proposal, true);
      if (!neg) co_return neg.error();
      // This write succeeds whether or not the protocol is served; a refusal surfaces in the read
      // below. A refusing listener takes "data" for its next message: 'd' is 0x64, a length of
      // 100, with only three bytes behind it.
      if (auto st = co_await neg->stream->write_all(quorbelle::as_bytes("data")); !st) co_return st.error();
      co_return co_await read_n(*neg->stream, 4);
    }, &dialer_read);
    r.spawn([&]() -> Task<Result<std::string>> {
      auto chosen = co_await listener_select(*listener, c.served);
      if (!chosen) {
        listener.reset();  // a listener that gives up closes the stream
        co_return chosen.error();
      }
      auto got = co_await read_n(*listener, 4);
      if (got) (void)co_await listener->write_all(*got);
      co_return chosen;
    }, &l);
    r.run();
    if (c.accepted) {
      ASSERT_TRUE(dialer_read) << dialer_read.error().message();
      EXPECT_EQ(quorbelle::as_chars(*dialer_read), "data");
      EXPECT_TRUE(l);
    } else {
      ASSERT_FALSE(dialer_read);
      EXPECT_EQ(dialer_read.error().code(), ErrorCode::kUnsupported);
      // The dialer's data that followed the refused proposal is no proposal.
      EXPECT_FALSE(l);
    }
  }
}

TEST(Multistream, NoCommonProtocolIsNotFound) {
  Runner r;
  auto pipe = duplex_pipe(r.executor());
  const std::vector<std::string> proposals = {"/a", "/b"};
  Result<std::string> d = std::string(), l = std::string();
  r.spawn([&]() -> Task<Result<std::string>> {
    auto res = co_await dialer_select(*pipe.first, proposals);
    // Two refusals are far below kMaxProposals, so the listener would go on waiting for a
    // proposal; closing this end is what makes it return.
    pipe.first.reset();  // a dialer that found nothing closes the stream
    co_return res;
  }, &d);
  r.spawn([&]() -> Task<Result<std::string>> {
    co_return co_await listener_select(*pipe.second, [](std::string_view) { return false; });
  }, &l);
  r.run();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), ErrorCode::kUnsupported);
  EXPECT_EQ(d.error().message(), kNoProtocolMessage);
  EXPECT_FALSE(l);
}

// Feeds `input` to read_message and reports the result plus how many bytes of the
// input were left unread.
std::pair<Result<std::string>, std::size_t> read_from(const Bytes& input, std::size_t max = kMaxMessageLength) {
  Runner r;
  auto pipe = duplex_pipe(r.executor(), input.size() + 1);
  Result<std::string> got = std::string();
  // The write side is closed after the input, so a truncated message ends in end of stream and the
  // later drain can finish.
  r.spawn([&]() -> Task<void> {
    (void)co_await pipe.first->write_all(input);
    (void)co_await pipe.first->close_write();
  });
  r.spawn(read_message(*pipe.second, max), &got);
  r.run();
  Result<Bytes> rest = Bytes{};
  // Draining starts only after the first run(), once read_message has returned, so it counts just
  // what that call left behind.
  r.spawn(quorbelle::io::read_to_end(*pipe.second, 1 << 16), &rest);
  r.run();
  return {got, rest ? rest->size() : 0};
}

TEST(Multistream, ReaderBounds) {
  struct Case {
    std::string_view hex;
    bool ok;
    // Compared only when the read fails, so the accepted row leaves it empty.
    ErrorCode code;
    std::size_t left;
  } cases[] = {
      {"036e610a" "ff", true, {}, 1},           // one message, the next byte untouched
      {"00", false, ErrorCode::kInvalidData, 0},  // empty
      {"026e61", false, ErrorCode::kInvalidData, 0},  // no newline
      {"056e61", false, ErrorCode::kUnexpectedEof, 0},  // truncated body
      {"", false, ErrorCode::kUnexpectedEof, 0},
      {"8008" "ffff", false, ErrorCode::kInvalidData, 2},  // 1024 is over the bound
      {"8100", false, ErrorCode::kInvalidData, 0},  // not minimal
      {"ffffffff0f" "aa", false, ErrorCode::kInvalidData, 4},  // refused after two bytes
  };
  for (const auto& c : cases) {
    // The bound is 1023, not the default, so that "8008", which decodes to 0 + 8 * 128 = 1024, is
    // over by exactly one.
    auto [got, left] = read_from(quorbelle::from_hex(c.hex).value(), 1023);
    EXPECT_EQ(bool(got), c.ok) << c.hex;
    if (!got) {
      EXPECT_EQ(got.error().code(), c.code) << c.hex;
    }
    EXPECT_EQ(left, c.left) << c.hex;
  }
}

TEST(Multistream, ListenerRejectsAWrongHeaderAndEndlessProposals) {
  {
    // The matcher below accepts any protocol, so the failure can come only from the header, not
    // from the valid proposal after it.
    Bytes input = concat({encode_message("/multistream/2.0.0"), encode_message("/a")});
    Runner r;
    auto pipe = duplex_pipe(r.executor(), 1 << 16);
    Result<std::string> l = std::string();
    r.spawn([&]() -> Task<void> { (void)co_await pipe.first->write_all(input); });
    r.spawn(listener_select(*pipe.second, [](std::string_view) { return true; }), &l);
    r.run();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code(), ErrorCode::kInvalidData);
  }
  {
    Bytes input = encode_message(kHeader);
    // One proposal more than the limit, so the listener runs into kMaxProposals before it runs out
    // of input.
    for (std::size_t i = 0; i < kMaxProposals + 1; ++i) input = concat({input, encode_message("/x")});
    Runner r;
    // Nobody reads the listener's answers; its header and at most 65 refusals come to 20 + 65 * 4
    // = 280 bytes, far below 1 << 16.
    auto pipe = duplex_pipe(r.executor(), 1 << 16);
    Result<std::string> l = std::string();
    r.spawn([&]() -> Task<void> { (void)co_await pipe.first->write_all(input); });
    r.spawn(listener_select(*pipe.second, [](std::string_view p) { return p == "/never"; }), &l);
    r.run();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code(), ErrorCode::kInvalidData);
  }
}

}  // namespace
}  // namespace p2p::multistream
