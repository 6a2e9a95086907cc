/*
 * Pins the wire format of the gossip records to exact bytes and error texts, so that a change that
 * still round-trips but no longer matches other peers is caught. Records are encoded and compared
 * with hex, decoded from hand-written hex, and sent through both directions. Broken input must
 * give a set message and code, and skipped groups must stop at the nesting limit. The last tests
 * cover group ids, the proof of a group's creator, and topic and key names.
 */
#include <cmath>
#include <cctype>
#include <limits>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "core/wire/network_stats.h"
#include "core/wire/user_identity.h"

namespace quorbelle::wire {
namespace {

// Meant for well-formed literals, as the result is unwrapped without a check.
Bytes hex(std::string_view text) { return from_hex(text).value(); }

TEST(GossipEnvelopeTest, NineByteLikeEnvelope) {
  GossipEnvelope env;
  env.envelope_type = static_cast<std::int32_t>(EnvelopeType::kContentLike);
  ContentLike like;
  like.id = "x";
  env.payload = like.encode();
  env.timestamp = 1;
  // 08 0b is the type, 12 03 opens the three-byte payload 0a 01 78 (id "x"), and 20 01 is the
  // timestamp. The empty sender under tag 3 leaves no trace.
  EXPECT_EQ(to_hex(env.encode()), "080b12030a01782001");
  auto back = GossipEnvelope::decode(env.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);
  auto inner = ContentLike::decode(back->payload);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->id, "x");
}

TEST(GossipEnvelopeTest, DefaultsEncodeToNothingAndEmptyDecodesToChat) {
  // All defaults give zero bytes, and zero bytes decode to all defaults. An empty packet thus
  // reads as a chat envelope holding an empty message, not as an error.
  EXPECT_TRUE(GossipEnvelope{}.encode().empty());
  auto env = GossipEnvelope::decode({});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envelope_type, static_cast<std::int32_t>(EnvelopeType::kChat));
  auto msg = ChatMessage::decode(env->payload);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, ChatMessage{});
}

TEST(GossipEnvelopeTest, NegativeTypeTakesTenBytesAndRoundTrips) {
  GossipEnvelope env;
  env.envelope_type = -1;
  // -1 is widened to 64 set bits: nine bytes carry seven each, and the tenth carries the last one.
  // The key makes it eleven bytes in all.
  EXPECT_EQ(to_hex(env.encode()), "08ffffffffffffffffff01");
  EXPECT_EQ(GossipEnvelope::decode(env.encode())->envelope_type, -1);
  // Unassigned types decode like any other; the receiver decides.
  for (std::int32_t type : {5, 99, -7}) {
    env.envelope_type = type;
    EXPECT_EQ(GossipEnvelope::decode(env.encode())->envelope_type, type);
  }
}

TEST(ChatMessageTest, FieldEncodingsByteExact) {
  struct Case {
    const char* name;
    ChatMessage msg;
    const char* hex;
  };
  ChatMessage width;
  // 32 bits need five varint bytes: four with seven bits each, then 0f with the remaining four.
  width.media_width = 4294967295u;
  ChatMessage manifest;
  manifest.hls_manifest = "m";
  ChatMessage segments;
  // The empty entry in the middle must appear as 92 01 00, a key with length zero.
  segments.hls_segment_cids = {"a", "", "b"};
  ChatMessage reshare;
  reshare.reshare_of_msg_id = "r";
  ChatMessage timestamp;
  timestamp.timestamp = -2;
  const Case cases[] = {
      {"uint32 max", width, "60ffffffff0f"},
      {"tag 16 two-byte key", manifest, "8201016d"},
      {"empty list entry kept", segments, "92010161 920100 92010162"},
      {"tag 19", reshare, "9a010172"},
      {"negative int64", timestamp, "28feffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    std::string want = c.hex;
    // The spaces in the expected hex only set the fields apart for the reader.
    std::erase(want, ' ');
    EXPECT_EQ(to_hex(c.msg.encode()), want) << c.name;
    auto back = ChatMessage::decode(c.msg.encode());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.msg) << c.name;
  }
}

// Sets every field the codec writes to a value other than its default, because a field left at its
// default would pass the round trip even if its tag were missing. A new field has to be added here
// to be covered.
ChatMessage full_message() {
  ChatMessage m;
  m.id = "3f2c";
  m.group_id = std::string(64, 'a');
  m.sender_peer_id = {0x00, 0x24, 0x08, 0xff};
  m.sender_name = "Zoë";
  m.timestamp = 1700000000;
  m.text = "hello";
  m.reply_to_id = "prev";
  m.media_cid = std::string(64, 'b');
  m.media_type = "video/mp4";
  m.media_filename = "clip.mp4";
  // Above 32 bits, so a size cut to uint32 would not survive.
  m.media_size = 1ull << 40;
  m.media_width = 1920;
  m.media_height = 1080;
  m.thumb_cid = std::string(64, 'c');
  m.thumb_data = {0xff, 0xd8, 0x00};
  m.hls_manifest = "#EXTM3U\n";
  m.hls_init_cid = "init";
  m.hls_segment_cids = {"s1", "s2"};
  m.reshare_of_msg_id = "orig";
  return m;
}

TEST(ChatMessageTest, EveryFieldRoundTrips) {
  const ChatMessage m = full_message();
  auto back = ChatMessage::decode(m.encode());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ChatMessageTest, ArrivalOrderDuplicatesAndUnknownFields) {
  // id "a", unknown varint 99, list entry "x", id "b" (last wins), unknown of
  // every wire type, list entry "y": entries apart are appended in order.
  Bytes bytes = hex("0a0161");
  auto add = [&](std::string_view h) {
    Bytes more = hex(h);
    bytes.insert(bytes.end(), more.begin(), more.end());
  };
  // 99 << 3 is 792, or 6 * 128 + 24, which gives the key bytes 98 06.
  add("980605");              // field 99, varint
  add("92010178");            // segment "x"
  add("0a0162");              // id "b"
  add("a1060102030405060708");  // field 100, 64-bit
  add("aa0602aabb");          // field 101, length-delimited
  add("ad0601020304");        // field 101, 32-bit
  // The field inside the group has tag 1, the same as id, but belongs to the group and must be
  // skipped with it. Read as the message's id, it would fail for its wire type.
  add("b306" "0801" "b406");  // field 102 group holding a varint
  add("92010179");            // segment "y"
  auto m = ChatMessage::decode(bytes);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "b");
  EXPECT_EQ(m->hls_segment_cids, (std::vector<std::string>{"x", "y"}));
}

TEST(ChatMessageTest, Utf8IsCheckedOnlyInStrings) {
  // c3 opens a two-byte UTF-8 sequence, and 28 cannot continue it.
  EXPECT_FALSE(ChatMessage::decode(hex("3202c328")));  // text
  auto ok = ChatMessage::decode(hex("1a02c3287a02c328"));  // sender_peer_id, thumb_data
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sender_peer_id, hex("c328"));
  EXPECT_EQ(ok->thumb_data, hex("c328"));
}

TEST(ProtobufDecodeTest, ErrorTexts) {
  struct Case {
    const char* hex;
    const char* error;
  };
  const std::string p = "failed to decode Protobuf message: ";
  // Faults in a known field name the record and the field; faults in a key or in a skipped value
  // do not. "0a05616263" announces five bytes and has three. The tenth byte of a varint can only
  // add bit 63, so 02 there is too large. "f3ff01f4fe01" opens group 4094 and closes group 4078.
  const Case cases[] = {
      {"0a05616263", "ChatMessage.id: buffer underflow"},
      {"3202c328", "ChatMessage.text: invalid string value: data is not UTF-8 encoded"},
      {"6202aaaa", "ChatMessage.media_width: invalid wire type: LengthDelimited (expected Varint)"},
      {"60ffffffffffffffffffff01", "ChatMessage.media_width: invalid varint"},
      {"60ffffffffffffffffff02", "ChatMessage.media_width: invalid varint"},
      {"2880", "ChatMessage.timestamp: invalid varint"},
      {"80808080800101", "invalid key value: 34359738368"},
      {"0e", "invalid wire type value: 6"},
      {"0f", "invalid wire type value: 7"},
      {"0200", "invalid tag value: 0"},
      {"80", "invalid varint"},
      {"f4ff01", "unexpected end group tag"},
      {"f3ff01f4fe01", "unexpected end group tag"},
      {"f3ff01", "invalid varint"},
      {"e8ff01", "invalid varint"},
      {"e9ff010102", "buffer underflow"},
  };
  for (const auto& c : cases) {
    auto r = ChatMessage::decode(hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().message(), p + c.error) << c.hex;
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidData);
  }
}

TEST(ProtobufDecodeTest, GroupNestingLimit) {
  // Opens all groups before closing any, so depth is the true nesting. The key is 111 << 3 | 3 =
  // 891, written fb 06, and its end mark is one higher, fc 06.
  auto nested = [](int depth) {
    Bytes b;
    for (int i = 0; i < depth; ++i) b.push_back(0xfb), b.push_back(0x06);  // start group 111
    for (int i = 0; i < depth; ++i) b.push_back(0xfc), b.push_back(0x06);  // end group 111
    b.insert(b.end(), {0x0a, 0x01, 0x7a});                                  // id = "z"
    return b;
  };
  auto ok = ChatMessage::decode(nested(100));
  ASSERT_TRUE(ok) << ok.error().message();
  // The id stands behind the groups, so reading it shows that skipping ended at the right byte.
  EXPECT_EQ(ok->id, "z");
  // One level over kRecursionLimit, which is 100.
  auto deep = ChatMessage::decode(nested(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "failed to decode Protobuf message: recursion limit reached");
}

TEST(ModerationTest, DoubleScores) {
  ContentLike like;
  like.voter_score = 0.0;
  EXPECT_TRUE(like.encode().empty());
  like.voter_score = -0.0;
  // -0.0 compares equal to 0.0, so it is left out as well.
  EXPECT_TRUE(like.encode().empty());
  like.voter_score = std::numeric_limits<double>::quiet_NaN();
  Bytes nan = like.encode();
  // NaN differs from every number, zero included, so it is written: one key byte and eight for the
  // value.
  ASSERT_EQ(nan.size(), 9u);
  EXPECT_EQ(nan[0], 0x29);
  EXPECT_TRUE(std::isnan(ContentLike::decode(nan)->voter_score));
  like.voter_score = 1.5;
  // 1.5 has the bits 3ff8000000000000, sent lowest byte first.
  EXPECT_EQ(to_hex(like.encode()), "29000000000000f83f");

  // Key 28 is tag 5 with a varint, where the score needs the 64-bit type.
  auto wrong = ContentReport::decode(hex("2801"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "failed to decode Protobuf message: ContentReport.reporter_score: invalid wire type: Varint (expected "
            "SixtyFourBit)");
  auto short_double = ContentReport::decode(hex("2900000000"));
  ASSERT_FALSE(short_double);
  EXPECT_EQ(short_double.error().message(),
            "failed to decode Protobuf message: ContentReport.reporter_score: buffer underflow");
}

TEST(ModerationTest, RecordsRoundTrip) {
  // Values are given by position, so reordering the struct's members breaks these lines or quietly
  // changes what they set.
  ContentReport report{"r1", "m1", "g1", {1, 2}, 0.25, "spam", 17, Bytes(64, 7)};
  EXPECT_EQ(ContentReport::decode(report.encode()).value(), report);
  ContentLike like{"l1", "m1", "g1", {3}, 2.0, 18, Bytes(64, 8)};
  EXPECT_EQ(ContentLike::decode(like.encode()).value(), like);
  DeleteMediaSignal del{"m1", "g1", "cid", {4}, 19, {9}};
  EXPECT_EQ(DeleteMediaSignal::decode(del.encode()).value(), del);
  DeleteGroupSignal dg{"g1", {5}, 20, {1, 2, 3}};
  EXPECT_EQ(DeleteGroupSignal::decode(dg.encode()).value(), dg);
  // Written out by hand: "m1", "g1", the double 1.0 under key 19, and 5 under key 20.
  auto tomb = ContentTombstone::decode(hex("0a026d311202673119000000000000f03f2005"));
  ASSERT_TRUE(tomb);
  EXPECT_EQ(*tomb, (ContentTombstone{"m1", "g1", 1.0, 5}));
  auto bare = ContentTombstone::decode(hex("0a026d3112026731"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (ContentTombstone{"m1", "g1", 0.0, 0}));
}

TEST(NetworkStatsTest, InterleavedListsAndLow32Bits) {
  // nerve_id "n", group "a", client "p", group "b", schema_version 2^32 + 3
  auto stats = NetworkStats::decode(hex("22016e2a01614a01702a0162408380808010"));
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->nerve_id, "n");
  EXPECT_EQ(stats->group_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stats->client_peer_ids, (std::vector<std::string>{"p"}));
  // The varint 83 80 80 80 10 is 3 + 16 * 2^28, and only its low 32 bits remain.
  EXPECT_EQ(stats->schema_version, 3u);
  EXPECT_EQ(stats->total_groups, 0u);
}

TEST(UserIdentityTest, OnlySetFieldsAreWritten) {
  UserIdentity id;
  id.peer_id = {0x00, 0x24};
  id.created_at = 1000;
  // 1000 is 7 * 128 + 104, hence e8 07 after the key 20. The name, avatar and signature are empty
  // and absent.
  EXPECT_EQ(to_hex(id.encode()), "0a02002420e807");
  EXPECT_EQ(UserIdentity::decode(id.encode()).value(), id);
}

TEST(GroupTest, CreateMakesIdTopicAndOneMember) {
  const Bytes peer = {0x00, 0x24, 0x08, 0x01};
  Group g = Group::create("abc", "desc", {"t1", ""}, peer, "Ann");
  ASSERT_EQ(g.id.size(), 64u);
  EXPECT_TRUE(is_lower_hex_id(g.id));
  // The topic is derived from the new id, so it cannot be chosen by the caller; the {"t1", ""}
  // passed in become tags.
  EXPECT_EQ(g.topic_ids, (std::vector<std::string>{"qrbl3/group/" + g.id}));
  EXPECT_EQ(g.member_count, 1u);
  EXPECT_GT(g.created_at, 1600000000);
  EXPECT_EQ(g.creator_peer_id, peer);
  const Bytes enc = g.encode();
  auto back = Group::decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
  EXPECT_EQ(back->tags, (std::vector<std::string>{"t1", ""}));
  // No avatar field (tag 4, key 0x22) and member_count 1 (key 0x48, value 1).
  const std::string h = to_hex(enc);
  EXPECT_NE(h.find("4801"), std::string::npos);
  EXPECT_EQ(Group::decode(enc)->avatar_cid, "");
}

TEST(GroupTest, IdDigestCoversNamePeerAndTime) {
  const Bytes peer = {1, 2, 3};
  // SHA-256 of "abc" || 01 02 03 || 8 bytes little-endian of 1.
  Bytes input = to_bytes("abc");
  // The first three bytes are the peer, the other eight the time 1 with its lowest byte first.
  input.insert(input.end(), {1, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(group_id_for("abc", peer, 1), to_hex(ByteView(sha256(input).data(), 32)));
  EXPECT_NE(group_id_for("abc", peer, 1), group_id_for("abc", peer, 2));
  EXPECT_EQ(group_id_for("", peer, 1).size(), 64u);
}

// The id of a new group hashes its created_at as nanoseconds, so the record
// proves its name, creator and creation time; any change of one, an old
// group's clock-reading id, or a record without creator proves nothing.
TEST(GroupTest, ANewGroupsIdProvesItsCreatorAndNothingElseDoes) {
  const Bytes peer = {0x00, 0x24, 0x08, 0x01};
  const Group g = Group::create("abc", "desc", {}, peer, "Ann", 1700000000);
  // created_at holds seconds and the hash takes nanoseconds. 1.7 * 10^18 still fits in an int64,
  // whose limit is about 9.2 * 10^18.
  EXPECT_EQ(g.id, group_id_for("abc", peer, 1700000000LL * 1000000000LL));
  EXPECT_EQ(g.created_at, 1700000000);
  EXPECT_TRUE(creator_is_proven(g));
  // With no time passed in, the id must still come from the whole second stored in created_at, or
  // the record could not reproduce it.
  EXPECT_TRUE(creator_is_proven(Group::create("abc", "", {}, peer, "Ann")));
  EXPECT_NE(Group::create("abc", "", {}, peer, "", 1700000001).id, g.id);

  struct Case {
    const char* what;
    void (*change)(Group&);
  };
  // Each case changes one thing in a proven group. The largest int64 times 10^9 does not fit, so
  // it must be refused rather than wrapped. The old id hashes a time with a fraction of a second,
  // which created_at in seconds cannot give back. Capitals fail although they spell the same
  // digest.
  const Case cases[] = {
      {"another creator", [](Group& c) { c.creator_peer_id.back() ^= 1; }},
      {"no creator", [](Group& c) { c.creator_peer_id.clear(); }},
      {"another name", [](Group& c) { c.name = "abd"; }},
      {"another second", [](Group& c) { c.created_at += 1; }},
      {"no time", [](Group& c) { c.created_at = 0; }},
      {"a time before 1970", [](Group& c) { c.created_at = -1; }},
      {"a time whose nanoseconds overflow", [](Group& c) { c.created_at = std::numeric_limits<std::int64_t>::max(); }},
      {"an id in capitals", [](Group& c) {
         for (char& ch : c.id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"an old group's id", [](Group& c) { c.id = group_id_for(c.name, c.creator_peer_id, 1700000000123456789); }},
  };
  for (const Case& c : cases) {
    // A fresh copy each time, so the changes do not add up.
    Group changed = g;
    c.change(changed);
    EXPECT_FALSE(creator_is_proven(changed)) << c.what;
  }
  // What the id does not hash is free to differ.
  Group described = g;
  described.description = "otra";
  described.member_count = 9;
  described.creator_name = "Otra";
  EXPECT_TRUE(creator_is_proven(described));
}

TEST(GroupTest, TopicsAndKeys) {
  EXPECT_EQ(group_topic(""), "qrbl3/group/");
  // The id goes into the topic as it is, with no trimming and no change of case.
  EXPECT_EQ(group_topic(" Ab "), "qrbl3/group/ Ab ");
  // 12 characters of prefix and 64 of id.
  EXPECT_EQ(group_topic(std::string(64, 'f')).size(), 76u);
  EXPECT_EQ(directory_topic(), "qrbl3/directory");
  EXPECT_EQ(group_record_key("g"), "grp:g");
  EXPECT_EQ(group_member_key("g"), "grp-member:g");
}

}  // namespace
}  // namespace quorbelle::wire
