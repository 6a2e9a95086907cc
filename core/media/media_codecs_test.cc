// The media v1 and v2 codecs over in-memory streams: exact bytes both ways, each
// bound at its value and one past it (the counting stream shows that a refused
// length stops the read before the field), reads split into single bytes, and
// the short META answer.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/io/memory_pipe.h"
#include "core/media/media_codecs.h"
#include "core/media/testing/media_fixtures.h"
#include "core/runtime/local_loop.h"

namespace quorbelle::media {
namespace {

using io::MemoryStream;
using testing::be32;
using testing::be64;
using testing::cat;

// 64 lower-case hex digits, the form the readers accept: 60 times a, then four that differ, so
// text in the wrong order shows up.
const std::string kCid = std::string(60, 'a') + "0f9e";

// Runs one task to its end on a loop of its own and returns its result, so tests share no loop.
template <class T>
T run(io::Task<T> task) {
  runtime::LocalLoop loop;
  return loop.run(std::move(task));
}

Bytes be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes text(std::string_view t) { return to_bytes(t); }

// Collects the bytes a writer sends to a stream with no input. It also demands success and a
// closed writing half, so each exact-bytes check covers the close too.
template <class F>
Bytes written_by(F write) {
  auto s = MemoryStream::reading({});
  auto st = run(write(*s));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(s->write_closed());
  return s->written();
}

// A stream that serves the given bytes. A chunk of 1 hands them over one at a time, so a reader
// that takes a short read for a whole field fails; 0 keeps the stream's own setting.
struct Read {
  std::shared_ptr<MemoryStream> stream;
  explicit Read(const Bytes& in, std::size_t chunk = 0) : stream(MemoryStream::reading(in)) {
    if (chunk) stream->set_read_chunk(chunk);
  }
};

TEST(MediaV1Codec, RequestIsTheCidFillingTheStream) {
  EXPECT_EQ(written_by([](io::AsyncStream& s) { return MediaV1Codec::write_request("", s, {kCid}); }), text(kCid));
  Read r(text(kCid), 1);
  auto req = run(MediaV1Codec::read_request("", *r.stream));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->cid, kCid);

  struct Case {
    Bytes in;
    const char* error;
  };
  // Each input fails a different step or its edge: no bytes, bytes that are no UTF-8, a path,
  // upper-case digits of the right length, and one byte past the limit of 256.
  const std::vector<Case> cases = {
      {Bytes{}, "invalid cid"},  // empty: no CID
      {Bytes{0xff, 0xfe}, "invalid utf8"},
      {text("../../etc/passwd"), "invalid cid"},
      {text(std::string(64, 'A')), "invalid cid"},
      {text(std::string(257, 'a')), "cid too large"},
  };
  for (const auto& c : cases) {
    Read bad(c.in);
    auto got = run(MediaV1Codec::read_request("", *bad.stream));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().code(), ErrorCode::kInvalidData);
  }
}

TEST(MediaV1Codec, ResponseBytesAndBounds) {
  // 18 bytes: 4 for the length, 10 for the MIME text and 4 for data that has no length of its own.
  const Bytes wire = cat({be32(10), text("image/jpeg"), text("DATA")});
  EXPECT_EQ(written_by([](io::AsyncStream& s) {
              return MediaV1Codec::write_response("", s, {"image/jpeg", to_bytes("DATA")});
            }),
            wire);
  Read r(wire, 1);
  auto resp = run(MediaV1Codec::read_response("", *r.stream));
  ASSERT_TRUE(resp);
  EXPECT_EQ(*resp, (MediaV1Response{"image/jpeg", to_bytes("DATA")}));

  // The "not available" answer: MIME length 0 and nothing more.
  Read empty(be32(0));
  auto none = run(MediaV1Codec::read_response("", *empty.stream));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, MediaV1Response{});

  Read at_bound(cat({be32(256), text(std::string(256, 'm'))}));
  EXPECT_TRUE(run(MediaV1Codec::read_response("", *at_bound.stream)));
  Read over(cat({be32(257), text(std::string(257, 'm'))}));
  auto refused = run(MediaV1Codec::read_response("", *over.stream));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mime type too long");
  // Only the 4 length bytes are taken, though all 257 of the text were there to read.
  EXPECT_EQ(over.stream->bytes_read(), 4u);

  // 0xc3 opens a two-byte character, and 0x28 cannot be its second byte.
  Read bad_mime(cat({be32(2), Bytes{0xc3, 0x28}}));
  EXPECT_EQ(run(MediaV1Codec::read_response("", *bad_mime.stream)).error().message(), "invalid mime");
  // Five bytes are announced and two follow.
  Read cut(cat({be32(5), text("ab")}));
  EXPECT_EQ(run(MediaV1Codec::read_response("", *cut.stream)).error().code(), ErrorCode::kUnexpectedEof);
}

TEST(MediaV2Codec, RequestsBytesAndRoundTrip) {
  const Bytes meta = cat({Bytes{0}, be16(64), text(kCid)});
  // The offset has eight different bytes, so a swapped pair or a wrong byte order would show.
  const Bytes chunk = cat({Bytes{1}, be16(64), text(kCid), be64(0x0102030405060708ull), be32(2097152)});
  // 1 for the kind, 2 for the length and 64 for the CID; a CHUNK adds 8 for the offset and 4 for
  // its length, 79 in all.
  EXPECT_EQ(meta.size(), 67u);
  EXPECT_EQ(chunk.size(), 15u + 64u);
  EXPECT_EQ(written_by([](io::AsyncStream& s) {
              return MediaV2Codec::write_request("", s, {MediaV2Request::Meta{kCid}});
            }),
            meta);
  EXPECT_EQ(written_by([](io::AsyncStream& s) {
              return MediaV2Codec::write_request("", s, {MediaV2Request::Chunk{kCid, 0x0102030405060708ull, 2097152}});
            }),
            chunk);
  Read rm(meta, 1), rc(chunk, 1);
  EXPECT_EQ(run(MediaV2Codec::read_request("", *rm.stream)).value(), MediaV2Request{MediaV2Request::Meta{kCid}});
  EXPECT_EQ(run(MediaV2Codec::read_request("", *rc.stream)).value(),
            (MediaV2Request{MediaV2Request::Chunk{kCid, 0x0102030405060708ull, 2097152}}));
}

TEST(MediaV2Codec, RequestRefusals) {
  struct Case {
    Bytes in;
    const char* error;
    std::size_t read;  // bytes taken before the refusal
  };
  // The counts show where the reader stopped: 3 is kind and length alone, and 259 adds the 256
  // bytes of a text that was read in full before it was refused. The last two cases share an
  // unknown kind, which is reported only when the CID behind it is good.
  const std::vector<Case> cases = {
      {cat({Bytes{0}, be16(257), text(std::string(257, 'a'))}), "CID too long", 3},
      // 256 bytes pass the bound; they are then no CID.
      {cat({Bytes{0}, be16(256), text(std::string(256, 'a'))}), "invalid cid", 259},
      {cat({Bytes{0}, be16(2), Bytes{0xc3, 0x28}}), "invalid CID utf8", 5},
      {cat({Bytes{0}, be16(5), text("../..")}), "invalid cid", 8},
      // The kind is judged after the CID.
      {cat({Bytes{7}, be16(64), text(kCid)}), "unknown request type", 67},
      {cat({Bytes{7}, be16(300), text(std::string(300, 'a'))}), "CID too long", 3},
  };
  for (const auto& c : cases) {
    Read r(c.in);
    auto got = run(MediaV2Codec::read_request("", *r.stream));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().code(), ErrorCode::kInvalidData);
    EXPECT_EQ(r.stream->bytes_read(), c.read) << c.error;
  }
  // Ends after the offset, 4 bytes short of a whole CHUNK request.
  Read cut(cat({Bytes{1}, be16(64), text(kCid), be64(1)}));
  EXPECT_EQ(run(MediaV2Codec::read_request("", *cut.stream)).error().code(), ErrorCode::kUnexpectedEof);
}

TEST(MediaV2Codec, ResponsesBytesAndRoundTrip) {
  // Each pair is checked both ways. The empty MIME text and the empty chunk are the cases with a
  // length of 0 and no text or data behind it.
  const std::vector<std::pair<MediaV2Response, Bytes>> cases = {
      {{MediaV2Response::Meta{12345, "video/mp4", true}}, cat({Bytes{0}, be64(12345), be16(9), text("video/mp4"), Bytes{1}})},
      {{MediaV2Response::Meta{1, "", false}}, cat({Bytes{0}, be64(1), be16(0), Bytes{0}})},
      {{MediaV2Response::Chunk{77, to_bytes("xyz")}}, cat({Bytes{1}, be64(77), be32(3), text("xyz")})},
      {{MediaV2Response::Chunk{0, {}}}, cat({Bytes{1}, be64(0), be32(0)})},
      {{MediaV2Response::Error{"not found"}}, cat({Bytes{2}, be16(9), text("not found")})},
  };
  for (const auto& c : cases) {
    const MediaV2Response& value = c.first;
    EXPECT_EQ(written_by([&](io::AsyncStream& s) { return MediaV2Codec::write_response("", s, value); }), c.second);
    Read r(c.second, 1);
    EXPECT_EQ(run(MediaV2Codec::read_response("", *r.stream)).value(), value);
  }
}

TEST(MediaV2Codec, ShortMetaAndItsLastByte) {
  const Bytes head = cat({Bytes{0}, be64(5), be16(3), text("a/b")});
  struct Case {
    Bytes tail;
    bool from_lethe;
  };
  // A missing byte reads as false, and of the values tried only 1 reads as true: 2 does not.
  for (const auto& c : std::vector<Case>{{{}, false}, {{1}, true}, {{2}, false}, {{0}, false}}) {
    Read r(cat({head, c.tail}));
    auto got = run(MediaV2Codec::read_response("", *r.stream));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<MediaV2Response::Meta>(got->kind).from_lethe, c.from_lethe);
  }
  // Here the end falls inside the MIME text, which is a failure, unlike an end just before the
  // last byte.
  Read cut(cat({Bytes{0}, be64(5), be16(3), text("a/")}));
  EXPECT_EQ(run(MediaV2Codec::read_response("", *cut.stream)).error().code(), ErrorCode::kUnexpectedEof);
}

TEST(MediaV2Codec, ResponseBounds) {
  struct Case {
    Bytes in;
    std::optional<std::string> error;
    std::size_t read;
  };
  const std::uint32_t max = MediaV2Codec::kMaxChunk;
  // No error text means the read has to succeed. 268 is 1 + 8 + 2 + 256 + 1; the too-long MIME
  // stops at 11, before its text; the malformed one stops at 13, with the last byte unread; and
  // the too-large chunk stops at 13, which is kind, offset and length, so 16 bytes of data are
  // enough for it.
  const std::vector<Case> cases = {
      {cat({Bytes{0}, be64(1), be16(256), text(std::string(256, 'm')), Bytes{0}}), std::nullopt, 268},
      {cat({Bytes{0}, be64(1), be16(257), text(std::string(257, 'm'))}), "mime too long", 11},
      {cat({Bytes{0}, be64(1), be16(2), Bytes{0xc3, 0x28}, Bytes{0}}), "invalid mime", 13},
      {cat({Bytes{1}, be64(0), be32(max), Bytes(max, 7)}), std::nullopt, 13 + std::size_t{max}},
      {cat({Bytes{1}, be64(0), be32(max + 1), Bytes(16, 7)}), "chunk too large", 13},
      {cat({Bytes{3}}), "unknown response type", 1},
  };
  for (const auto& c : cases) {
    Read r(c.in);
    auto got = run(MediaV2Codec::read_response("", *r.stream));
    if (c.error) {
      ASSERT_FALSE(got) << *c.error;
      EXPECT_EQ(got.error().message(), *c.error);
      EXPECT_EQ(got.error().code(), ErrorCode::kInvalidData);
    } else {
      EXPECT_TRUE(got) << got.error().message();
    }
    EXPECT_EQ(r.stream->bytes_read(), c.read);
  }
}

TEST(MediaV2Codec, ErrorTextsAreCutAt1024Bytes) {
  // 2,000 ASCII bytes travel as their first 1,024.
  auto wire = written_by([](io::AsyncStream& s) {
    return MediaV2Codec::write_response("", s, {MediaV2Response::Error{std::string(2000, 'e')}});
  });
  EXPECT_EQ(wire, cat({Bytes{2}, be16(1024), text(std::string(1024, 'e'))}));
  // A cut that splits a character reaches the asker as "unknown error".
  std::string split = std::string(1023, 'e') + "ñ";
  // The text has 1,025 bytes, as ñ takes two in UTF-8, so the cut keeps only the first half of
  // that character.
  auto split_wire = written_by([&](io::AsyncStream& s) {
    return MediaV2Codec::write_response("", s, {MediaV2Response::Error{split}});
  });
  EXPECT_EQ(split_wire.size(), 3u + 1024u);
  Read r(split_wire);
  EXPECT_EQ(std::get<MediaV2Response::Error>(run(MediaV2Codec::read_response("", *r.stream))->kind).message,
            "unknown error");
  // A longer text than 1,024 on the wire: the rest stays unread.
  Read longer(cat({Bytes{2}, be16(2000), text(std::string(2000, 'x'))}));
  auto got = run(MediaV2Codec::read_response("", *longer.stream));
  EXPECT_EQ(std::get<MediaV2Response::Error>(got->kind).message, std::string(1024, 'x'));
  // 976 of the 2,000 text bytes are left on the stream.
  EXPECT_EQ(longer.stream->bytes_read(), 3u + 1024u);
}

TEST(MediaCodecs, AWriteTheSinkRefusesFails) {
  auto s = MemoryStream::reading({});
  // No byte is accepted, so the first write, that of the header, fails, and its error comes back
  // unchanged.
  s->set_write_limit(0);
  auto st = run(MediaV2Codec::write_response("", *s, {MediaV2Response::Chunk{0, to_bytes("data")}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::kWriteZero);
}

}  // namespace
}  // namespace quorbelle::media
