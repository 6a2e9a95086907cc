/*
 * Checks the RPC encoding against fixed bytes, the decoder against round trips and malformed
 * input, and the splitting and framing against size limits. The fixed hex strings pin the wire
 * format itself, which a round trip cannot do, since an encoder and decoder that share a mistake
 * would still agree. The framing tests also watch how much room the decoder offers and holds.
 */
#include "p2p/gossipsub/rpc.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/varint.h"

namespace p2p::gossipsub {
namespace {

Bytes hex(std::string_view text) { return quorbelle::from_hex(text).value(); }

std::shared_ptr<const RawMessage> shared(RawMessage m) {
  return std::make_shared<const RawMessage>(std::move(m));
}

TEST(GossipsubRpc, EncodesSubscriptionsAndControlByteForByte) {
  Rpc rpc;
  rpc.subscriptions = {{true, "t"}, {false, "u"}};
  rpc.control.graft = {{"t"}};
  rpc.control.prune = {{"t", 60}};
  // SubOpts{subscribe: true, topic "t"}, SubOpts{subscribe: false (written), "u"},
  // ControlMessage{graft{"t"}, prune{"t", backoff 60}}.
  EXPECT_EQ(quorbelle::to_hex(encode(rpc)),
            "0a050801120174"
            "0a050800120175"
            "1a0c"
            "1a030a0174"
            "22050a0174183c");
}

TEST(GossipsubRpc, EncodesAMessageWithTheFieldsThatArePresent) {
  RawMessage m;
  m.from = Bytes{0xaa};
  m.data = quorbelle::to_bytes("hi");
  m.seqno = hex("0000000000000001");
  m.topic = "t";
  m.signature = Bytes{0x01, 0x02};
  Rpc rpc;
  rpc.publish.push_back(shared(m));
  const std::string body =
      "0a01aa"
      "12026869"
      "1a080000000000000001"
      "220174"
      "2a020102";
  // 0x12 is field 2 of the RPC and 0x18 the body length: 3 + 4 + 10 + 3 + 4 = 24 bytes.
  EXPECT_EQ(quorbelle::to_hex(encode(rpc)), "1218" + body);
  // The signed bytes leave out the signature (and the key).
  EXPECT_EQ(quorbelle::to_hex(signing_bytes(m)), quorbelle::to_hex(quorbelle::to_bytes("libp2p-pubsub:")) +
                                                     "0a01aa120268691a080000000000000001220174");
}

TEST(GossipsubRpc, EmptyDataThatWasSentIsNotTheSameAsNone) {
  RawMessage with_empty;
  with_empty.data = Bytes{};
  with_empty.topic = "t";
  RawMessage without = with_empty;
  without.data.reset();
  // Skips the signing prefix, whose 14 characters are 28 hex digits. The leading 1200 is the empty
  // data field, tag and zero length; without data only 220174 would remain.
  EXPECT_EQ(quorbelle::to_hex(signing_bytes(with_empty)).substr(28), "1200220174");
  EXPECT_NE(signing_bytes(with_empty), signing_bytes(without));
  Rpc rpc;
  rpc.publish = {shared(with_empty), shared(without)};
  auto back = decode_rpc(encode(rpc));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->publish.size(), 2u);
  // Dereferenced because comparing the shared pointers would compare addresses, and decoding
  // creates new objects.
  EXPECT_EQ(*back->publish[0], with_empty);
  EXPECT_EQ(*back->publish[1], without);
}

TEST(GossipsubRpc, RoundTripsEveryKindOfEntry) {
  RawMessage m;
  m.from = Bytes(38, 7);
  m.data = Bytes(1000, 9);
  m.seqno = Bytes(8, 1);
  m.topic = "qrbl3/directory";
  m.signature = Bytes(64, 3);
  m.key = Bytes(36, 4);
  Rpc rpc;
  rpc.subscriptions = {{true, "a"}, {false, "b"}};
  rpc.publish = {shared(m)};
  // The second entry has no ids, so a record with an empty list must survive too.
  rpc.control.ihave = {{"a", {"id1", "id2"}}, {"b", {}}};
  // The explicit length keeps the zero byte in the id, and 0xff is not valid UTF-8, so this fails
  // if ids are ever read as text.
  rpc.control.iwant = {{{"id3", std::string("\0\xff", 2)}}};
  rpc.control.graft = {{"a"}};
  rpc.control.prune = {{"b", std::nullopt}, {"a", 10}};
  Bytes bytes = encode(rpc);
  // Nested headers take their lengths from the size functions, so any drift between sizing and
  // writing shows up here.
  EXPECT_EQ(bytes.size(), encoded_size(rpc));
  auto back = decode_rpc(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->subscriptions, rpc.subscriptions);
  ASSERT_EQ(back->publish.size(), 1u);
  EXPECT_EQ(*back->publish[0], m);
  EXPECT_EQ(back->control, rpc.control);
}

// The peers entry stands between topic and backoff, so reading the backoff of 5 shows that the
// decoder carries on properly after dropping it.
TEST(GossipsubRpc, SkipsUnknownFieldsAndDropsPeerExchange) {
  // control { prune { topic "t", peers { peer_id 01 }, backoff 5 }, field 5 (IDONTWANT) { 0a 01 78 } }
  auto back =
      decode_rpc(hex("1a11"
                     "220a0a0174"
                     "12030a0101"
                     "1805"
                     "2a030a0178"));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->control.prune.size(), 1u);
  EXPECT_EQ(back->control.prune[0], (ControlPrune{"t", 5}));
  // A subscription without its flag reads as an unsubscription, as peers do.
  auto sub = decode_rpc(hex("0a03120174"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->subscriptions, (std::vector<SubOpts>{{false, "t"}}));
}

TEST(GossipsubRpc, RefusesMalformedInputWithTheRecordAndField) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // In 0a021201 the inner record holds just 12 01, a topic of length 1 with no byte behind it, so
  // the underflow is found within SubOpts. The ControlIWant case ends right after the key 08,
  // which shows that the wire type is refused before a value is read. In the last case the key
  // itself is unreadable, so the message can name neither record nor field.
  const Case cases[] = {
      {"0a", "failed to decode Protobuf message: RPC.subscriptions: invalid varint"},
      {"0a05", "failed to decode Protobuf message: RPC.subscriptions: buffer underflow"},
      {"0a021201", "failed to decode Protobuf message: SubOpts.topic_id: buffer underflow"},
      {"0a03120180",
       "failed to decode Protobuf message: SubOpts.topic_id: invalid string value: data is not UTF-8 "
       "encoded"},
      {"0a021001",
       "failed to decode Protobuf message: SubOpts.topic_id: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"1202"
       "0801",
       "failed to decode Protobuf message: Message.from: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"1a06"
       "2204"
       "12020801",
       "failed to decode Protobuf message: PeerInfo.peer_id: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"1a03"
       "1201"
       "08",
       "failed to decode Protobuf message: ControlIWant.message_ids: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"ff", "failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : cases) {
    auto r = decode_rpc(hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().code(), quorbelle::ErrorCode::kInvalidData);
    EXPECT_EQ(r.error().message(), c.error) << c.hex;
  }
}

// With the limit of 1024 the subscriptions take 410 bytes, each message 309 and each IHAVE 336.
// The first part holds all subscriptions and one message (719), six parts hold three messages each
// (927), and the last message shares a part with two IHAVEs (309 + 6 + 672 = 987). The other eight
// IHAVEs go 3, 3 and 2, with the PRUNE in the final part.
TEST(GossipsubRpc, SplitsIntoFramesThatFitAndKeepsEveryEntryInOrder) {
  Rpc rpc;
  for (int i = 0; i < 30; ++i) rpc.subscriptions.push_back({true, "topic-" + std::to_string(i)});
  for (int i = 0; i < 20; ++i) {
    RawMessage m;
    m.data = Bytes(300, static_cast<std::uint8_t>(i));
    m.topic = "t";
    rpc.publish.push_back(shared(m));
  }
  for (int i = 0; i < 10; ++i)
    rpc.control.ihave.push_back({"t", std::vector<MessageId>(5, std::string(64, 'a' + i))});
  rpc.control.prune = {{"t", 60}};
  // Taken before the move below; it copies the message pointers, not the messages.
  const Rpc original = rpc;
  constexpr std::size_t kMax = 1024;
  auto parts = split_rpc(std::move(rpc), kMax);
  ASSERT_GT(parts.size(), 1u);
  Rpc joined;
  for (const auto& p : parts) {
    EXPECT_LE(encoded_size(p), kMax);
    EXPECT_FALSE(p.empty());
    joined.subscriptions.insert(joined.subscriptions.end(), p.subscriptions.begin(), p.subscriptions.end());
    joined.publish.insert(joined.publish.end(), p.publish.begin(), p.publish.end());
    joined.control.ihave.insert(joined.control.ihave.end(), p.control.ihave.begin(), p.control.ihave.end());
    joined.control.prune.insert(joined.control.prune.end(), p.control.prune.begin(), p.control.prune.end());
  }
  EXPECT_EQ(joined.subscriptions, original.subscriptions);
  // Compares pointers, so it also proves that splitting passes on the same message objects without
  // copying them.
  EXPECT_EQ(joined.publish, original.publish);
  EXPECT_EQ(joined.control, original.control);

  // An entry larger than the limit goes alone, not dropped.
  Rpc big;
  RawMessage m;
  m.data = Bytes(2000, 1);
  big.publish = {shared(m)};
  big.subscriptions = {{true, "x"}};
  // The subscription takes 7 bytes, so the message entry of 2008 closes that part and goes into an
  // empty one of its own.
  auto alone = split_rpc(std::move(big), kMax);
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone[1].publish.size(), 1u);
}

TEST(GossipsubRpc, FrameIsTheVarintLengthThenTheRpc) {
  Rpc rpc;
  rpc.subscriptions = {{true, std::string(200, 'x')}};
  Bytes frame;
  append_frame(rpc, frame);
  auto length = quorbelle::read_varint(frame, quorbelle::VarintStyle::kMultiformat);
  ASSERT_TRUE(length);
  EXPECT_EQ(length->value, encoded_size(rpc));
  // The topic of 200 characters makes an RPC of 208 bytes; from 128 on the length needs a second
  // varint byte.
  EXPECT_EQ(length->length, 2u);
  EXPECT_EQ(Bytes(frame.begin() + 2, frame.end()), encode(rpc));
}

// Every connected peer's stream waits in a decoder: its room stays small while
// idle or after a long frame, and grows only with the bytes of a frame that
// have arrived, never with a length a peer merely declares.
TEST(GossipsubRpc, FrameDecoderRoomGrowsWithArrivedBytesAndShrinksWhenDrained) {
  constexpr std::size_t kMax = 1 << 20;
  FrameDecoder decoder(kMax);
  // Returns the largest room offered in any one read, so a test can bound single reads as well as
  // the final buffer.
  auto feed = [](FrameDecoder& into, ByteView bytes) {
    // Reads as a stream gives them: as much as the room takes each time.
    std::size_t largest = 0;
    while (!bytes.empty()) {
      auto room = into.prepare();
      largest = std::max(largest, room.size());
      const std::size_t n = std::min(room.size(), bytes.size());
      std::copy_n(bytes.begin(), n, room.begin());
      into.commit(n);
      bytes = bytes.subspan(n);
    }
    return largest;
  };
  EXPECT_LE(decoder.prepare().size(), FrameDecoder::kInitialRoom);

  // A prefix declaring the largest frame, and nothing else: no room for it.
  Bytes prefix;
  // The limit of 2^20 needs 21 bits and so exactly three prefix bytes, which fit in the initial
  // room.
  quorbelle::append_varint(prefix, kMax);
  feed(decoder, prefix);
  EXPECT_LE(decoder.capacity(), 2 * FrameDecoder::kInitialRoom);
  // A length equal to the limit is accepted: the call succeeds, though no frame is complete yet.
  ASSERT_TRUE(decoder.next());

  Rpc rpc;
  rpc.subscriptions = {{true, std::string(300 * 1024, 't')}};
  Bytes frame;
  append_frame(rpc, frame);
  Rpc small;
  small.subscriptions = {{true, "small"}};
  append_frame(small, frame);
  FrameDecoder big(kMax);
  // The buffer doubles from 1024 up to 262144 bytes, and the next read asks only for the 45069 the
  // first frame still lacks. One more read of the default room takes in the 12 bytes of the small
  // frame.
  const std::size_t largest = feed(big, frame);
  EXPECT_LE(largest, frame.size());
  EXPECT_LE(big.capacity(), 2 * frame.size());
  auto first = big.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(decode_rpc(**first)->subscriptions.at(0).topic_id.size(), 300u * 1024);
  // Both frames are already in the buffer, so no prepare() is needed between the two calls.
  auto second = big.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(decode_rpc(**second)->subscriptions.at(0).topic_id, "small");
  // With nothing held, next() must report that it needs more bytes, not an error for a missing
  // prefix.
  auto none = big.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Drained: the long frame's room is given back at the next read.
  EXPECT_LE(big.prepare().size(), FrameDecoder::kInitialRoom);
  // prepare() has replaced the long buffer by now, so this checks the room held and not just the
  // room offered.
  EXPECT_LE(big.capacity(), FrameDecoder::kInitialRoom);
}

}  // namespace
}  // namespace p2p::gossipsub
