/*
 * Checks the batch format from both sides. Decoders get hand-built input made of lengths, good
 * entries and broken ones, and must return just the ids that can be recovered. Encoders are
 * checked by round trips, by exact bytes and, for chat messages, by the sizes and counts at the
 * cap.
 */
#include <gtest/gtest.h>

#include "core/wire/record_batch.h"

namespace quorbelle::wire {
namespace {

Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

// Builds the expected framing apart from the code under test, so a mistake in put_u32 cannot hide
// in both.
Bytes entry(const Bytes& record) {
  Bytes out = be32(static_cast<std::uint32_t>(record.size()));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ContentLike like(const char* id) {
  ContentLike l;
  l.id = id;
  return l;
}

TEST(RecordBatchTest, DecodeSkipsAndStops) {
  const Bytes a = like("a").encode();
  const Bytes c = like("c").encode();
  const Bytes not_proto = {0x0f};  // wire type 7
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::string> ids;
  };
  // The overlong entry announces 50 bytes where two follow. A zero length is no end mark: it
  // yields a record whose id is empty.
  const Case cases[] = {
      {"empty", {}, {}},
      {"three stray bytes", {0, 0, 0}, {}},
      {"entry then overlong length", cat({entry(a), be32(50), {1, 2}}), {"a"}},
      {"bad middle entry", cat({entry(a), entry(not_proto), entry(c)}), {"a", "c"}},
      {"zero-length entry is a default record", be32(0), {""}},
      {"trailing stray bytes", cat({entry(a), {0, 0}}), {"a"}},
      {"length near 2^32", cat({entry(a), be32(0xffffffff)}), {"a"}},
  };
  for (const auto& c_ : cases) {
    std::vector<std::string> ids;
    for (const auto& l : decode_like_batch(c_.input)) ids.push_back(l.id);
    EXPECT_EQ(ids, c_.ids) << c_.name;
  }
}

TEST(RecordBatchTest, EncodersRoundTrip) {
  EXPECT_TRUE(encode_group_batch({}).empty());
  Group g;
  g.id = "g";
  // The empty tag must come back as a list entry, not vanish as an empty single string would.
  g.tags = {""};
  EXPECT_EQ(decode_group_batch(encode_group_batch({g, Group{}})), (std::vector<Group>{g, Group{}}));
  ContentReport r;
  r.reason = "spam";
  EXPECT_EQ(decode_report_batch(encode_report_batch({r})), std::vector<ContentReport>{r});
  EXPECT_EQ(encode_like_batch({like("a")}), entry(like("a").encode()));
}

ChatMessage message_of_size(std::size_t encoded) {
  // Field 6 (text): key, one length byte, then the text.
  ChatMessage m;
  // Two bytes of overhead hold only for texts of 1 to 127 bytes, so encoded must lie between 3 and
  // 129.
  m.text.assign(encoded - 2, 'x');
  EXPECT_EQ(m.encode().size(), encoded);
  return m;
}

TEST(RecordBatchTest, MessageCap) {
  ChatMessage m300;  // key, two length bytes, 297 bytes of text
  m300.text.assign(297, 'x');
  ASSERT_EQ(m300.encode().size(), 300u);
  auto first = encode_message_batch({m300, message_of_size(10)}, 100);
  // 4 + 300 bytes, far over the cap of 100, yet taken because it comes first.
  EXPECT_EQ(first.bytes.size(), 304u);
  EXPECT_EQ(first.count, 1u);

  const ChatMessage m40 = message_of_size(40);
  const ChatMessage m60 = message_of_size(60);
  auto capped = encode_message_batch({m40, m60}, 100);
  EXPECT_EQ(capped.count, 1u);
  EXPECT_EQ(capped.bytes.size(), 44u);
  // 44 + 64 is exactly 108, which still fits.
  auto exact = encode_message_batch({m40, m60}, 108);
  EXPECT_EQ(exact.count, 2u);
  EXPECT_EQ(exact.bytes.size(), 108u);
  EXPECT_EQ(decode_message_batch(exact.bytes), (std::vector<ChatMessage>{m40, m60}));
  EXPECT_EQ(encode_message_batch({}, 100).count, 0u);
}

}  // namespace
}  // namespace quorbelle::wire
