/*
 * Pins down how the three JSON readers treat good, odd and bad text. The nerve message reader is
 * lenient: a bad member falls back to its default and the rest of the message is kept. The
 * PartialMeta and LethePeer readers are strict: a wrong type, a repeated known field or a missing
 * required one refuses the whole record. Most tests run a table of texts through one reader and
 * print the failing text; small helpers build the surrounding JSON so that a row shows just the
 * part under test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/wire/lethe_peer.h"
#include "core/wire/nerve_messages.h"
#include "core/wire/partial_meta.h"

namespace quorbelle::wire {
namespace {

// ---- nerve message lists

std::vector<ChatMessage> messages(std::string_view body) {
  // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets an
  // empty list and goes on.
  auto r = parse_nerve_messages(as_bytes(body));
  EXPECT_TRUE(r) << body;
  return r ? *r : std::vector<ChatMessage>{};
}

// Wraps one element in a whole body. The fallback message keeps list[0] from being read when the
// list is empty.
ChatMessage one(std::string_view element) {
  auto list = messages(std::string("{\"messages\":[") + std::string(element) + "]}");
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? ChatMessage{} : list[0];
}

TEST(NerveMessagesTest, WholeBodyErrors) {
  auto bad = parse_nerve_messages(as_bytes("{not json"));
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix. The next check wants some detail after it without
  // fixing the JSON library's wording.
  EXPECT_EQ(bad.error().message().rfind("JSON parse error: ", 0), 0u);
  EXPECT_GT(bad.error().message().size(), std::string("JSON parse error: ").size());
  // All four are valid JSON; a missing member, a wrong top-level type and a wrong member type
  // share one error.
  for (const char* body : {"{}", "[]", "{\"messages\":{}}", "{\"messages\":3}"}) {
    auto r = parse_nerve_messages(as_bytes(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "No messages array found") << body;
  }
  EXPECT_TRUE(messages("{\"messages\":[]}").empty());
  // Elements that are not objects become default messages instead of being dropped, so the list
  // keeps its length and positions.
  auto odd = messages("{\"messages\":[1,null,\"x\"]}");
  ASSERT_EQ(odd.size(), 3u);
  for (const auto& m : odd) EXPECT_EQ(m, ChatMessage{});
}

TEST(NerveMessagesTest, AllMembers) {
  const ChatMessage m = one(R"({"id":"i","group_id":"g","sender_peer_id":"0A0b","sender_name":"s","timestamp":7,
      "text":"t","reply_to_id":"ignored","media_cid":"c","media_type":"image/png","media_filename":"f.png",
      "media_size":9,"media_width":4294967297,"media_height":3,"thumb_cid":"tc","thumb_data_b64":"YWJj",
      "hls_manifest":"h","hls_init_cid":"hi","hls_segment_cids":"a,, b,","reshare_of_msg_id":"r","extra":[1]})");
  EXPECT_EQ(m.id, "i");
  EXPECT_EQ(m.group_id, "g");
  // Hex digits are taken in either case.
  EXPECT_EQ(m.sender_peer_id, (Bytes{0x0a, 0x0b}));
  EXPECT_EQ(m.sender_name, "s");
  EXPECT_EQ(m.timestamp, 7);
  EXPECT_EQ(m.text, "t");
  // The body does carry a reply_to_id; this reader leaves it unset.
  EXPECT_EQ(m.reply_to_id, "");
  EXPECT_EQ(m.media_cid, "c");
  EXPECT_EQ(m.media_type, "image/png");
  EXPECT_EQ(m.media_filename, "f.png");
  EXPECT_EQ(m.media_size, 9u);
  // 4294967297 is 2^32 + 1: the width keeps the low 32 bits, giving 1, and is neither clamped nor
  // refused.
  EXPECT_EQ(m.media_width, 1u);
  EXPECT_EQ(m.media_height, 3u);
  EXPECT_EQ(m.thumb_cid, "tc");
  EXPECT_EQ(m.thumb_data, to_bytes("abc"));
  EXPECT_EQ(m.hls_manifest, "h");
  EXPECT_EQ(m.hls_init_cid, "hi");
  // "a,, b," is split at commas, empty parts are dropped and blanks are kept, hence " b" with its
  // space.
  EXPECT_EQ(m.hls_segment_cids, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(m.reshare_of_msg_id, "r");
}

TEST(NerveMessagesTest, MembersFallBackToDefaults) {
  struct Case {
    const char* element;
    std::int64_t timestamp;
    std::uint64_t media_size;
    std::size_t peer_bytes;
    std::size_t thumb_bytes;
  };
  // Numbers must be integers in range: 9223372036854775807 is kept, one more gives 0, and 2.0
  // counts as a fraction. Hex of odd length gives no bytes, and base64 needs its padding: "YWI"
  // yields nothing, "YWI=" two bytes.
  const Case cases[] = {
      {R"({"timestamp":-5})", -5, 0, 0, 0},
      {R"({"timestamp":1.5})", 0, 0, 0, 0},
      {R"({"timestamp":"12"})", 0, 0, 0, 0},
      {R"({"timestamp":9223372036854775808})", 0, 0, 0, 0},
      {R"({"timestamp":9223372036854775807})", 9223372036854775807, 0, 0, 0},
      {R"({"media_size":-1})", 0, 0, 0, 0},
      {R"({"media_size":2.0})", 0, 0, 0, 0},
      {R"({"sender_peer_id":"0a0"})", 0, 0, 0, 0},
      {R"({"sender_peer_id":"zz"})", 0, 0, 0, 0},
      {R"({"sender_peer_id":""})", 0, 0, 0, 0},
      {R"({"thumb_data_b64":"YWI"})", 0, 0, 0, 0},
      {R"({"thumb_data_b64":"YWI="})", 0, 0, 0, 2},
      {R"({"text":5,"id":null})", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ChatMessage m = one(c.element);
    EXPECT_EQ(m.timestamp, c.timestamp) << c.element;
    EXPECT_EQ(m.media_size, c.media_size) << c.element;
    EXPECT_EQ(m.sender_peer_id.size(), c.peer_bytes) << c.element;
    EXPECT_EQ(m.thumb_data.size(), c.thumb_bytes) << c.element;
    // Only the last row sets text, to a number, which must not be turned into "5".
    EXPECT_EQ(m.text, "") << c.element;
  }
  // An empty string means no segments, not one segment with an empty name.
  EXPECT_TRUE(one(R"({"hls_segment_cids":""})").hls_segment_cids.empty());
}

TEST(NerveMessagesTest, NameField) {
  EXPECT_EQ(json_name_field(as_bytes("{\"name\":\"Cats\",\"x\":1}")), std::optional<std::string>("Cats"));
  // An empty name is still a name; nullopt is kept for a body with no usable one, including text
  // that is not JSON.
  EXPECT_EQ(json_name_field(as_bytes("{\"name\":\"\"}")), std::optional<std::string>(""));
  EXPECT_EQ(json_name_field(as_bytes("{\"name\":3}")), std::nullopt);
  EXPECT_EQ(json_name_field(as_bytes("not json")), std::nullopt);
  EXPECT_EQ(json_name_field(as_bytes("[\"name\"]")), std::nullopt);
}

// ---- partial-download side records

TEST(PartialMetaTest, WritesCompactDeclarationOrder) {
  // The numbers agree with each other: 300000 bytes in chunks of 131072 make three chunks, and a0
  // is binary 1010 0000, so the first and third are held: 131072 + 37856 = 168928.
  PartialMeta meta{300000, "video/mp4", 168928, "a0", 131072};
  // Compared as exact text, so member order and the lack of blanks are part of the format.
  EXPECT_EQ(meta.serialize(),
            R"({"total_size":300000,"mime_type":"video/mp4","bytes_received":168928,"bitmap_hex":"a0","chunk_size":131072})");
  // Absent optionals are written as null, not left out, and the quote in the type checks escaping.
  PartialMeta bare{10, "a\"b", 0, std::nullopt, std::nullopt};
  EXPECT_EQ(bare.serialize(),
            R"({"total_size":10,"mime_type":"a\"b","bytes_received":0,"bitmap_hex":null,"chunk_size":null})");
  EXPECT_EQ(PartialMeta::deserialize(meta.serialize()).value(), meta);
  EXPECT_EQ(PartialMeta::deserialize(bare.serialize()).value(), bare);
}

TEST(PartialMetaTest, Reading) {
  const PartialMeta minimal{10, "image/png", 0, std::nullopt, std::nullopt};
  struct Good {
    const char* json;
    PartialMeta want;
  };
  // Both the object and the positional array are accepted, with blanks around them. Unknown
  // members are skipped even when repeated, as x is here. Fields left out at the end take their
  // defaults, and null means absent for an optional.
  const Good good[] = {
      {R"({"total_size":10,"mime_type":"image/png"})", minimal},
      {R"( [10,"image/png"] )", minimal},
      {R"({"x":[1,{"y":2}],"total_size":10,"mime_type":"image/png","x":0})", minimal},
      {R"([10,"image/png",4,"ff",null])", {10, "image/png", 4, "ff", std::nullopt}},
  };
  for (const auto& g : good) {
    auto r = PartialMeta::deserialize(g.json);
    ASSERT_TRUE(r) << g.json << ": " << r.error().message();
    EXPECT_EQ(*r, g.want) << g.json;
  }
  struct Bad {
    const char* json;
    const char* error;  // empty: any error
  };
  // When several fields are missing, the first declared is named. A default helps only an absent
  // field: bytes_received may be left out, but -1 is refused. An array needs at least its two
  // required elements and at most five, and nothing but blanks may follow the value.
  const Bad bad[] = {
      {R"({"mime_type":"image/png"})", "missing field `total_size`"},
      {R"({})", "missing field `total_size`"},
      {R"({"total_size":10})", "missing field `mime_type`"},
      {R"({"total_size":10,"mime_type":"a","total_size":11})", "duplicate field `total_size`"},
      {R"({"total_size":10,"mime_type":"a","bytes_received":-1})", ""},
      {R"({"total_size":1.5,"mime_type":"a"})", ""},
      {R"({"total_size":"10","mime_type":"a"})", ""},
      {R"({"total_size":null,"mime_type":"a"})", ""},
      {R"({"total_size":10,"mime_type":"a","chunk_size":"x"})", ""},
      {R"([10])", "invalid length 1, expected struct PartialMeta with 5 elements"},
      {R"([10,"a",0,null,null,1])", ""},
      {R"({"total_size":10,"mime_type":"a"} x)", ""},
      {R"("text")", ""},
      {"", ""},
  };
  for (const auto& b : bad) {
    auto r = PartialMeta::deserialize(b.json);
    ASSERT_FALSE(r) << b.json;
    // Tests the first character; an empty string ends at once, so only the refusal itself is
    // checked.
    if (*b.error) {
      EXPECT_EQ(r.error().message(), b.error) << b.json;
    }
  }
}

TEST(PartialMetaTest, ChunkBitmap) {
  // The first chunk is the highest bit and the last byte is filled up with zeros: 101 becomes 1010
  // 0000, or a0. Nine set chunks take two bytes, ff and 80.
  EXPECT_EQ(pack_chunk_bitmap({true, false, true}), "a0");
  EXPECT_EQ(pack_chunk_bitmap({}), "");
  EXPECT_EQ(pack_chunk_bitmap(std::vector<bool>(9, true)), "ff80");
  EXPECT_EQ(unpack_chunk_bitmap("A0", 3), (std::vector<bool>{true, false, true}));
  // An odd length, bad digits and no text at all give the asked number of chunks, all unset, so
  // the caller never gets a shorter vector.
  for (const char* bad : {"a", "zz", ""}) EXPECT_EQ(unpack_chunk_bitmap(bad, 3), std::vector<bool>(3, false)) << bad;
  // 80 covers just eight of the ten chunks; the two beyond it read as unset.
  EXPECT_EQ(unpack_chunk_bitmap("80", 10), (std::vector<bool>{true, false, false, false, false, false, false, false, false, false}));
}

// ---- Vezuz peer records

std::string peer_text() { return crypto::PeerId::random().to_base58(); }

// extra is pasted right before the closing brace, so it must be empty or begin with a comma.
// last_seen is the largest 64-bit unsigned value, which a reader going through a signed or
// floating type would lose.
std::string record(const std::string& peer, std::string_view extra = R"(,"reachability":"relay")") {
  return R"({"peer_id":")" + peer +
         R"(","shard_prefixes":["0a","ff"],"shard_bits":8,"capacity_gb":100,"used_gb":7,)"
         R"("multiaddrs":["/ip4/127.0.0.1/tcp/4001"],"last_seen":18446744073709551615)" +
         std::string(extra) + "}";
}

TEST(LethePeerTest, ReadsEveryField) {
  const std::string peer = peer_text();
  auto r = LethePeer::deserialize(record(peer));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->peer_id.to_base58(), peer);
  EXPECT_EQ(r->shard_prefixes, (std::vector<std::string>{"0a", "ff"}));
  EXPECT_EQ(r->shard_bits, 8);
  EXPECT_EQ(r->capacity_gb, 100u);
  EXPECT_EQ(r->used_gb, 7u);
  EXPECT_EQ(r->multiaddrs, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"}));
  EXPECT_EQ(r->last_seen, 18446744073709551615ull);
  EXPECT_EQ(r->reachability, Reachability::kRelay);
  // Reachability is the one field a record may leave out; it then reads as unknown.
  EXPECT_EQ(LethePeer::deserialize(record(peer, ""))->reachability, Reachability::kUnknown);
  // The object form with a null value equals the plain string, and the unknown member role is
  // skipped.
  EXPECT_EQ(LethePeer::deserialize(record(peer, R"(,"reachability":{"closed":null},"role":"lethe")"))->reachability,
            Reachability::kClosed);

  // Seven elements in field order; the eighth, reachability, is left off and takes its default.
  const std::string array = "[\"" + peer + R"(",[],0,1,2,[],3])";
  auto arr = LethePeer::deserialize(array);
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->shard_bits, 0);
  EXPECT_EQ(arr->reachability, Reachability::kUnknown);
  EXPECT_TRUE(arr->shard_prefixes.empty());
}

TEST(LethePeerTest, Refusals) {
  const std::string peer = peer_text();
  // Swaps the first match in a good record, so each row differs from it in one place. from has to
  // occur in the text: std::string::replace throws when given npos.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = record(peer);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string json;
    const char* error;  // empty: any error
  };
  // 256 and 4294967296 are one past what 8 and 32 bits hold. Reachability may be absent but not
  // null. The array of six lacks last_seen, which is required, so it is refused where seven
  // elements would pass.
  const Case cases[] = {
      {replace(R"("relay")", R"("offline")"), ""},
      {replace(R"("relay")", "null"), ""},
      {replace(R"("shard_bits":8)", R"("shard_bits":256)"), ""},
      {replace(R"("shard_bits":8)", R"("shard_bits":-1)"), ""},
      {replace(R"("capacity_gb":100)", R"("capacity_gb":4294967296)"), ""},
      {replace(R"("used_gb":7)", R"("used_gb":7.5)"), ""},
      {replace(peer, "not-a-peer"), ""},
      {replace(R"({"peer_id")", R"({"peer_id":")" + peer + R"(","peer_id")"), "duplicate field `peer_id`"},
      {replace(R"("used_gb":7,)", ""), "missing field `used_gb`"},
      {"[\"" + peer + R"(",[],0,1,2,[]])", "invalid length 6, expected struct LethePeer with 8 elements"},
      {"3", ""},
  };
  for (const auto& c : cases) {
    auto r = LethePeer::deserialize(c.json);
    ASSERT_FALSE(r) << c.json;
    if (*c.error) {
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
  // Both used_gb and last_seen missing: the first in field order is named.
  std::string missing = replace(R"("used_gb":7,)", "");
  // Cut together with its leading comma, as used_gb was with its trailing one, so the text stays
  // valid JSON and fails for the missing fields alone.
  const std::string_view last_seen = R"(,"last_seen":18446744073709551615)";
  missing.replace(missing.find(last_seen), last_seen.size(), "");
  auto r = LethePeer::deserialize(missing);
  ASSERT_FALSE(r) << missing;
  EXPECT_EQ(r.error().message(), "missing field `used_gb`");
}

TEST(LethePeerTest, FieldNamesAndReachability) {
  EXPECT_EQ(LethePeer::deserialize_field_name("peer_id"), LethePeer::Field::kPeerId);
  EXPECT_EQ(LethePeer::deserialize_field_name("reachability"), LethePeer::Field::kReachability);
  // Names match exactly: neither a capital letter nor a trailing blank is forgiven.
  EXPECT_EQ(LethePeer::deserialize_field_name("Peer_id"), std::nullopt);
  EXPECT_EQ(LethePeer::deserialize_field_name("peer_id "), std::nullopt);
  EXPECT_EQ(deserialize_reachability_text("  \"open\"").value(), Reachability::kOpen);
  EXPECT_EQ(deserialize_reachability_text("{\"unknown\":null}").value(), Reachability::kUnknown);
  auto other = deserialize_reachability_text("\"offline\"");
  ASSERT_FALSE(other);
  // The error has to list the accepted names in this order; the words around them are left open.
  EXPECT_NE(other.error().message().find("`unknown`, `open`, `relay`, `closed`"), std::string::npos);
  EXPECT_FALSE(deserialize_reachability_text("null"));
  EXPECT_FALSE(deserialize_reachability_text("1"));
  // The object form carries no data, so a value other than null is refused.
  EXPECT_FALSE(deserialize_reachability_text("{\"open\":1}"));
  // Text of blanks alone is reported as ended input, not as a wrong type.
  auto end = deserialize_reachability_text("   ");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF while parsing a value");
}

}  // namespace
}  // namespace quorbelle::wire
