// Every proper prefix of a valid encoding is refused cleanly: gossip records
// with a decode error (or, where a prefix happens to be complete, a record),
// request-response readers with end of stream, never a crash or a partial value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/io/memory_pipe.h"
#include "core/wire/chat_message.h"
#include "core/wire/history_sync.h"
#include "core/wire/lethe_query.h"
#include "core/wire/thumbs.h"

namespace quorbelle::wire {
namespace {

using io::MemoryStream;

// Runs one task to its end on a private io_context and hands back its result. ctx.run() returns
// when no work is left, so the task must be able to finish without outside help; out is empty
// until then. The optional also allows a T without a default constructor.
template <class T>
T run(io::Task<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  boost::asio::co_spawn(
      ctx, [&]() -> io::Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

TEST(TruncationTest, ChatMessagePrefixesNeverDecodeToTheMessage) {
  ChatMessage m;
  m.id = "id";
  m.text = "text";
  m.timestamp = -3;
  m.thumb_data = Bytes(200, 1);
  m.hls_segment_cids = {"a", "b"};
  const Bytes full = m.encode();
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = ChatMessage::decode(ByteView(full.data(), n));
    if (r) {
      // A prefix that still decodes has lost its tail, so the record must differ from m.
      EXPECT_NE(*r, m) << n;
    } else {
      EXPECT_EQ(r.error().code(), ErrorCode::kInvalidData) << n;
    }
  }
}

// Tries the lengths 0 to full.size() - 1, each on a fresh stream because reading uses one up. The
// full encoding is read last, which shows that the failures came from the cut and not from bad
// bytes.
template <class Codec, class Message, class Read>
void expect_prefixes_end_early(const Bytes& full, Read read) {
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto s = MemoryStream::reading(ByteView(full.data(), n));
    auto r = run(read(*s));
    // Leaves the helper on failure, since the next line needs an error to look at.
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().code(), ErrorCode::kUnexpectedEof) << n;
  }
  auto s = MemoryStream::reading(full);
  EXPECT_TRUE(run(read(*s)));
}

// Collects what a writer sends, on a stream with nothing to read.
template <class F>
Bytes written_by(F write) {
  auto s = MemoryStream::reading({});
  EXPECT_TRUE(run(write(*s)));
  return s->written();
}

TEST(TruncationTest, CodecPrefixesEndWithEndOfStream) {
  const Bytes thumbs = written_by([](MemoryStream& s) {
    // Encodes to 4 + (8 + 2 + 2) + (8 + 2 + 1) = 27 bytes. Cut at 16, the first item is whole, and
    // only the count of 2 tells the reader that more must follow.
    return ThumbsCodec::write_response("", s, ThumbsResponse{{{"c1", {1, 2}}, {"c2", {3}}}});
  });
  expect_prefixes_end_early<ThumbsCodec, ThumbsResponse>(
      thumbs, [](MemoryStream& s) { return ThumbsCodec::read_response("", s); });

  const Bytes sync_request =
      written_by([](MemoryStream& s) { return SyncCodec::write_request("", s, SyncRequest{"group", 9}); });
  expect_prefixes_end_early<SyncCodec, SyncRequest>(
      sync_request, [](MemoryStream& s) { return SyncCodec::read_request("", s); });

  LetheQueryResponse attestations{
      LetheQueryResponse::AttestationResponse{{Attestation{1, {'c'}, {'p'}, 5, {'s'}}, Attestation{}}}};
  // Capturing attestations by reference works because written_by runs the task to its end before
  // it returns.
  const Bytes lethe = written_by([&](MemoryStream& s) { return LetheQueryCodec::write_response("", s, attestations); });
  expect_prefixes_end_early<LetheQueryCodec, LetheQueryResponse>(
      lethe, [](MemoryStream& s) { return LetheQueryCodec::read_response("", s); });
}

}  // namespace
}  // namespace quorbelle::wire
