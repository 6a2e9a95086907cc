// Request-response codecs over in-memory streams. Each bound is checked at the
// bound and one past it; the counting stream shows that a refused length stops
// the read before any byte of the field.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/io/memory_pipe.h"
#include "core/wire/attestation.h"
#include "core/wire/dir_sync.h"
#include "core/wire/history_sync.h"
#include "core/wire/lethe_query.h"
#include "core/wire/nerve_sync.h"
#include "core/wire/pin_request.h"
#include "core/wire/repl_query.h"
#include "core/wire/thumbs.h"

namespace quorbelle::wire {
namespace {

using io::MemoryStream;

// Drives one task to its end on an io_context of its own. The coroutine refers to locals of this
// function, which works because ctx.run() returns before they go away. The task must be able to
// finish without outside help: the result is taken from `out` without checking that it was filled.
template <class T>
T run(io::Task<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  boost::asio::co_spawn(
      ctx, [&]() -> io::Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

// Spaces are dropped so that expected bytes can be grouped by field. Text that is not hex makes
// value() fail, so pass literals only.
Bytes hex(std::string_view text) {
  std::string clean(text);
  std::erase(clean, ' ');
  return from_hex(clean).value();
}

// A 32-bit number, high byte first, as the length and count fields of the wire formats have it:
// 257 gives 00 00 01 01.
Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The default byte is a plain letter, so an over-long text field is also valid UTF-8 and its
// length is the one reason left to refuse it.
Bytes filler(std::size_t n, std::uint8_t b = 'a') { return Bytes(n, b); }

// Writes with `write` into a fresh stream and returns the bytes, checking the
// writer closed its side.
template <class F>
Bytes written_by(F write) {
  // The stream has nothing to read and collects what is written. It is held in a local because the
  // task works on a reference to it, and the closed flag and bytes are looked at after the task
  // ends.
  auto s = MemoryStream::reading({});
  auto st = run(write(*s));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(s->write_closed());
  return s->written();
}

// An empty text leaves the message unchecked; the end-of-stream cases use this and compare the
// code alone.
void expect_error(const Error& e, ErrorCode code, std::string_view text = {}) {
  EXPECT_EQ(e.code(), code) << e.message();
  if (!text.empty()) {
    EXPECT_EQ(e.message(), text);
  }
}

// An input a reader must refuse as invalid data, with the error text and how many
// bytes it may have read by then (none of a payload it refused by its length).
struct Refusal {
  const char* name;
  Bytes input;
  const char* text;
  std::size_t bytes_read;
};

// Reads each refusal with `read` (given the stream, gives the reading task).
template <class Read>
void expect_refused(const std::vector<Refusal>& cases, Read read) {
  for (const auto& c : cases) {
    auto s = MemoryStream::reading(c.input);
    auto r = run(read(*s));
    // ASSERT leaves this helper, not the test that called it, so an input that is wrongly accepted
    // skips the remaining cases here while the calling test carries on.
    ASSERT_FALSE(r) << c.name;
    expect_error(r.error(), ErrorCode::kInvalidData, c.text);
    // The count tells a refusal by length from one made after reading: if the payload had been
    // fetched first, the error would be the same but this number would be larger.
    EXPECT_EQ(s->bytes_read(), c.bytes_read) << c.name;
  }
}

// ---- history sync

TEST(SyncCodecTest, RequestBytesAndRoundTrip) {
  SyncCodec codec;
  const SyncRequest req{"g1", 0};
  Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_request(kHistorySyncProtocol, s, req); });
  // Four length bytes, the two letters 67 31, then eight zero bytes for the 64-bit number, 14 in
  // all. The split in the literal has no meaning on the wire.
  EXPECT_EQ(to_hex(bytes), "00000002673100000000" "00000000");
  auto back = run(codec.read_request(kHistorySyncProtocol, *MemoryStream::reading(bytes)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, req);
}

TEST(SyncCodecTest, GroupIdBound) {
  SyncCodec codec;
  // 256 is the last accepted length. The request is completed with its eight-byte number, so the
  // read can succeed as a whole.
  auto at = MemoryStream::reading(cat({be32(256), filler(256), Bytes(8, 0)}));
  EXPECT_TRUE(run(codec.read_request("", *at)));
  auto over = MemoryStream::reading(cat({be32(257), filler(257), Bytes(8, 0)}));
  auto r = run(codec.read_request("", *over));
  ASSERT_FALSE(r);
  expect_error(r.error(), ErrorCode::kInvalidData, "group_id too long");
  // Four bytes are the length field alone: none of the 257 letters was taken.
  EXPECT_EQ(over->bytes_read(), 4u);
}

TEST(SyncCodecTest, EmptyAnswerIs29BytesAndRoundTrips) {
  SyncCodec codec;
  Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_response("", s, SyncResponse{}); });
  // Five empty length-prefixed fields take 5 * 4 bytes, the 64-bit total takes 8 and the flag 1,
  // which makes 29.
  EXPECT_EQ(bytes.size(), 29u);
  auto back = run(codec.read_response("", *MemoryStream::reading(bytes)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, SyncResponse{});

  SyncResponse full{"n", "d", {1, 2}, {3}, {4, 5, 6}, 77, true};
  bytes = written_by([&](MemoryStream& s) { return codec.write_response("", s, full); });
  auto stream = MemoryStream::reading(bytes);
  // A reader that took one short read for a complete field would fail here.
  stream->set_read_chunk(1);  // every field arrives in one-byte pieces
  back = run(codec.read_response("", *stream));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(SyncCodecTest, TailIsOptional) {
  SyncCodec codec;
  // The part an answer must have: name "n", an empty description and two message bytes. The likes,
  // reports, total and flag that follow may be missing from some point on.
  const Bytes head = cat({be32(1), {'n'}, be32(0), be32(2), {9, 9}});
  const Bytes likes = cat({be32(1), {7}});
  const Bytes reports = cat({be32(1), {8}});
  struct Case {
    const char* name;
    Bytes input;
    SyncResponse want;
  };
  // Once the stream ends inside the tail, the field it cut and those after it keep their defaults,
  // without an error. With three of the total's eight bytes present, likes and reports stay and
  // the total is 0. A likes field that promises 5 bytes and brings 2 is dropped whole. Any flag
  // byte other than zero counts as true, shown with 2.
  const Case cases[] = {
      {"ends after messages", head, {"n", "", {9, 9}}},
      {"ends inside total", cat({head, likes, reports, {0, 0, 0}}), {"n", "", {9, 9}, {7}, {8}}},
      {"flag 0x02 is true", cat({head, likes, reports, Bytes(7, 0), {5}, {2}}), {"n", "", {9, 9}, {7}, {8}, 5, true}},
      {"empty likes then reports", cat({head, be32(0), reports, Bytes(8, 0), {1}}),
       {"n", "", {9, 9}, {}, {8}, 0, true}},
      {"likes cut short keep nothing", cat({head, be32(5), {1, 2}}), {"n", "", {9, 9}}},
  };
  for (const auto& c : cases) {
    auto r = run(codec.read_response("", *MemoryStream::reading(c.input)));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(SyncCodecTest, OversizedLikesAreSkipped) {
  SyncCodec codec;
  const Bytes head = cat({be32(0), be32(0), be32(0)});
  // Too many likes are dropped without failing the answer, unlike an oversized field of the head.
  // The reader still has to consume all 6,000,000 bytes, or it would take 0xee bytes for the
  // length of the reports. The values checked below show that it found its place again.
  const Bytes input = cat({head, be32(6000000), Bytes(6000000, 0xee), be32(1), {8}, Bytes(7, 0), {3}, {1}});
  auto r = run(codec.read_response("", *MemoryStream::reading(input)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->likes.empty());
  EXPECT_EQ(r->reports, Bytes{8});
  EXPECT_EQ(r->total_messages, 3u);
  EXPECT_TRUE(r->truncated);
}

TEST(SyncCodecTest, HeadBoundsAndErrors) {
  SyncCodec codec;
  struct Case {
    const char* name;
    Bytes input;
    ErrorCode code;
    const char* text;
    std::size_t bytes_read;
  };
  // The byte counts show where each read stopped. A description over its bound costs two lengths,
  // 4 + 4 = 8, and messages over theirs three, 12. Bad UTF-8 is found only after the text is in,
  // so 4 + 2 = 6: 0xc3 opens a two-byte character that 0x28 cannot continue. In the cut inputs
  // everything available is consumed before the end is reported.
  const Case cases[] = {
      {"name over", cat({be32(1025), filler(1025)}), ErrorCode::kInvalidData, "name too long", 4},
      {"description over", cat({be32(0), be32(4097), filler(4097)}), ErrorCode::kInvalidData,
       "description too long", 8},
      {"messages over", cat({be32(0), be32(0), be32(5242881)}), ErrorCode::kInvalidData, "messages data too large",
       12},
      {"name not utf8", cat({be32(2), {0xc3, 0x28}}), ErrorCode::kInvalidData, "invalid utf8", 6},
      {"ends in name", cat({be32(3), {'a'}}), ErrorCode::kUnexpectedEof, "", 5},
      {"ends in length", {0, 0}, ErrorCode::kUnexpectedEof, "", 2},
      {"ends in messages", cat({be32(0), be32(0), be32(4), {1}}), ErrorCode::kUnexpectedEof, "", 13},
  };
  for (const auto& c : cases) {
    auto s = MemoryStream::reading(c.input);
    auto r = run(codec.read_response("", *s));
    ASSERT_FALSE(r) << c.name;
    expect_error(r.error(), c.code, c.text);
    EXPECT_EQ(s->bytes_read(), c.bytes_read) << c.name;
  }
  // 5242880 is 5 * 1024 * 1024, the largest messages field taken. The input stops right after it,
  // which is allowed because the tail is optional.
  auto at = run(codec.read_response("", *MemoryStream::reading(cat({be32(0), be32(0), be32(5242880),
                                                                       Bytes(5242880, 0)}))));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->messages.size(), 5242880u);
}

TEST(CodecWriteTest, WriteZeroAndNoCloseAfterFailure) {
  SyncCodec codec;
  auto s = MemoryStream::reading({});
  // Three bytes are less than the first length field, so the write fails part-way through it. The
  // side is left open, since closing would make the broken request look finished to the peer.
  s->set_write_limit(3);
  auto st = run(codec.write_request("", *s, SyncRequest{"g1", 1}));
  ASSERT_FALSE(st);
  expect_error(st.error(), ErrorCode::kWriteZero);
  EXPECT_FALSE(s->write_closed());
}

TEST(CodecReadTest, ExtraBytesAfterARequestAreNotRead) {
  SyncCodec codec;
  const Bytes input = cat({be32(2), {'g', '1'}, Bytes(8, 0), {0xde, 0xad}});
  auto s = MemoryStream::reading(input);
  auto r = run(codec.read_request("", *s));
  ASSERT_TRUE(r);
  // 4 + 2 + 8 bytes belong to the request; the two after it stay in the stream.
  EXPECT_EQ(s->bytes_read(), 14u);
}

// ---- directory sync

TEST(DirSyncCodecTest, BytesBoundAndRoundTrip) {
  DirSyncCodec codec;
  // The default request is one 64-bit zero, and the default answer below is one 32-bit length of
  // zero with nothing behind it.
  EXPECT_EQ(written_by([&](MemoryStream& s) { return codec.write_request("", s, {}); }), Bytes(8, 0));
  const Bytes empty = written_by([&](MemoryStream& s) { return codec.write_response("", s, {}); });
  EXPECT_EQ(empty, Bytes(4, 0));
  EXPECT_TRUE(run(codec.read_response("", *MemoryStream::reading(empty)))->groups.empty());
  // Bytes 01 02 at the end are 1 * 256 + 2 = 258, which fixes the order as high byte first.
  EXPECT_EQ(run(codec.read_request("", *MemoryStream::reading(hex("0000000000000102"))))->after_ts, 258u);

  // 2097152 is 2 * 1024 * 1024. One byte more is refused from the length alone, before the large
  // buffer is read.
  auto at = run(codec.read_response("", *MemoryStream::reading(cat({be32(2097152), Bytes(2097152, 0)}))));
  ASSERT_TRUE(at);
  auto s = MemoryStream::reading(cat({be32(2097153), Bytes(2097153, 0)}));
  auto over = run(codec.read_response("", *s));
  ASSERT_FALSE(over);
  expect_error(over.error(), ErrorCode::kInvalidData, "dir-sync response too large");
  EXPECT_EQ(s->bytes_read(), 4u);
  // One byte short of the 64-bit number: a cut request is an error, not a request with a default
  // time.
  auto short_req = run(codec.read_request("", *MemoryStream::reading(Bytes(7, 0))));
  ASSERT_FALSE(short_req);
  expect_error(short_req.error(), ErrorCode::kUnexpectedEof);
}

// ---- thumbnails

TEST(ThumbsCodecTest, RequestRoundTripAndBounds) {
  ThumbsCodec codec;
  // One id has the full 128 characters and one is empty, so both ends of the allowed range survive
  // the trip.
  ThumbsRequest req{"g", {std::string(128, 'c'), ""}};
  Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_request("", s, req); });
  EXPECT_EQ(run(codec.read_request("", *MemoryStream::reading(bytes))).value(), req);
  // An empty list is still sent as a count of zero, because the reader expects the count after the
  // group id.
  EXPECT_EQ(written_by([&](MemoryStream& s) { return codec.write_request("", s, ThumbsRequest{"g", {}}); }),
            cat({be32(1), {'g'}, be32(0)}));

  Bytes many = cat({be32(0), be32(500)});
  for (int i = 0; i < 500; ++i) many = cat({many, be32(1), {'x'}});
  EXPECT_EQ(run(codec.read_request("", *MemoryStream::reading(many)))->cids.size(), 500u);

  // The count is judged before the first id: 4 bytes of empty group id plus 4 of count make 8. An
  // over-long id stops after its own length, 12, while bad UTF-8 needs the byte itself, 13.
  expect_refused(
      {
          {"501 cids", cat({be32(0), be32(501), be32(1), {'x'}}), "too many thumb cids", 8},
          {"cid 129", cat({be32(0), be32(1), be32(129), filler(129)}), "thumb cid too long", 12},
          {"group 257", cat({be32(257), filler(257)}), "group_id too long", 4},
          {"cid not utf8", cat({be32(0), be32(1), be32(1), {0xff}}), "invalid utf8", 13},
      },
      [&](MemoryStream& s) { return codec.read_request("", s); });
}

// One item as it stands in an answer: id length, id, data length, data. It adds 8 bytes of lengths
// to the two sizes given, which the sums below rely on.
Bytes thumb_item(std::size_t cid_len, std::size_t data_len) {
  return cat({be32(static_cast<std::uint32_t>(cid_len)), filler(cid_len), be32(static_cast<std::uint32_t>(data_len)),
              Bytes(data_len, 0x11)});
}

TEST(ThumbsCodecTest, ResponseBounds) {
  ThumbsCodec codec;
  // The second item has no data, and must come back as an item and not vanish.
  ThumbsResponse resp{{{"c1", {1, 2}}, {"c2", {}}}};
  Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_response("", s, resp); });
  EXPECT_EQ(run(codec.read_response("", *MemoryStream::reading(bytes))).value(), resp);
  EXPECT_EQ(written_by([&](MemoryStream& s) { return codec.write_response("", s, {}); }), Bytes(4, 0));

  EXPECT_TRUE(run(codec.read_response("", *MemoryStream::reading(cat({be32(1), thumb_item(128, 1048576)})))));

  // Builds an answer that ends exactly at 8 MiB. The count takes 4 bytes and eight items take 8 *
  // (8 + 64 + 1048000) = 8384576. A ninth with 3956 data bytes adds 4028, and the sum is 8388608.
  // The limit thus covers lengths and ids as well as image data, and one more data byte passes it
  // although no single item is too large.
  Bytes eight = be32(9);
  for (int i = 0; i < 8; ++i) eight = cat({eight, thumb_item(64, 1048000)});
  auto fits = run(codec.read_response("", *MemoryStream::reading(cat({eight, thumb_item(64, 3956)}))));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->items.size(), 9u);

  // The reader knows the total would be passed as soon as it has the ninth data length, so it
  // stops there, before the data.
  const std::size_t before_ninth_data = eight.size() + 4 + 64 + 4;
  expect_refused(
      {
          {"4097 items", be32(4097), "too many thumb items", 4},
          {"data 1048577", cat({be32(1), thumb_item(1, 1048577)}), "thumb too large", 13},
          {"cid 129", cat({be32(1), thumb_item(129, 0)}), "thumb cid too long", 8},
          {"answer one byte over", cat({eight, thumb_item(64, 3957)}), "thumbs response too large",
           before_ninth_data},
      },
      [&](MemoryStream& s) { return codec.read_response("", s); });
}

// ---- pin requests

TEST(PinCodecTest, BytesBoundsAndStatuses) {
  PinCodec codec;
  const PinRequest req{std::string(64, 'f'), 2};
  Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_request("", s, req); });
  // The id's length and text come first, then the second member as a 32-bit number.
  EXPECT_EQ(bytes, cat({be32(64), filler(64, 'f'), be32(2)}));
  EXPECT_EQ(run(codec.read_request("", *MemoryStream::reading(bytes))).value(), req);
  // The codec accepts an empty id, so a caller that needs a real one has to check for itself.
  EXPECT_EQ(run(codec.read_request("", *MemoryStream::reading(cat({be32(0), be32(1)}))))->cid, "");
  EXPECT_TRUE(run(codec.read_request("", *MemoryStream::reading(cat({be32(512), filler(512), be32(1)})))));
  auto s = MemoryStream::reading(cat({be32(513), filler(513), be32(1)}));
  auto over = run(codec.read_request("", *s));
  ASSERT_FALSE(over);
  expect_error(over.error(), ErrorCode::kInvalidData, "cid too long");
  EXPECT_EQ(s->bytes_read(), 4u);

  // A response nobody filled in goes out as the single byte 2, which the table below names
  // "Rejected".
  EXPECT_EQ(written_by([&](MemoryStream& st) { return codec.write_response("", st, PinResponse{}); }), Bytes{2});
  // The codec keeps a status number it does not know, so 4 and 255 are read without an error and
  // become "Unknown" only when they are named.
  const std::pair<std::uint8_t, const char*> names[] = {
      {0, "Accepted"}, {1, "AlreadyStored"}, {2, "Rejected"}, {3, "Queued"}, {4, "Unknown"}, {255, "Unknown"}};
  for (auto [value, name] : names) {
    auto r = run(codec.read_response("", *MemoryStream::reading(Bytes{value})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, value);
    EXPECT_EQ(pin_status_name(r->status), name);
  }
  // No byte at all is an error and does not turn into the default status.
  auto none = run(codec.read_response("", *MemoryStream::reading({})));
  ASSERT_FALSE(none);
  expect_error(none.error(), ErrorCode::kUnexpectedEof);
}

// ---- replication queries

TEST(ReplQueryCodecTest, BytesAndBounds) {
  ReplQueryCodec codec;
  EXPECT_EQ(written_by([&](MemoryStream& s) { return codec.write_request("", s, {"g1"}); }), hex("000000026731"));
  const ReplQueryResponse resp{true, 10, 2, false};
  Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_response("", s, resp); });
  // One flag byte, two 64-bit numbers (10 and 2) and a last flag byte, 18 bytes in all.
  EXPECT_EQ(to_hex(bytes), "01000000000000000a000000000000000200");
  EXPECT_EQ(run(codec.read_response("", *MemoryStream::reading(bytes))).value(), resp);
  // Any flag byte other than zero reads as true, shown here with 5.
  bytes[0] = 5;
  EXPECT_TRUE(run(codec.read_response("", *MemoryStream::reading(bytes)))->has_group);
  // Without the last flag the answer is refused: here, unlike in history sync, no part of the tail
  // may be missing.
  bytes.pop_back();
  auto short_answer = run(codec.read_response("", *MemoryStream::reading(bytes)));
  ASSERT_FALSE(short_answer);
  expect_error(short_answer.error(), ErrorCode::kUnexpectedEof);

  EXPECT_TRUE(run(codec.read_request("", *MemoryStream::reading(cat({be32(256), filler(256)})))));
  auto over = run(codec.read_request("", *MemoryStream::reading(cat({be32(257), filler(257)}))));
  ASSERT_FALSE(over);
  expect_error(over.error(), ErrorCode::kInvalidData, "group_id too long");
}

// ---- nerve sync

TEST(NerveSyncCodecTest, BytesAndRoundTrip) {
  NerveSyncCodec codec;
  EXPECT_EQ(to_hex(written_by([&](MemoryStream& s) { return codec.write_request("", s, {"g1", 0}); })),
            "000000026731" "0000000000000000");
  Bytes empty = written_by([&](MemoryStream& s) { return codec.write_response("", s, {}); });
  // One flag, one 64-bit number and three empty length-prefixed fields: 1 + 8 + 3 * 4 = 21. The
  // payload adds nothing because it has no length of its own and runs to the end of the stream.
  EXPECT_EQ(empty, Bytes(21, 0));
  EXPECT_EQ(run(codec.read_response("", *MemoryStream::reading(empty))).value(), NerveSyncResponse{});

  NerveSyncResponse full{true, 9, "n", "d", {"a", "b"}, {1, 2, 3}};
  Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_response("", s, full); });
  EXPECT_EQ(run(codec.read_response("", *MemoryStream::reading(bytes))).value(), full);

  const Bytes head = cat({{0}, Bytes(8, 0), be32(0), be32(0)});
  // The five bytes are "a", two line breaks, "b" and a line break. Ids are separated by line
  // breaks, and the empty line between them and the one at the end give no empty ids.
  auto split = run(codec.read_response("", *MemoryStream::reading(cat({head, be32(5), hex("610a0a620a")}))));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->media_cids, (std::vector<std::string>{"a", "b"}));
}

TEST(NerveSyncCodecTest, Bounds) {
  NerveSyncCodec codec;
  const Bytes head = cat({{0}, Bytes(8, 0), be32(0), be32(0)});
  // The payload starts right after the zero length of the id list. 52428800 is 50 * 1024 * 1024,
  // the most that is accepted.
  auto at = run(codec.read_response("", *MemoryStream::reading(cat({head, be32(0), Bytes(52428800, 1)}))));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->payload.size(), 52428800u);
  // With no length announced, the excess shows only once the bytes arrive. That is why this
  // refusal reads so much more than the others in these tests.
  auto s = MemoryStream::reading(cat({head, be32(0), Bytes(52428801, 1)}));
  auto over = run(codec.read_response("", *s));
  ASSERT_FALSE(over);
  expect_error(over.error(), ErrorCode::kInvalidData, "nerve sync response too large");
  EXPECT_EQ(s->bytes_read(), head.size() + 4 + 52428801);  // drained to the end

  // The id list does announce its length, so it is refused after 17 head bytes and 4 length bytes,
  // with the letter behind them unread.
  auto cids = MemoryStream::reading(cat({head, be32(52428801), {'a'}}));
  auto too_many = run(codec.read_response("", *cids));
  ASSERT_FALSE(too_many);
  expect_error(too_many.error(), ErrorCode::kInvalidData, "media cids too large");
  EXPECT_EQ(cids->bytes_read(), head.size() + 4);
}

// ---- attestations and Vezuz queries

Attestation full_attestation() {
  // The three byte fields have exactly their largest permitted sizes, so adding one byte to any of
  // them makes the record unwritable.
  return Attestation{1, filler(128, 'c'), filler(64, 'p'), 123456789, filler(128, 's')};
}

TEST(AttestationTest, RoundTripAndBounds) {
  auto s = MemoryStream::reading({});
  ASSERT_TRUE(run(Attestation::write(*s, full_attestation())));
  // 1 for the version, 4 + 128, 4 + 64, 8 for the time and 4 + 128 make 341.
  EXPECT_EQ(s->written().size(), 341u);
  // The record is also sent inside larger query messages, where more data may follow, so its
  // writer leaves the stream open.
  EXPECT_FALSE(s->write_closed());
  EXPECT_EQ(run(Attestation::read(*MemoryStream::reading(s->written()))).value(), full_attestation());

  auto empty = MemoryStream::reading({});
  const Attestation bare{0, {}, {}, 0, {}};
  ASSERT_TRUE(run(Attestation::write(*empty, bare)));
  // Empty fields still cost their lengths: 1 + 4 + 4 + 8 + 4 = 21.
  EXPECT_EQ(empty->written(), Bytes(21, 0));
  EXPECT_EQ(run(Attestation::read(*MemoryStream::reading(empty->written()))).value(), bare);

  struct Case {
    const char* name;
    Attestation a;
    const char* text;
  };
  Attestation cid = full_attestation();
  cid.content_id.push_back(0);
  // Two fields are too long here, and the expected text names content_id, which fixes the order of
  // the checks.
  Attestation both = cid;
  both.attester.push_back(0);
  Attestation att = full_attestation();
  att.attester.push_back(0);
  Attestation sig = full_attestation();
  sig.signature.push_back(0);
  const Case cases[] = {{"content_id", cid, "attestation content_id too long"},
                        {"both", both, "attestation content_id too long"},
                        {"attester", att, "attestation attester too long"},
                        {"signature", sig, "attestation signature too long"}};
  for (const auto& c : cases) {
    auto out = MemoryStream::reading({});
    auto st = run(Attestation::write(*out, c.a));
    ASSERT_FALSE(st) << c.name;
    expect_error(st.error(), ErrorCode::kInvalidData, c.text);
    EXPECT_TRUE(out->written().empty()) << c.name;
  }

  auto over = MemoryStream::reading(cat({{1}, be32(129), filler(129)}));
  auto r = run(Attestation::read(*over));
  ASSERT_FALSE(r);
  expect_error(r.error(), ErrorCode::kInvalidData, "byte slice too long");
  // The version byte and one length, 1 + 4, and none of the 129 bytes behind them.
  EXPECT_EQ(over->bytes_read(), 5u);
  // Five of the timestamp's eight bytes are there, so the read ends with end-of-stream and yields
  // no partial record.
  auto cut = run(Attestation::read(*MemoryStream::reading(cat({{1}, be32(0), be32(0), Bytes(5, 0)}))));
  ASSERT_FALSE(cut);
  expect_error(cut.error(), ErrorCode::kUnexpectedEof);
}

using Req = LetheQueryRequest;
using Resp = LetheQueryResponse;

TEST(LetheQueryCodecTest, EveryKindRoundTripsUnderBothIdentifiers) {
  LetheQueryCodec codec;
  // The order matters: it follows the alternatives of the request variant, so the list covers the
  // kind bytes 1 to 6.
  const Req requests[] = {
      {Req::HasCid{std::string(128, 'c')}},
      {Req::ListByShard{std::string(32, 'a'), 255, 77, 0}},
      {Req::Notify{"cid", 1 << 20, "image/png"}},
      {Req::HasCids{{"a", "", "b"}}},
      {Req::AttestationPush{full_attestation()}},
      {Req::AttestationQuery{{"x"}}},
  };
  for (const auto& req : requests) {
    Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_request(kLetheQueryProtocolV1, s, req); });
    // The first byte is the variant index plus one. Reordering the alternatives would therefore
    // change the wire format, and 0 stays free as a value that is refused.
    EXPECT_EQ(bytes[0], req.kind.index() + 1);
    // The same bytes are read under both protocol names, and the result must not depend on which
    // one was agreed.
    for (auto protocol : {kLetheQueryProtocolV1, kLetheQueryProtocolV11}) {
      auto back = run(codec.read_request(protocol, *MemoryStream::reading(bytes)));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, req);
    }
  }
  // HasCid carries 0 as its second member because the writer does not send that value, as the
  // fixed bytes in the next test show; another number would not come back equal.
  const Resp responses[] = {
      {Resp::HasCid{true, 0}},
      {Resp::ListByShardResp{{"a", "b"}, true, 99}},
      {Resp::NotifyAck{true}},
      {Resp::HasCidsResp{{true, false, true}}},
      {Resp::AttestationPushAck{false}},
      {Resp::AttestationResponse{{full_attestation(), Attestation{}}}},
  };
  for (const auto& resp : responses) {
    Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_response("", s, resp); });
    auto back = run(codec.read_response("", *MemoryStream::reading(bytes)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, resp);
  }
}

TEST(LetheQueryCodecTest, SizesAndFixedBytes) {
  LetheQueryCodec codec;
  auto size_of = [&](const Req& r) {
    return written_by([&](MemoryStream& s) { return codec.write_request("", s, r); }).size();
  };
  // 1 kind byte, 4 of length and 128 of text. The push below is the kind byte plus the 341 of a
  // full attestation.
  EXPECT_EQ(size_of({Req::HasCid{std::string(128, 'c')}}), 133u);
  EXPECT_EQ(size_of({Req::AttestationPush{full_attestation()}}), 342u);
  EXPECT_EQ(to_hex(written_by([&](MemoryStream& s) { return codec.write_request("", s, {Req::HasCids{}}); })),
            "0400000000");
  // The record says 9, yet the last two bytes are expected to be zero: the writer does not pass
  // this member on.
  EXPECT_EQ(to_hex(written_by([&](MemoryStream& s) { return codec.write_response("", s, {Resp::HasCid{true, 9}}); })),
            "01010000");
  EXPECT_EQ(to_hex(written_by([&](MemoryStream& s) { return codec.write_response("", s, {Resp::ListByShardResp{}}); })),
            "02" "00000000" "00" "0000000000000000");
  // The reader does take the number, giving 5 from 00 05, and treats the flag byte 7 as true.
  // Writer and reader differ here on purpose of the format, so both sides are pinned.
  auto held = run(codec.read_response("", *MemoryStream::reading(hex("01070005"))));
  ASSERT_TRUE(held);
  EXPECT_EQ(std::get<Resp::HasCid>(held->kind), (Resp::HasCid{true, 5}));
}

TEST(LetheQueryCodecTest, LimitIsClampedOnWriteAndRefusedOnRead) {
  LetheQueryCodec codec;
  // The writer lowers 5000 to 1000 without an error, and the peer receives a limit it will accept.
  Bytes bytes = written_by([&](MemoryStream& s) {
    return codec.write_request("", s, {Req::ListByShard{"ab", 4, 0, 5000}});
  });
  EXPECT_EQ(std::get<Req::ListByShard>(run(codec.read_request("", *MemoryStream::reading(bytes)))->kind).limit,
            1000u);
  // Written by hand because the writer cannot produce it: kind 2, an empty prefix, a zero shard
  // byte, a 64-bit zero and the limit 1001.
  const Bytes hand_made = cat({{2}, be32(0), {0}, Bytes(8, 0), be32(1001)});
  auto r = run(codec.read_request("", *MemoryStream::reading(hand_made)));
  ASSERT_FALSE(r);
  expect_error(r.error(), ErrorCode::kInvalidData, "limit too large");
}

TEST(LetheQueryCodecTest, WriterBounds) {
  LetheQueryCodec codec;
  struct Case {
    const char* name;
    Req req;
    const char* text;
    std::size_t written;
  };
  std::vector<std::string> third_long = {"a", "b", std::string(129, 'c')};
  // Single fields and list counts are checked before the kind byte, so nothing is written. List
  // entries are checked as their turn comes: by the third one the kind (1), the count (4) and two
  // one-letter ids (5 each) are out, 15 bytes. In the "notify cid" case both texts are too long
  // and the cid is reported, so it is checked first.
  const Case cases[] = {
      {"HasCid cid", {Req::HasCid{std::string(129, 'c')}}, "cid too long", 0},
      {"shard prefix", {Req::ListByShard{std::string(33, 'a')}}, "shard_prefix too long", 0},
      {"notify cid", {Req::Notify{std::string(129, 'c'), 0, std::string(200, 'm')}}, "cid too long", 0},
      {"notify mime", {Req::Notify{"c", 0, std::string(129, 'm')}}, "mime too long", 0},
      {"HasCids 1001", {Req::HasCids{std::vector<std::string>(1001, "c")}}, "batch too large", 0},
      {"query 1001", {Req::AttestationQuery{std::vector<std::string>(1001, "c")}},
       "attestation query batch too large", 0},
      {"third entry long", {Req::HasCids{third_long}}, "cid too long", 1 + 4 + 5 + 5},
  };
  for (const auto& c : cases) {
    auto s = MemoryStream::reading({});
    auto st = run(codec.write_request("", *s, c.req));
    ASSERT_FALSE(st) << c.name;
    expect_error(st.error(), ErrorCode::kInvalidData, c.text);
    EXPECT_EQ(s->written().size(), c.written) << c.name;
    // After a failure the side stays open, so the peer does not take the fragment for a complete
    // request.
    EXPECT_FALSE(s->write_closed()) << c.name;
  }
  // The entries inside the over-long lists are valid by themselves, so the count is what gets
  // refused; the second case has one entry with a text too long.
  const std::pair<Resp, const char*> responses[] = {
      {{Resp::ListByShardResp{std::vector<std::string>(1001, "c")}}, "response cid count too large"},
      {{Resp::ListByShardResp{{std::string(129, 'c')}}}, "cid in response too long"},
      {{Resp::HasCidsResp{std::vector<bool>(1001, true)}}, "batch response too large"},
      {{Resp::AttestationResponse{std::vector<Attestation>(1001)}}, "attestation response batch too large"},
  };
  for (const auto& [resp, text] : responses) {
    auto s = MemoryStream::reading({});
    auto st = run(codec.write_response("", *s, resp));
    ASSERT_FALSE(st) << text;
    expect_error(st.error(), ErrorCode::kInvalidData, text);
  }
  // The largest list of the longest ids passes, so the two bounds do not limit each other.
  EXPECT_TRUE(run(codec.write_request("", *MemoryStream::reading({}),
                                      {Req::HasCids{std::vector<std::string>(1000, std::string(128, 'c'))}})));
}

TEST(LetheQueryCodecTest, ReaderBounds) {
  LetheQueryCodec codec;
  struct Case {
    const char* name;
    Bytes input;
    bool request;
    const char* text;
    std::size_t bytes_read;
  };
  // A kind byte is judged before anything else is read, hence 1. A count is refused at 1 + 4 = 5,
  // before its entries. Holding flags must be 0 or 1, stricter than the other flags, and are
  // checked one by one: 255 in first place stops at 6 although another flag follows, while a 2 in
  // third place stops at 8. The mime text is read before its UTF-8 check: 1 + 4 + 8 + 4 + 1 = 18.
  const Case cases[] = {
      {"request kind 0", {0, 1, 2}, true, "unknown lethe-query request variant", 1},
      {"request kind 7", {7, 1, 2}, true, "unknown lethe-query request variant", 1},
      {"response kind 0", {0}, false, "unknown lethe-query response variant", 1},
      {"response kind 7", {7, 0}, false, "unknown lethe-query response variant", 1},
      {"cid 129", cat({{1}, be32(129), filler(129)}), true, "string too long", 5},
      {"prefix 33", cat({{2}, be32(33), filler(33)}), true, "string too long", 5},
      {"HasCids 1001", cat({{4}, be32(1001)}), true, "batch too large", 5},
      {"query 1001", cat({{6}, be32(1001)}), true, "attestation query batch too large", 5},
      {"list 1001", cat({{2}, be32(1001)}), false, "response cid count too large", 5},
      {"flags 1001", cat({{4}, be32(1001)}), false, "batch response too large", 5},
      {"flag 2", cat({{4}, be32(3), {1, 0, 2}}), false, "bad holding flag", 8},
      {"flag 255 first", cat({{4}, be32(2), {255, 1}}), false, "bad holding flag", 6},
      {"attestations 1001", cat({{6}, be32(1001)}), false, "attestation response batch too large", 5},
      {"mime not utf8", cat({{3}, be32(0), Bytes(8, 0), be32(1), {0x80}}), true, "invalid utf8", 18},
  };
  for (const auto& c : cases) {
    auto s = MemoryStream::reading(c.input);
    Error e;
    // Requests and responses share the kind numbers but not the layout, so the case says which
    // reader to use.
    if (c.request) {
      auto r = run(codec.read_request("", *s));
      ASSERT_FALSE(r) << c.name;
      e = r.error();
    } else {
      auto r = run(codec.read_response("", *s));
      ASSERT_FALSE(r) << c.name;
      e = r.error();
    }
    expect_error(e, ErrorCode::kInvalidData, c.text);
    EXPECT_EQ(s->bytes_read(), c.bytes_read) << c.name;
  }
  Bytes thousand = cat({{4}, be32(1000)});
  for (int i = 0; i < 1000; ++i) thousand = cat({thousand, be32(128), filler(128)});
  EXPECT_TRUE(run(codec.read_request("", *MemoryStream::reading(thousand))));
}

// ---- every bound at its value: the bound itself is taken, and bound + 1 is
// refused before a byte of the field is read (the tests above, and these).

TEST(BoundsTest, HistorySyncNameAndDescriptionAtTheirBound) {
  SyncCodec codec;
  // The answer ends after an empty messages field, so the two texts at their bounds are all it has
  // to carry.
  auto r = run(codec.read_response(
      "", *MemoryStream::reading(cat({be32(1024), filler(1024), be32(4096), filler(4096), be32(0)}))));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name.size(), 1024u);
  EXPECT_EQ(r->description.size(), 4096u);
}

TEST(BoundsTest, ThumbsGroupIdAndItemCountAtTheirBound) {
  ThumbsCodec codec;
  EXPECT_TRUE(run(codec.read_request("", *MemoryStream::reading(cat({be32(256), filler(256), be32(0)})))));
  // Empty items take 8 bytes each, so this reaches the count bound at 32772 bytes, far below the
  // size limit for the whole answer.
  Bytes items = be32(4096);
  for (int i = 0; i < 4096; ++i) items = cat({items, thumb_item(0, 0)});
  auto r = run(codec.read_response("", *MemoryStream::reading(items)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->items.size(), 4096u);
}

TEST(BoundsTest, NerveSyncFieldsAtAndOverTheirBound) {
  NerveSyncCodec codec;
  EXPECT_TRUE(run(codec.read_request("", *MemoryStream::reading(cat({be32(256), filler(256), Bytes(8, 0)})))));
  auto group = MemoryStream::reading(cat({be32(257), filler(257), Bytes(8, 0)}));
  auto over_group = run(codec.read_request("", *group));
  ASSERT_FALSE(over_group);
  expect_error(over_group.error(), ErrorCode::kInvalidData, "group_id too long");
  EXPECT_EQ(group->bytes_read(), 4u);

  // The flag and the 64-bit number precede the name, so the counts below start from 9: the name's
  // length ends at 13 and the description's at 17.
  const Bytes flag_and_count = cat({{0}, Bytes(8, 0)});
  auto at = run(codec.read_response("", *MemoryStream::reading(cat({flag_and_count, be32(1024), filler(1024),
                                                                       be32(4096), filler(4096), be32(0)}))));
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->name.size(), 1024u);
  EXPECT_EQ(at->description.size(), 4096u);
  expect_refused(
      {
          {"name 1025", cat({flag_and_count, be32(1025), filler(1025)}), "name too long", 13},
          {"description 4097", cat({flag_and_count, be32(0), be32(4097), filler(4097)}),
           "description too long", 17},
      },
      [&](MemoryStream& s) { return codec.read_response("", s); });
  // Media cids of exactly 50 MiB: one long line.
  const Bytes head = cat({flag_and_count, be32(0), be32(0)});
  // The text has no line break, not even at its end, and must still give one id.
  auto cids = run(codec.read_response("", *MemoryStream::reading(cat({head, be32(52428800), filler(52428800)}))));
  ASSERT_TRUE(cids) << cids.error().message();
  ASSERT_EQ(cids->media_cids.size(), 1u);
  EXPECT_EQ(cids->media_cids[0].size(), 52428800u);
}

TEST(BoundsTest, LetheQueryWritersTakeEveryBound) {
  LetheQueryCodec codec;
  const std::vector<std::string> thousand(1000, std::string(128, 'c'));
  const Req requests[] = {
      {Req::Notify{std::string(128, 'c'), 0, std::string(128, 'm')}},
      {Req::AttestationQuery{thousand}},
  };
  // Going through the writer and back shows that the two agree on the bounds: what one may send at
  // most, the other accepts.
  for (const auto& req : requests) {
    Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_request("", s, req); });
    auto back = run(codec.read_request("", *MemoryStream::reading(bytes)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, req);
  }
  // The last response is the largest, with 1 + 4 + 1000 * 341 = 341005 bytes.
  const Resp responses[] = {
      {Resp::ListByShardResp{thousand, true, 5}},
      {Resp::HasCidsResp{std::vector<bool>(1000, true)}},
      {Resp::AttestationResponse{std::vector<Attestation>(1000, full_attestation())}},
  };
  for (const auto& resp : responses) {
    Bytes bytes = written_by([&](MemoryStream& s) { return codec.write_response("", s, resp); });
    auto back = run(codec.read_response("", *MemoryStream::reading(bytes)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, resp);
  }
}

// ---- the pipe itself: what one end writes the other reads, close gives EOF

TEST(MemoryPipeTest, ConnectedEndsAndHalfClose) {
  auto [a, b] = MemoryStream::pipe();
  boost::asio::io_context ctx;
  std::optional<Result<SyncRequest>> got;
  SyncCodec codec;
  // The reader is started first, with the pipe still empty, so it has to wait for the other end
  // instead of taking the lack of data for the end of the stream. Both coroutines must share one
  // context, since neither can finish alone.
  boost::asio::co_spawn(
      ctx, [&, reader = b]() -> io::Task<void> { got.emplace(co_await codec.read_request("", *reader)); },
      boost::asio::detached);
  boost::asio::co_spawn(
      ctx,
      [&, writer = a]() -> io::Task<void> {
        SyncRequest req{"g", 5};
        (void)co_await codec.write_request("", *writer, req);
      },
      boost::asio::detached);
  ctx.run();
  // Checks first that the reader finished at all and then that it succeeded, before both layers
  // are unwrapped.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (SyncRequest{"g", 5}));
  std::uint8_t byte;
  // The request was consumed whole and write_request closed its side, so the next read succeeds
  // with 0 bytes, which is how a stream reports its end.
  auto eof = run(b->read_some(std::span<std::uint8_t>(&byte, 1)));
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
}

}  // namespace
}  // namespace quorbelle::wire
